// What lies beneath TlsStream: the buffers OpenSSL reads records from and writes records to,
// the BIO of ours over them and its errors, and the two socket calls the stream makes below.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace mw::tls {

namespace detail {

// Bytes on the heap that are not cleared when made: a read buffer is filled by the read.
class Bytes {
 public:
  char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Makes it `n` bytes long, keeping the first ones that fit.
  void resize(std::size_t n) {
    auto bigger = std::make_unique_for_overwrite<char[]>(n);
    if (size_ != 0) std::memcpy(bigger.get(), data_.get(), std::min(n, size_));
    data_ = std::move(bigger);
    size_ = n;
  }
  void release() {
    data_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// What OpenSSL reads records from and writes records to; the BIO over it is ours.
struct Io {
  Bytes in;  // bytes from the layer below; [inPos, inEnd) not yet taken by OpenSSL
  std::size_t inPos = 0, inEnd = 0;
  bool inEnded = false;   // the layer below has nothing more
  std::vector<char> out;  // records made and not yet handed to the layer below
};

// A BIO whose reads take from io.in (asking to retry when it is empty) and whose writes append
// to io.out. SSL_set_bio takes it over.
BIO* makeBio(Io& io);

// The error of a failed SSL call that returned `ret`, as Asio's TLS stream reports it: end of
// file for the peer's close_notify, ssl::error::stream_truncated for an end without one.
boost::system::error_code failure(SSL* ssl, int ret);

// ssl::error::stream_truncated: the connection ended without a close_notify.
boost::system::error_code truncated();

}  // namespace detail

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
