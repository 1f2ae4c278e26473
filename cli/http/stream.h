// A connected byte stream to a URL's origin, whichever layers it takes.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/byte_stream.h"
#include "tls/client.h"
#include "tls/tls_stream.h"

namespace mw::http {

using Clock = std::chrono::steady_clock;

// A connected byte stream to a URL's origin: plain TCP, TLS over TCP, or TLS inside a TLS
// connection to an https proxy. One reader and one writer may use it at once; close() (from
// anywhere on the loop) makes pending operations finish promptly with an error. Asio-style
// async_read_some/async_write_some, so Asio and Beast algorithms work on it.
class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Tcp = boost::asio::ip::tcp::socket;
  using Tls = tls::TlsStream<Tcp>;
  using TlsInTls = tls::TlsStream<Tls>;
  using Outcome = std::tuple<boost::system::error_code, std::size_t>;

  explicit Stream(Tcp socket) : layers_(std::move(socket)) {}
  explicit Stream(Tls tls) : layers_(std::move(tls)) {}
  explicit Stream(TlsInTls tls) : layers_(std::move(tls)) {}

  executor_type get_executor() { return tcp().get_executor(); }
  Tcp& tcp();
  bool isOpen() { return tcp().is_open(); }
  void close();
  // Over TLS, bytes that have arrived and were not yet read (records not yet decrypted
  // included); 0 over plain TCP, where the socket holds them.
  std::size_t buffered();

  // Reads at least one byte (none into an empty buffer): as many as have arrived and fit.
  boost::asio::awaitable<Outcome> readSome(boost::asio::mutable_buffer buffer);
  // The byte stream contract (core/byte_stream.h), beside readSome. Over plain TCP tryRead
  // takes what the system holds, and nextReadWouldWait answers false: only over TLS straight
  // on TCP can it tell. waitReadable completes at once through a proxy's TLS, or on Windows.
  std::size_t tryRead(std::span<char> buffer);
  bool nextReadWouldWait();
  boost::asio::awaitable<void> waitReadable();
  // Writes all of `buffer`; over TLS all its records leave in one system call.
  boost::asio::awaitable<Outcome> write(boost::asio::const_buffer buffer);

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::visit([&](auto& s) { s.async_read_some(b, std::move(handler)); }, layers_);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::visit([&](auto& s) { s.async_write_some(b, std::move(handler)); }, layers_);
        },
        token, buffers);
  }

 private:
  std::variant<Tcp, Tls, TlsInTls> layers_;
};

static_assert(ByteStream<Stream>);

// Closes `socket`, ignoring a failure to.
void closeQuietly(Stream::Tcp& socket);

// A failure's cause as the messages show it (tls/client.h).
using tls::describe;

}  // namespace mw::http
