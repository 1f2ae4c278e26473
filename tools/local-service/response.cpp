#include "response.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstdio>

#include "text.h"

namespace mwl {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using namespace std::chrono_literals;

namespace {

// How long a stalled answer keeps the connection open at most.
constexpr auto kStallLimit = 10min;

// Waits until the client goes away (or the limit passes), reading and dropping what it sends.
template <class Stream>
awaitable<void> waitForClientToGo(Stream& stream) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kStallLimit);
  timer.async_wait([&stream](boost::system::error_code ec) {
    if (!ec) stream.lowest_layer().close(ec);
  });
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
  }
  timer.cancel();
}

}  // namespace

bool Response::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](auto& h) { return equalsIgnoreCase(h.first, name); });
}

Response fromAnswer(const Answer& a, bool close) {
  Response r;
  r.status = a.status;
  r.contentType = a.contentType;
  r.body = a.body;
  r.close = close;
  return r;
}

std::string responseHead(const Response& r, bool keepAlive) {
  std::string reason = r.reason ? *r.reason
                                : std::string(http::obsolete_reason(
                                      http::int_to_status(static_cast<unsigned>(r.status))));
  if (!r.reason && reason == "<unknown-status>") reason.clear();
  std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
  for (auto& [name, value] : r.headers) h += name + ": " + value + "\r\n";
  if (!r.hasHeader("Content-Type")) h += "Content-Type: " + r.contentType + "\r\n";
  if (r.chunked) {
    if (!r.hasHeader("Transfer-Encoding")) h += "Transfer-Encoding: chunked\r\n";
  } else if (!r.hasHeader("Content-Length") && !r.endless) {
    auto length = r.generatedLength ? *r.generatedLength : r.body.size();
    h += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (!keepAlive && !r.hasHeader("Connection")) h += "Connection: close\r\n";
  return h + "\r\n";
}

template <class Stream>
awaitable<bool> writeResponse(Stream& stream, const Response& r, bool keepAlive) {
  keepAlive = keepAlive && !r.close && !r.endless && !r.stallAfter;
  std::string h = responseHead(r, keepAlive);
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(h), kTuple); ec)
    co_return false;

  std::uint64_t total = r.endless           ? UINT64_MAX
                        : r.generatedLength ? *r.generatedLength
                                            : r.body.size();
  std::uint64_t limit = r.stallAfter ? std::min(total, *r.stallAfter) : total;
  std::string piece;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::uint64_t sent = 0; sent < limit;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(r.chunkSize, limit - sent));
    if (r.generatedLength || r.endless) {
      piece.resize(n);
      for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>('a' + (sent + i) % 26);
    } else {
      piece.assign(r.body, static_cast<std::size_t>(sent), n);
    }
    if (r.chunked) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      piece = size + piece + "\r\n";
    }
    if (auto [ec, w] = co_await asio::async_write(stream, asio::buffer(piece), kTuple); ec)
      co_return false;
    sent += n;
    if (r.chunkDelay.count() > 0 && sent < limit) {
      pause.expires_after(r.chunkDelay);
      co_await pause.async_wait(kTuple);
    }
  }
  if (r.stallAfter) {
    co_await waitForClientToGo(stream);
    co_return false;
  }
  if (r.chunked) {
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kTuple); ec)
      co_return false;
  }
  co_return keepAlive;
}

template awaitable<bool> writeResponse<TcpSocket>(TcpSocket&, const Response&, bool);
template awaitable<bool> writeResponse<TlsSocket>(TlsSocket&, const Response&, bool);

}  // namespace mwl
