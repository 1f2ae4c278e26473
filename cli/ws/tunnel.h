// The byte stream over an open client WebSocket (RFC 6455): binary messages each way, control
// frames answered on the way.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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
  // Reads like read(), but only payload that has arrived and can be read without waiting; 0
  // when there is none, or when what comes next is for read() to handle (a control frame, the
  // end, a fault), or while a read runs. It never fails: read() reports what went wrong.
  std::size_t readNow(std::span<char> buf);
  // Whether the next read() is sure to wait on the event loop: nothing has arrived that it
  // could take, and the last look at the connection found nothing. False when it cannot tell.
  bool readWaits() const;
  // Waits until read() would not wait: payload has arrived, or the end, or a failure, which
  // read() then reports. Control frames are handled on the way, as read() handles them. Meant
  // for a reader that holds no buffer while the tunnel is quiet.
  boost::asio::awaitable<void> wait();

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

}  // namespace ws
}  // namespace mw
