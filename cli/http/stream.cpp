/*
 * Carries out each operation on whichever layers the variant holds: plain TCP goes to Asio
 * directly, either TLS form to its TlsStream. Closing acts on the TCP socket at the bottom in all
 * three cases. Reads and writes over plain TCP report errors in the Outcome tuple, so callers must
 * look at its error code.
 */
#include "http/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "os/os.h"
#include "tls/socket_io.h"

namespace mw::http {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}  // namespace

void closeQuietly(Stream::Tcp& socket) {
  error_code ignored;
  socket.close(ignored);
}

Stream::Tcp& Stream::tcp() {
  // The reference return type matters: a plain auto would try to copy the socket, which cannot be
  // copied.
  return std::visit([](auto& s) -> Tcp& { return boost::beast::get_lowest_layer(s); }, layers_);
}

// Only the socket is closed; no TLS close alert is sent first.
void Stream::close() { closeQuietly(tcp()); }

std::size_t Stream::buffered() {
  if (auto* tls = std::get_if<Tls>(&layers_)) return tls->buffered();
  if (auto* tls = std::get_if<TlsInTls>(&layers_)) {
    // The origin's layer and the proxy's beneath it can each hold bytes, so both count.
    return tls->buffered() + tls->next_layer().buffered();
  }
  return 0;
}

awaitable<Stream::Outcome> Stream::readSome(asio::mutable_buffer buffer) {
  if (auto* tcp = std::get_if<Tcp>(&layers_))
    co_return co_await tcp->async_read_some(buffer, kNoThrow);
  if (auto* tls = std::get_if<Tls>(&layers_)) co_return co_await tls->readSome(buffer);
  co_return co_await std::get<TlsInTls>(layers_).readSome(buffer);
}

std::size_t Stream::tryRead(std::span<char> buffer) {
  if (auto* tls = std::get_if<Tls>(&layers_)) return tls->tryRead(buffer);
  if (auto* tls = std::get_if<TlsInTls>(&layers_)) return tls->tryRead(buffer);
  return tls::readAvailable(std::get<Tcp>(layers_), asio::buffer(buffer.data(), buffer.size()));
}

bool Stream::nextReadWouldWait() {
  auto* tls = std::get_if<Tls>(&layers_);
  // Without TLS straight on TCP the pointer is null, and false then means "cannot tell".
  return tls != nullptr && tls->nextReadWouldWait();
}

awaitable<void> Stream::waitReadable() {
  if (auto* tls = std::get_if<Tls>(&layers_)) {
    co_await tls->waitReadable();
    co_return;
  }
  // Where this is false the plain TCP wait is compiled out and the call returns at once, so a
  // return does not promise data.
  if constexpr (os::kReadinessWaits) {
    if (auto* tcp = std::get_if<Tcp>(&layers_)) {
      // A failed wait is a closed socket, which the next read meets.
      (void)co_await tcp->async_wait(Tcp::wait_read, kNoThrow);
    }
  }
}

awaitable<Stream::Outcome> Stream::write(asio::const_buffer buffer) {
  if (auto* tcp = std::get_if<Tcp>(&layers_))
    co_return co_await asio::async_write(*tcp, buffer, tls::wholeRest, kNoThrow);
  if (auto* tls = std::get_if<Tls>(&layers_)) co_return co_await tls->write(buffer);
  co_return co_await std::get<TlsInTls>(layers_).write(buffer);
}

}  // namespace mw::http
