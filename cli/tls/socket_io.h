// The two socket calls that the streams above a socket make of it: reading what has arrived
// without waiting, and writing all that is left in one call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace mw::tls {

// Reads from a socket what the system already holds for it, up to `b`, without waiting: 0 when
// it holds nothing. A failure shows at the next real read, so it is not reported here.
template <class Socket>
std::size_t readAvailable(Socket& socket, boost::asio::mutable_buffer b) {
  boost::system::error_code ec;
  const std::size_t ready = socket.available(ec);
  if (ec || ready == 0 || b.size() == 0) return 0;
  const std::size_t n =
      socket.read_some(boost::asio::buffer(b.data(), std::min(b.size(), ready)), ec);
  return ec ? 0 : n;
}

// A completion condition for Asio's async_write that offers the system all that is left in
// each call, where Asio's own offers at most 64 KiB: a large write is one system call, and one
// segment on the wire, not several.
inline std::size_t wholeRest(const boost::system::error_code& ec, std::size_t) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

}  // namespace mw::tls
