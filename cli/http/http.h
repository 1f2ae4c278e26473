// The HTTP(S) client: URLs, verified connections (direct or through a proxy from the
// environment), and requests with redirects, limits and a keep-alive pool.
//
// Everything runs as coroutines on the process's one event loop (core/loop.h), so the pool
// needs no locks; many requests may be in flight at once.
//
// Transport failures read `METHOD "URL": cause`, for example
//   GET "https://api.example.test/v1/devices": connect 127.0.0.1:9: connection refused
// Functions below that return a bare cause say so; callers put it in that form with
// requestFailure(). No message ever contains a request header's value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"
#include "tls/tls_stream.h"

namespace mw::http {

using Clock = std::chrono::steady_clock;

// Limits inside a request's overall deadline.
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kTlsTimeout{10};
// How long a kept-alive connection may wait idle for the next request before it is closed.
inline constexpr std::chrono::seconds kMaxIdleTime{90};

// `METHOD "URL": cause`, the one form of every transport failure.
std::string requestFailure(std::string_view method, std::string_view url, std::string_view cause);

// An absolute http, https, ws or wss URL, taken apart for connecting.
struct Url {
  std::string scheme;  // lower case
  // Checked and in the one form that every use takes: a name in its ASCII form (hostToAscii),
  // an IPv4 address, or an IPv6 address without brackets ("fe80::1%eth0"
  // with a zone).
  std::string host;
  std::uint16_t port = 0;
  std::string target;  // path and query as written; "/" when the path is empty

  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // host:port as written, for messages and for telling origins apart: an IPv6 literal in
  // brackets, its zone as %25.
  std::string authority() const;
  // What goes on the wire never carries a zone, which means something only on this machine
  // (RFC 6874). The host as a Host header or request line holds it, an IPv6 literal in
  // brackets; host:port in that form (a CONNECT request's target); the Host header: the host,
  // and the port when it is not the scheme's default.
  std::string hostForHeader() const;
  std::string wireAuthority() const;
  std::string hostHeader() const;
};

// Parses `text`, written as people write it (characters beyond ASCII as they are, or escaped).
// Its host must be a valid one: a registered name that hostToAscii maps (escapes only for bytes
// beyond ASCII), an IPv4 address or a bracketed IPv6 address, with or without a zone. The
// error (a bare cause) says what is wrong.
Result<Url> parseUrl(std::string_view text);

// `text` with every byte beyond ASCII as a %XX escape, as browsers send what people type:
// URLs here are parsed as RFC 3986 has them, in ASCII. parseUrl does this itself.
std::string escapeNonAscii(std::string_view text);

// Why `text` (escaped as above; absolute, or else a reference) is not a URL, in words a person
// can act on: no scheme, an unsupported one, a character no URL holds, a bad escape or port.
// A bare cause, for text that a URL parser has refused.
std::string urlFault(std::string_view text, bool absolute);

// An HTTP proxy: http or https, with Basic credentials from the URL's user part.
struct Proxy {
  Url url;
  std::string credentials;  // "user:password", decoded; empty for none
  std::string name;         // scheme://host:port, never the credentials, for messages
};

// The proxy for `url` from HTTPS_PROXY/https_proxy (https, wss), HTTP_PROXY/http_proxy (http,
// ws) and NO_PROXY/no_proxy; nullopt for a direct connection. A proxy variable that does not
// parse is an error (a bare cause naming the variable).
Result<std::optional<Proxy>> proxyFor(const Url& url);

// True when the NO_PROXY list `noProxy` exempts `url` from the proxy. Entries are separated by
// commas: "*" (everything), a domain (itself and its subdomains; a leading dot is the same), an
// IP address or a CIDR range, each optionally with ":port".
bool bypassesProxy(std::string_view noProxy, const Url& url);

// Whether a redirect from `from` to `to` still carries the Authorization header of a chain
// that started at `first`: only to first's host or its subdomains (ports and letter case do
// not matter), and never from https to plain http.
bool keepsAuthorization(const Url& first, const Url& from, const Url& to);

// How long a connection that answered with the Keep-Alive header `keepAlive` ("timeout=5,
// max=100", or empty) may wait idle: kMaxIdleTime, or a second less than the timeout that the
// server announces there when that is shorter, so that no request goes out just as the server
// closes the connection. Zero: it is not kept.
Clock::duration idleLimit(std::string_view keepAlive);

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
  // Closes a sound connection that is no longer wanted (idle too long, or the server's to
  // close): its TLS session stays one to resume. OpenSSL takes the session of a connection
  // freed without a shutdown for a broken one and never offers it again.
  void closeUnused();
  // Over TLS, bytes that have arrived and were not yet read (records not yet decrypted
  // included); 0 over plain TCP, where the socket holds them.
  std::size_t buffered();

  // Reads at least one byte (none into an empty buffer): as many as have arrived and fit.
  boost::asio::awaitable<Outcome> readSome(boost::asio::mutable_buffer buffer);
  // Reads what has arrived and can be read without waiting, up to the buffer: 0 when nothing
  // can. It never fails; a failure shows at the next readSome.
  std::size_t readNow(boost::asio::mutable_buffer buffer);
  // Whether the next readSome is sure to wait on the event loop (over TLS straight on TCP
  // only; false when it cannot tell).
  bool readWaits();
  // Waits until a read has bytes to take, holding no buffer meanwhile; at once when some are
  // held already, or when this stream cannot wait so (through a proxy's TLS, or on Windows).
  // A failure shows here or at the next readSome. Not while a read runs.
  boost::asio::awaitable<boost::system::error_code> waitReadable();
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

// A connected, verified stream to `url`'s origin, made on the process's loop: through the
// environment's proxy when there is one (a CONNECT tunnel, whatever the scheme), then TLS for
// https and wss with the server's chain and host name checked against the system's roots.
// Connecting is bounded by kConnectTimeout, the TLS handshake by kTlsTimeout, both by
// `deadline`. The error is a bare cause ("connect 127.0.0.1:9: connection refused").
boost::asio::awaitable<Result<Stream>> connect(const Url& url, Clock::time_point deadline);

// For tests that play a server from memory: every new connection is `opener`'s stream for the
// URL instead of one over the network (an empty function restores the network). Idle
// connections kept for reuse are closed either way, since they came from elsewhere.
void openConnectionsWith(std::function<Result<Stream>(const Url&)> opener);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent with Content-Length when present
  // When set, the body of a final answer with a status below 300 is handed to it piece by
  // piece as it arrives (within the same limit) instead of being kept in Response::body.
  std::function<void(std::string_view)> takeBody = nullptr;
};

struct Response {
  int status = 0;
  std::string reason;  // as the server sent it, possibly empty
  std::string body;    // at most the body limit; cut short if reading failed; empty if taken
};

struct Limits {
  std::chrono::milliseconds timeout{30'000};  // the whole request, body included
  std::size_t maxBody = 8 << 20;              // bytes beyond this are never read
};

// Sends `request`, following up to 9 redirects, and reads the answer's body into memory (or
// hands it to request.takeBody) up to limits.maxBody. Connections are kept alive and reused by
// later requests to the same origin. The error is a whole message (requestFailure form). A body
// that cannot be read to its end (cap, deadline, dropped connection) is not an error: the bytes
// that came are returned.
boost::asio::awaitable<Result<Response>> send(Request request, Limits limits);

// "404 Not Found": the code and the reason as sent, or the standard reason when none was.
std::string statusText(const Response& response);

}  // namespace mw::http
