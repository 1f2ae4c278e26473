// The local end of a forwarded connection, kept to the byte stream contract.
#pragma once

#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/byte_stream.h"
#include "core/error.h"
#include "core/text.h"
#include "os/os.h"

namespace mw {

// An accepted TCP connection with a tunnel's read, write and close.
class LocalConnection {
 public:
  // The socket is non-blocking for tryRead(); its asynchronous operations are not affected.
  explicit LocalConnection(boost::asio::ip::tcp::socket s) : socket_(std::move(s)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  // The byte stream contract (core/byte_stream.h), beside read(). waitReadable completes at
  // once where the system cannot wait so.
  std::size_t tryRead(std::span<char> buf) {
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(boost::asio::buffer(buf.data(), buf.size()), ec);
    socketFoundEmpty_ = ec == boost::asio::error::would_block;
    // The system reports a failure once: keep it for read(). The end it reports every time.
    if (ec && !socketFoundEmpty_ && ec != boost::asio::error::eof) failure_ = ec;
    return ec ? 0 : n;
  }
  bool nextReadWouldWait() const { return socketFoundEmpty_ && !failure_; }
  boost::asio::awaitable<void> waitReadable() {
    if constexpr (os::kReadinessWaits) {
      (void)co_await socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    socketFoundEmpty_ = false;
    co_return;
  }

  boost::asio::awaitable<Result<std::size_t>> read(std::span<char> buf) {
    socketFoundEmpty_ = false;
    if (failure_) co_return Error("read: " + lowerFirst(failure_.message()));
    auto [ec, n] =
        co_await socket_.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Error("read: " + lowerFirst(ec.message()));
    co_return n;
  }
  boost::asio::awaitable<Error> write(std::span<const char> data) {
    auto [ec, n] =
        co_await boost::asio::async_write(socket_, boost::asio::buffer(data.data(), data.size()),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Error("write: " + lowerFirst(ec.message()));
    co_return Error();
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  boost::asio::ip::tcp::socket socket_;
  // The last tryRead found the socket empty, and there has been no wait or read since.
  bool socketFoundEmpty_ = false;
  boost::system::error_code failure_;  // met by tryRead, for read() to report
};

static_assert(ByteStream<LocalConnection>);

}  // namespace mw
