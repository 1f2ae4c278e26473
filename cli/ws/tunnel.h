// The byte stream over an open client WebSocket (RFC 6455): binary messages each way, control
// frames answered on the way.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/byte_stream.h"
#include "core/error.h"

namespace mw {

namespace http {
class Stream;
}

namespace ws {

// A stream of bytes carried as binary messages over an open client WebSocket.
//
// One read and one write may run at once (from two tasks); further reads, or writes, wait
// their turn. close() may be called from any task on the loop, also while a read or a write
// is blocked: that operation then fails promptly. Keep the Tunnel alive while any of its
// operations runs.
class Tunnel {
 public:
  // Takes over `stream`, on which the opening handshake has completed; `pending` holds bytes
  // already read from it after the handshake's answer.
  Tunnel(http::Stream&& stream, std::string_view pending);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Reads the next payload bytes of the peer's binary messages into `buf` (not empty): at
  // least one byte, or 0 at the end of the stream (the peer closed with 1000 or 1001). It
  // waits only while nothing has arrived, then takes what has, up to the buffer.
  boost::asio::awaitable<Result<std::size_t>> read(std::span<char> buf);
  // The byte stream contract (core/byte_stream.h), beside read(). tryRead takes only payload
  // that has arrived; what comes next may be for read() to handle (a control frame, the end,
  // a fault), and while a read runs it takes nothing. waitReadable handles control frames on
  // the way, as read() does.
  std::size_t tryRead(std::span<char> buf);
  bool nextReadWouldWait() const;
  boost::asio::awaitable<void> waitReadable();

  // Sends `data` as one binary message in one frame.
  boost::asio::awaitable<Error> write(std::span<const char> data);
  // Sends each of `messages` as a binary message of its own, together: as few system calls as
  // the write buffer allows.
  boost::asio::awaitable<Error> write(std::span<const std::span<const char>> messages);

  // Ends the tunnel: aborts a blocked read or write at once; otherwise runs the close
  // handshake (status 1000) with its time bounds, unless closing has already begun.
  boost::asio::awaitable<Error> close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

static_assert(ByteStream<Tunnel>);

}  // namespace ws
}  // namespace mw
