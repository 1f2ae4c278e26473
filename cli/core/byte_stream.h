// Reading a byte stream without waiting: the one contract of every stream a copy reads from
// (tls::TlsStream, http::Stream, ws::Tunnel, forward's LocalConnection).
//
// Each has a waiting read of its own (readSome or read), which waits on the event loop while
// nothing has arrived and reports the end of the stream and failures. Beside it:
//
// - tryRead(buffer) -> std::size_t: takes what can be had now, in order, up to the buffer. It
//   never waits and never fails: 0 means nothing can be taken now, because nothing has
//   arrived, or because what comes next is for the waiting read to handle (a control frame,
//   the end, a failure: a failure met here is kept, and the next waiting read reports it).
//   0 also for an empty buffer.
// - nextReadWouldWait() -> bool: true only when the next waiting read is sure to wait on the
//   event loop (giving it a turn): nothing is held here, and the last look found nothing, with
//   no wait since. False when it cannot tell; always false straight after waitReadable, and
//   once the end or a failure has been met.
// - waitReadable() -> awaitable<void>: completes when the next waiting read would not wait,
//   holding no read buffer meanwhile where it can: bytes, the end or a failure have arrived.
//   It reports none of them (the waiting read does), and completes at once where the stream
//   cannot wait so (the next read then waits itself).
//
// One reader at a time: these are not called while the waiting read runs (ws::Tunnel allows
// it: tryRead then takes nothing, nextReadWouldWait answers false).
#pragma once

#include <concepts>
#include <cstddef>
#include <span>

#include <boost/asio/awaitable.hpp>

namespace mw {

template <class S>
concept ByteStream = requires(S& s, std::span<char> buffer) {
  { s.tryRead(buffer) } -> std::same_as<std::size_t>;
  { s.nextReadWouldWait() } -> std::same_as<bool>;
  { s.waitReadable() } -> std::same_as<boost::asio::awaitable<void>>;
};

}  // namespace mw
