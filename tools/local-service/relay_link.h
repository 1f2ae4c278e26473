// What the parts of one relay connection share (relay.cpp puts them together): the client's
// stream and the device side's socket, how far the connection has got, and the operations
// every part uses on them: waiting for a change, writing frames that never interleave,
// noting what went wrong, closing, and hanging up without a close frame.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"
#include "streams.h"

namespace mwl {

// How long the relay waits for the client's close, once it has sent its own.
constexpr std::chrono::seconds kCloseWait{5};

template <class Stream>
class Link {
 public:
  Link(Stream& stream, std::shared_ptr<WsRecord> rec, boost::asio::any_io_executor ex)
      : client(stream), device(ex), record(std::move(rec)) {}

  Stream& client;
  boost::asio::ip::tcp::socket device;
  std::shared_ptr<WsRecord> record;

  // How far the connection has got; waitUntil() predicates look at these.
  bool closeSent = false;   // our close frame has been sent
  bool closeSeen = false;   // the client's close frame has arrived
  bool closed = false;      // the client's stream is closed: nothing more goes either way
  bool readerDone = false;  // nothing more is read from the client

  // The rule's "cut_after": once this much data has gone to the client, hang up on it, with
  // a reset when `cutReset`.
  std::optional<std::uint64_t> cutAfter;
  bool cutReset = false;

  // Waits until pred() holds, or `limit` passes; any state change wakes every waiter to look.
  template <class Pred>
  boost::asio::awaitable<void> waitUntil(Pred pred, std::chrono::steady_clock::duration limit) {
    if (pred()) co_return;
    boost::asio::steady_timer timer(device.get_executor(), limit);
    auto deadline = timer.expiry();
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      waiters_.push_back(&timer);
      co_await timer.async_wait(kTuple);
      std::erase(waiters_, &timer);
      timer.expires_at(deadline);
    }
  }
  void notify();

  // Sends bytes as they are; frames from different tasks never interleave, and go in the order
  // their sends began: a stream's next message waits behind a pong asked for meanwhile. False
  // when they could not go (then the connection is closed).
  boost::asio::awaitable<bool> send(boost::asio::const_buffer bytes);
  boost::asio::awaitable<bool> sendFrame(std::uint8_t opcode, std::string_view payload);
  // Sends our close frame, once.
  boost::asio::awaitable<void> sendClose(std::string_view payload);

  // Keeps the first reason the connection went wrong.
  void note(std::string why);
  // Notes why, and closes.
  void fail(std::string why);
  // Closes the client's stream and the device side.
  void closeAll();

  // Counts data sent to the client; true when that reached `cutAfter` and the connection was
  // cut.
  boost::asio::awaitable<bool> sentToClient(std::size_t n);
  // Hangs up on the client without a close frame (nor TLS's close_notify): a reset at once, or
  // a plain end of the stream after everything sent so far, then waits for the client to go.
  boost::asio::awaitable<void> cut(bool reset);

 private:
  bool writing_ = false;
  // Turns at writing, taken as sends begin: a writer that is done and sends again at once
  // queues behind those already waiting instead of passing them every time.
  std::uint64_t nextTurn_ = 0, turn_ = 0;
  bool cutDone_ = false;  // our sending side has ended: nothing more goes out
  std::vector<boost::asio::steady_timer*> waiters_;
};

extern template class Link<TcpSocket>;
extern template class Link<TlsSocket>;

}  // namespace mwl
