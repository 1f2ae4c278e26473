// The copy between the client's WebSocket and the device side: connecting to the device, each
// read from it going to the client as one binary message, and the client's binary payload
// going to it. The payload is written from where the client's frames were unmasked, in one
// write per read from the client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "relay_link.h"
#include "relay_script.h"

namespace mwl {

template <class Stream>
class DeviceCopy {
 public:
  // Where to connect is the ticket's host and port (in the link's record) unless the plan says.
  DeviceCopy(Link<Stream>& link, const RelayPlan& plan);

  // True while the client's data is meant for the device side (connected or about to be).
  bool piping() const { return state_ != State::kNone; }

  // Queues client payload for the device side once it is connected (dropped when not piping);
  // `bytes` must stay where they are until flush(). False when the connection is closed.
  boost::asio::awaitable<bool> queue(std::span<const std::uint8_t> bytes);
  // Writes what is queued; false when the device side failed.
  boost::asio::awaitable<bool> flush();

  // Connects and copies the device side to the client until either ends, when the plan
  // pipes and the connection is still open; else gives the plan's piping up.
  boost::asio::awaitable<void> run();

 private:
  enum class State { kNone, kPending, kReady, kFailed };

  boost::asio::awaitable<void> pipe();
  boost::asio::awaitable<std::string> connect();
  boost::asio::awaitable<void> toClient();

  Link<Stream>& link_;
  State state_ = State::kNone;
  std::string host_;
  int port_ = 0;
  std::string endClose_;
  std::vector<std::uint8_t> buf_;                     // reads from the device, framed in place
  std::vector<boost::asio::const_buffer> forDevice_;  // queued client payload
};

extern template class DeviceCopy<TcpSocket>;
extern template class DeviceCopy<TlsSocket>;

}  // namespace mwl
