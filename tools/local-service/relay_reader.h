// The relay's reading of the client: every frame is parsed, checked against RFC 6455 and
// recorded; pings are answered, a close is answered as the plan says, a protocol fault gets
// close 1002; binary payload goes to the device side (relay_copy.h).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "frames.h"
#include "relay_copy.h"
#include "relay_link.h"

namespace mwl {

template <class Stream>
class ClientReader {
 public:
  // `leftover`: bytes read past the handshake request, the first of the client's frames.
  // `readRate`: bytes per second taken from the client (0: as fast as they come), as over a
  // slow link.
  ClientReader(Link<Stream>& link, DeviceCopy<Stream>& copy, const std::string& leftover,
               bool answerClose, std::uint64_t readRate);

  // Reads until the client is gone or has closed; the device side ends with it.
  boost::asio::awaitable<void> run();

 private:
  boost::asio::awaitable<bool> fill();
  boost::asio::awaitable<bool> readFrame();
  boost::asio::awaitable<bool> controlFrame(const FrameHeader& h);
  boost::asio::awaitable<void> protocolError(std::string_view why);

  Link<Stream>& link_;
  DeviceCopy<Stream>& copy_;
  bool answerClose_;
  std::uint64_t readRate_;
  std::chrono::steady_clock::time_point nextRead_;  // when a paced read may take more
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0;
  bool inMessage_ = false;
  std::uint8_t messageOpcode_ = kBinary;
};

extern template class ClientReader<TcpSocket>;
extern template class ClientReader<TlsSocket>;

}  // namespace mwl
