/*
 * Opens a WebSocket by sending an HTTP upgrade request and checking the answer, following
 * redirects until a tunnel or an error results. open validates each URL and runs attempt once per
 * hop; attempt takes a connection, sends a fresh key and reads the answer's header. It then
 * reports a redirect through next, a refusal with the start of its body, or success by moving the
 * stream into a Tunnel. One Context bounds all the hops together.
 */
#include "ws/handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "core/deadline.h"
#include "core/text.h"
#include "http/client.h"
#include "http/redirect.h"
#include "http/url.h"

namespace mw::ws {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Operations awaited with this token return their error code in a tuple instead of throwing, so
// the code below can tell failures apart.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kBodyBound = std::chrono::seconds(3);
constexpr std::size_t kBodyCap = 1024;

}  // namespace

std::string makeKey() {
  std::array<unsigned char, 16> raw;
  if (RAND_bytes(raw.data(), raw.size()) != 1) return {};
  // 16 bytes encode to 24 Base64 characters. EVP_EncodeBlock also writes a terminating zero, which
  // lands on the string's own terminator.
  std::string out(24, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw.data(), raw.size());
  return out;
}

std::string acceptFor(std::string_view key) {
  // The hash covers the key's Base64 text as sent, not the 16 bytes behind it.
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // The 20-byte digest encodes to 28 characters, with the terminating zero again falling on the
  // string's own.
  std::string out(28, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest);
  return out;
}

namespace {

// True when the comma-separated list `list` holds `token`, ignoring case.
bool hasToken(std::string_view list, std::string_view token) {
  // For "keep-alive, Upgrade" the first pass compares "keep-alive", the second "Upgrade" with its
  // leading space trimmed. Whole items are compared, so "upgraded" does not match "upgrade".
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalAscii(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

Error checkUpgrade(const UpgradeAnswer& a, std::string_view key) {
  if (a.status != 101) {
    std::string got = std::to_string(a.status);
    if (!a.reason.empty()) got += " " + a.reason;
    return Error("expected status 101 Switching Protocols, got " + got);
  }
  if (!hasToken(a.connection, "upgrade")) {
    return Error("Connection header " + quote(a.connection) + " does not hold \"Upgrade\"");
  }
  if (!hasToken(a.upgrade, "websocket")) {
    return Error("Upgrade header " + quote(a.upgrade) + " does not hold \"websocket\"");
  }
  // A missing header fails like a wrong one and is quoted as empty. The comparison is exact, since
  // case matters in Base64.
  if (!a.accept || *a.accept != acceptFor(key)) {
    return Error("Sec-WebSocket-Accept " + quote(a.accept.value_or("")) +
                 " does not match the key sent");
  }
  if (a.protocol && !a.protocol->empty() && !equalAscii(*a.protocol, "binary")) {
    return Error("subprotocol " + quote(*a.protocol) + " was not offered");
  }
  if (a.extensions && !a.extensions->empty()) {
    return Error("extension " + quote(*a.extensions) + " was not offered");
  }
  return Error();
}

namespace {

// The URL as shown in messages: without its query, which carries the ticket.
std::string shown(const http::Url& u) {
  // Without a '?' find returns npos, and substr then keeps the whole target.
  return u.scheme + "://" + u.authority() + u.target.substr(0, u.target.find('?'));
}

// Gives nullopt when the header is absent, but an empty string when it is present without a value.
// The loop relies on Beast keeping fields of the same name next to each other.
std::optional<std::string> joined(const bhttp::fields& f, bhttp::field name) {
  std::optional<std::string> out;
  for (auto it = f.find(name); it != f.end() && it->name() == name; ++it) {
    if (out)
      *out += ", ";
    else
      out.emplace();
    *out += it->value();
  }
  return out;
}

// Reads at most kBodyCap bytes of the answer's body within kBodyBound; what came counts.
asio::awaitable<std::string> readSomeBody(http::Stream& stream, boost::beast::flat_buffer& buffer,
                                          bhttp::response_parser<bhttp::buffer_body>& parser) {
  std::array<char, kBodyCap> body;
  parser.get().body().data = body.data();
  parser.get().body().size = body.size();
  // Passing the bound closes the stream, so a server that sends its body slowly cannot hold up the
  // error for longer.
  Deadline bound(stream.get_executor(), Clock::now() + kBodyBound, [&stream] { stream.close(); });
  while (!parser.is_done() && parser.get().body().size > 0) {
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kAsTuple);
    // need_buffer means that the array is full; the loop condition then sees a size of 0 and ends.
    if (ec == bhttp::error::need_buffer) continue;
    if (ec) break;
  }
  // The parser lowers size as it fills the array, so it holds the room left: 300 bytes received
  // leave 724, and 1024 - 724 gives the 300 to return.
  co_return std::string(body.data(), body.size() - parser.get().body().size);
}

// One attempt; `next` receives a redirect's target.
asio::awaitable<Opened> attempt(const http::Url& url, Context& ctx, bool reuse, std::string& next) {
  Opened out;
  auto fail = [&](std::string_view cause) {
    out.error = Error("websocket: " + http::requestFailure("GET", shown(url), cause));
  };
  // Null whenever there is no stream here to close: before a connection is taken and after the
  // stream is handed over. The callback below reads it when ctx ends.
  http::Stream* current = nullptr;
  Deadline ctxBound(co_await asio::this_coro::executor, ctx, [&current] {
    if (current) current->close();
  });
  auto conn = co_await http::takeConnection(url, reuse, ctx.deadline());
  if (!conn) {
    fail(ctx.err() ? ctx.err().message() : conn.error().message());
    co_return out;
  }
  // If ctx ended while the connection was being taken, the callback found no stream to close, so
  // this is checked before going on.
  if (auto err = ctx.err()) {
    fail(err.message());
    co_return out;
  }
  http::Stream& stream = conn->stream;
  current = &stream;

  const std::string key = makeKey();
  if (key.empty()) {
    fail("no secure random bytes for the key");
    co_return out;
  }
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, url.target, 11);
  req.set(bhttp::field::host, url.hostHeader());
  req.set(bhttp::field::user_agent, "mw");
  req.set(bhttp::field::connection, "Upgrade");
  req.set(bhttp::field::upgrade, "websocket");
  req.set(bhttp::field::sec_websocket_version, "13");
  req.set(bhttp::field::sec_websocket_key, key);
  req.set(bhttp::field::sec_websocket_protocol, "binary");
  auto [wec, wn] = co_await bhttp::async_write(stream, req, kAsTuple);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  // Beast's default limit could refuse an answer for the body size it declares; readSomeBody sets
  // its own cap instead.
  parser.body_limit(boost::none);
  error_code rec = wec;
  // Reading is skipped after a failed write, and both failures are reported below.
  if (!rec) std::tie(rec, wn) = co_await bhttp::async_read_header(stream, buffer, parser, kAsTuple);
  if (rec) {
    // When ctx has ended, its error is the real cause; the stream's error would only tell of the
    // close that followed.
    fail(ctx.err() ? ctx.err().message() : lowerFirst(rec.message()));
    // Left false on a new connection, after part of an answer is buffered, or when ctx ended the
    // attempt, as the failure then has another explanation than a stale idle connection.
    out.unanswered = conn->reused && buffer.size() == 0 && !ctx.err();
    co_return out;
  }
  const auto& head = parser.get();
  UpgradeAnswer a;
  a.status = static_cast<int>(head.result_int());
  a.reason = head.reason();
  a.connection = joined(head, bhttp::field::connection).value_or("");
  a.upgrade = joined(head, bhttp::field::upgrade).value_or("");
  a.accept = joined(head, bhttp::field::sec_websocket_accept);
  a.protocol = joined(head, bhttp::field::sec_websocket_protocol);
  a.extensions = joined(head, bhttp::field::sec_websocket_extensions);
  // Must come before checkUpgrade, which would refuse a redirect for not being status 101. The
  // result goes back with neither tunnel nor error; a filled next tells open to go on.
  if (http::isRedirect(a.status, head[bhttp::field::location])) {
    next = head[bhttp::field::location];
    co_return out;
  }
  if (auto err = checkUpgrade(a, key)) {
    out.error =
        Error("websocket: handshake with " + http::quoteUrl(shown(url)) + ": " + err.message());
    // current is still set, so ctx can cut this read short as well as the body's own bound.
    out.answerBody = co_await readSomeBody(stream, buffer, parser);
    co_return out;
  }
  // Cleared before the stream is moved, so that ctx ending later does not close a stream that now
  // belongs to the tunnel.
  current = nullptr;
  // The server may send frames right behind its header, and the header read may have taken them in
  // too. They go to the tunnel, which copies them before buffer is destroyed; dropping them would
  // lose the start of the frame stream.
  auto pending = buffer.cdata();
  out.tunnel = std::make_unique<Tunnel>(
      std::move(stream),
      std::string_view(static_cast<const char*>(pending.data()), pending.size()));
  co_return out;
}

}  // namespace

// The URL is taken by value because each redirect replaces it.
asio::awaitable<Opened> open(std::string url, Context ctx, bool reuse) {
  http::Redirects redirects;
  for (;;) {
    Opened out;
    // The scheme first, so that a URL without one is refused for that.
    url = http::escapeNonAscii(url);
    // Parsed as a reference, which may lack a scheme, so that such a URL reaches the scheme check
    // below.
    auto ref = boost::urls::parse_uri_reference(url);
    if (!ref) {
      out.error = Error("websocket: malformed URL: " + http::urlFault(url, true));
      co_return out;
    }
    auto scheme = asciiLower(ref->scheme());
    if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") {
      out.error = Error("websocket: unsupported URL scheme " + quote(ref->scheme()));
      co_return out;
    }
    auto parsed = http::parseUrl(url);
    if (!parsed) {
      out.error = Error("websocket: malformed URL: " + parsed.error().message());
      co_return out;
    }
    std::string next;
    try {
      out = co_await attempt(*parsed, ctx, reuse, next);
    } catch (const std::exception& e) {
      // Exceptions from the attempt become an ordinary error, so callers have one place to look
      // for failure.
      out.error = Error("websocket: " + http::requestFailure("GET", shown(*parsed), e.what()));
    }
    // No target means that the attempt was final, whether it succeeded or failed.
    if (next.empty()) co_return out;
    auto hop = redirects.follow(url, next, true);
    if (!hop) {
      out.error =
          Error("websocket: " + http::requestFailure("GET", shown(*parsed), hop.error().message()));
      co_return out;
    }
    // The new URL goes through the same scheme and syntax checks as the first one on the next
    // pass.
    url = std::move(hop->text);
  }
}

}  // namespace mw::ws
