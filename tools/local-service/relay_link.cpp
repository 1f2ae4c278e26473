#include "relay_link.h"

#include <boost/asio/write.hpp>

#include <type_traits>

#include "frames.h"

namespace mwl {

namespace asio = boost::asio;
using asio::awaitable;

template <class Stream>
void Link<Stream>::notify() {
  for (auto* t : waiters_) t->cancel();
}

template <class Stream>
awaitable<bool> Link<Stream>::send(asio::const_buffer bytes) {
  const std::uint64_t mine = nextTurn_++;
  co_await waitUntil([&] { return turn_ == mine || closed; }, std::chrono::hours(24));
  const bool go = !closed && !cutDone_;
  boost::system::error_code ec;
  if (go) {
    writing_ = true;
    if constexpr (std::is_same_v<Stream, TlsSocket>) {
      std::tie(ec, std::ignore) = co_await client.write(bytes);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(client, bytes, kTuple);
    }
    writing_ = false;
  }
  ++turn_;
  notify();
  if (!go) co_return false;
  if (ec) {
    fail("write: " + ec.message());
    co_return false;
  }
  co_return true;
}

template <class Stream>
awaitable<bool> Link<Stream>::sendFrame(std::uint8_t opcode, std::string_view payload) {
  std::string frame = makeFrame(opcode, payload);
  co_return co_await send(asio::buffer(frame));
}

template <class Stream>
awaitable<void> Link<Stream>::sendClose(std::string_view payload) {
  if (closeSent) co_return;
  closeSent = true;
  co_await sendFrame(kClose, payload);
}

template <class Stream>
void Link<Stream>::note(std::string why) {
  if (record->error.empty()) record->error = std::move(why);
}

template <class Stream>
void Link<Stream>::fail(std::string why) {
  note(std::move(why));
  closeAll();
}

template <class Stream>
void Link<Stream>::closeAll() {
  boost::system::error_code ignored;
  if (!closed) {
    closed = true;
    client.lowest_layer().close(ignored);
  }
  device.close(ignored);
  notify();
}

template <class Stream>
awaitable<bool> Link<Stream>::sentToClient(std::size_t n) {
  record->bytesToClient += n;
  if (!cutAfter || record->bytesToClient < *cutAfter) co_return false;
  cutAfter.reset();
  co_await cut(cutReset);
  co_return true;
}

template <class Stream>
awaitable<void> Link<Stream>::cut(bool reset) {
  if (closed) co_return;
  note(reset ? "cut: reset" : "cut: close");
  boost::system::error_code ignored;
  if (reset) {
    client.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    closeAll();
    co_return;
  }
  co_await waitUntil([&] { return !writing_ || closed; }, std::chrono::hours(24));
  // Closing with unread data in the socket would reset it: end the sending side only.
  client.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  cutDone_ = true;
  co_await waitUntil([&] { return readerDone || closed; }, 2 * kCloseWait);
  closeAll();
}

template class Link<TcpSocket>;
template class Link<TlsSocket>;

}  // namespace mwl
