/*
 * Connects to the device side and moves payload both ways. `state_` ties the directions together:
 * the client reader calls queue(), which waits while the connection is pending, and pipe() settles
 * the state and wakes it. Queued payload is only pointed to, so flush() has to run before the
 * reader reuses its memory. The other way, toClient() sends each device read as one frame until
 * the device ends or the link stops it.
 */
#include "relay_copy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstring>

#include "buffers.h"
#include "frames.h"

namespace mwl {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 10s;

}  // namespace

template <class Stream>
DeviceCopy<Stream>::DeviceCopy(Link<Stream>& link, const RelayPlan& plan)
    : link_(link),
      host_(plan.connect ? plan.connect->first : link.record->host),
      port_(plan.connect ? plan.connect->second : link.record->port),
      endClose_(plan.endClose),
      // Large buffers: one read from the device is one frame, with no allocation per message.
      buf_(kMaxHeaderSize + kInitialBuffer) {
  // Data that arrives before the device side is connected waits for it rather than being lost.
  if (plan.pipe) state_ = State::kPending;
  link.record->connect = host_ + ":" + std::to_string(port_);
}

template <class Stream>
awaitable<bool> DeviceCopy<Stream>::queue(std::span<const std::uint8_t> bytes) {
  co_await link_.waitUntil([&] { return state_ != State::kPending || link_.closed; },
                           std::chrono::hours(24));
  // Without a device the payload is dropped, yet the answer stays true while the link is open, so
  // that the client can still be read.
  if (state_ != State::kReady) co_return !link_.closed;
  forDevice_.push_back(asio::buffer(bytes.data(), bytes.size()));
  co_return true;
}

template <class Stream>
awaitable<bool> DeviceCopy<Stream>::flush() {
  if (forDevice_.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(link_.device, forDevice_, kTuple);
  // Cleared after a failure too, since the memory behind these buffers may be reused once this
  // returns.
  forDevice_.clear();
  co_return !ec;
}

template <class Stream>
awaitable<void> DeviceCopy<Stream>::run() {
  if (state_ != State::kPending) co_return;
  if (!link_.closed && !link_.closeSent) {
    co_await pipe();
  } else {
    // The connection ended before any device was contacted; a reader waiting in queue() must be
    // woken to see that.
    state_ = State::kNone;
    link_.notify();
  }
}

template <class Stream>
awaitable<void> DeviceCopy<Stream>::pipe() {
  std::string why = co_await connect();
  state_ = why.empty() ? State::kReady : State::kFailed;
  link_.notify();
  if (!why.empty()) {
    link_.note(why);
    // A control frame carries at most 125 bytes and the status takes 2, which leaves 123 for the
    // reason.
    co_await link_.sendClose(closePayload(1011, why.substr(0, 123)));
  } else {
    co_await toClient();
  }
  // Give the client a moment to answer our close, then hang up.
  co_await link_.waitUntil([&] { return link_.closeSeen || link_.readerDone || link_.closed; },
                           kCloseWait);
  link_.closeAll();
}

template <class Stream>
awaitable<std::string> DeviceCopy<Stream>::connect() {
  const std::string& target = link_.record->connect;
  auto& device = link_.device;
  asio::ip::tcp::resolver resolver(device.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(host_, std::to_string(port_), kTuple);
  // Without this check, connecting would go ahead for a client that left during the lookup.
  if (link_.closed) co_return "client gone";
  if (rec) co_return "cannot resolve " + target + ": " + rec.message();
  // One timer covers all resolved addresses together; closing the socket makes the pending connect
  // fail.
  asio::steady_timer timer(device.get_executor(), kConnectTimeout);
  timer.async_wait([&device](boost::system::error_code ec) {
    if (!ec) device.close(ec);
  });
  auto [ec, ep] = co_await asio::async_connect(device, endpoints, kTuple);
  timer.cancel();
  // Connecting reopens the socket, so a client that left meanwhile must be checked for here.
  if (link_.closed) {
    device.close(ec);
    co_return "client gone";
  }
  if (ec) co_return "cannot connect to " + target + ": " + ec.message();
  device.set_option(asio::ip::tcp::no_delay(true), ec);
  co_return "";
}

// Each read from the device becomes one binary message, framed in place in front of the data.
template <class Stream>
awaitable<void> DeviceCopy<Stream>::toClient() {
  for (;;) {
    // Reads behind 14 spare bytes, so that a header of any size fits in front.
    auto [ec, n] = co_await link_.device.async_read_some(
        asio::buffer(buf_.data() + kMaxHeaderSize, buf_.size() - kMaxHeaderSize), kTuple);
    if (ec) {
      if (link_.closed) co_return;
      if (ec == asio::error::eof) {
        co_await link_.sendClose(endClose_);
      } else {
        link_.note("device side: " + ec.message());
        co_await link_.sendClose(closePayload(1011, "device connection failed"));
      }
      co_return;
    }
    std::uint8_t head[kMaxHeaderSize];
    std::size_t hs = writeFrameHeader(head, true, 0, kBinary, n);
    // The header ends where the data starts: a 300-byte read needs a 4-byte header, placed at
    // offset 10, and the frame is the 304 bytes from there. The payload is not moved.
    std::memcpy(buf_.data() + kMaxHeaderSize - hs, head, hs);
    if (!co_await link_.send(asio::buffer(buf_.data() + kMaxHeaderSize - hs, hs + n))) co_return;
    // Has to follow the send, which reads from the buffer that may be replaced here.
    growIfFull(buf_, kMaxHeaderSize + n);
    if (co_await link_.sentToClient(n)) co_return;
  }
}

template class DeviceCopy<TcpSocket>;
template class DeviceCopy<TlsSocket>;

}  // namespace mwl
