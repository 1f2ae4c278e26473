// What lies beneath TlsStream: the buffers OpenSSL reads records from and writes records to,
// and the BIO of ours over them and its errors.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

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

}  // namespace mw::tls
