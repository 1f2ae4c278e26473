#include "tls/bio.h"

#include <openssl/bio.h>

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace mw::tls::detail {
namespace {

Io& ioOf(BIO* bio) { return *static_cast<Io*>(BIO_get_data(bio)); }

int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  std::vector<char>& out = ioOf(bio).out;
  out.insert(out.end(), data, data + size);
  *written = size;
  return 1;
}

int read(BIO* bio, char* data, std::size_t size, std::size_t* readBytes) {
  Io& io = ioOf(bio);
  BIO_clear_retry_flags(bio);
  const std::size_t n = std::min(size, io.inEnd - io.inPos);
  if (n == 0) {
    // Nothing yet: try again once more has arrived. At the end, no retry: OpenSSL then tells a
    // close_notify already seen from a connection cut short.
    if (!io.inEnded) BIO_set_retry_read(bio);
    *readBytes = 0;
    return 0;
  }
  std::memcpy(data, io.in.data() + io.inPos, n);
  io.inPos += n;
  *readBytes = n;
  return 1;
}

long control(BIO* bio, int cmd, long, void*) {
  Io& io = ioOf(bio);
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(io.inEnd - io.inPos);
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_EOF:
      return io.inEnded && io.inPos == io.inEnd ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* method() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mw records");
    if (b == nullptr) return b;
    BIO_meth_set_write_ex(b, write);
    BIO_meth_set_read_ex(b, read);
    BIO_meth_set_ctrl(b, control);
    return b;
  }();
  return m;
}

}  // namespace

BIO* makeBio(Io& io) {
  BIO_METHOD* m = method();
  BIO* bio = m == nullptr ? nullptr : BIO_new(m);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, &io);
  BIO_set_init(bio, 1);
  return bio;
}

boost::system::error_code truncated() { return boost::asio::ssl::error::stream_truncated; }

boost::system::error_code failure(SSL* ssl, int ret) {
  namespace asio = boost::asio;
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL:
    case SSL_ERROR_SSL: {
      const unsigned long e = ERR_get_error();
      if (e == 0 || ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return truncated();
      return {static_cast<int>(e), asio::error::get_ssl_category()};
    }
    default:
      return asio::error::operation_not_supported;
  }
}

}  // namespace mw::tls::detail
