#include "server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <list>
#include <thread>

#include "buffers.h"
#include "relay.h"

namespace mwl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr auto kTlsHandshakeTimeout = 10s;
constexpr auto kStallLimit = 10min;

enum class Kind { kApi, kControl, kEcho };

struct Listener {
  std::string name;
  Kind kind;
  asio::ssl::context* tls;  // null: plain TCP
  tcp::acceptor acceptor;
};

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// True when the comma-separated header value lists `token` (case ignored).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string acceptKey(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// ---- answers ----

// Everything an answer can be, from the service's own plain ones to a rule's misbehaviour.
struct Response {
  int status = 200;
  std::optional<std::string> reason;  // nullopt: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType;
  std::string body;
  std::optional<std::uint64_t> generatedLength;  // instead of body
  bool endless = false, chunked = false, close = false;
  std::size_t chunkSize = 64 * 1024;
  std::chrono::milliseconds chunkDelay{0};
  std::optional<std::uint64_t> stallAfter;

  bool hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](auto& h) { return equalsIgnoreCase(h.first, name); });
  }
};

Response fromAnswer(const Answer& a, bool close = false) {
  Response r;
  r.status = a.status;
  r.contentType = a.contentType;
  r.body = a.body;
  r.close = close;
  return r;
}

std::string padded(std::string body, std::uint64_t size) {
  if (body.empty()) body = "{}";
  auto brace = body.rfind('}');
  bool empty = body.find_first_not_of(" \t\r\n{") == brace;
  std::string head = body.substr(0, brace) + (empty ? "" : ",") + "\"pad\":\"";
  std::string tail = "\"" + body.substr(brace);
  std::size_t fixed = head.size() + tail.size();
  return head + std::string(size > fixed ? size - fixed : 0, 'x') + tail;
}

// `target`: the request's, put in for "{target}" in a redirect's location.
Response fromRule(const json::object& rule, std::string_view target = {}) {
  Response r;
  auto num = [&](std::string_view k) { return rule.at(k).as_int64(); };
  auto has = [&](std::string_view k) { return rule.contains(k); };
  r.status = has("status") ? static_cast<int>(num("status")) : has("redirect") ? 302 : 200;
  if (has("reason")) r.reason = std::string(rule.at("reason").as_string());
  if (auto* h = rule.if_contains("headers")) {
    if (h->is_object())
      for (auto& kv : h->as_object()) r.headers.emplace_back(kv.key(), kv.value().as_string());
    else
      for (auto& p : h->as_array())
        r.headers.emplace_back(p.as_array()[0].as_string(), p.as_array()[1].as_string());
  }
  if (has("redirect")) {
    std::string location(rule.at("redirect").as_string());
    for (auto at = location.find("{target}"); at != std::string::npos;
         at = location.find("{target}", at + target.size()))
      location.replace(at, 8, target);
    r.headers.emplace_back("Location", std::move(location));
  }
  if (has("body")) r.body = rule.at("body").as_string();
  if (has("pad_to")) r.body = padded(r.body, static_cast<std::uint64_t>(num("pad_to")));
  if (has("body_bytes")) r.generatedLength = static_cast<std::uint64_t>(num("body_bytes"));
  r.endless = has("endless") && rule.at("endless").as_bool();
  r.chunked = (has("chunked") && rule.at("chunked").as_bool()) ||
              (r.endless && !r.hasHeader("Content-Length"));
  r.close = has("close") && rule.at("close").as_bool();
  if (has("chunk_size")) r.chunkSize = static_cast<std::size_t>(num("chunk_size"));
  if (has("chunk_delay_ms")) r.chunkDelay = std::chrono::milliseconds(num("chunk_delay_ms"));
  if (has("stall_after")) r.stallAfter = static_cast<std::uint64_t>(num("stall_after"));
  bool json = !r.body.empty() && (r.body.front() == '{' || r.body.front() == '[');
  r.contentType = json ? "application/json" : "text/plain; charset=utf-8";
  return r;
}

std::string head(const Response& r, bool keepAlive) {
  std::string reason = r.reason ? *r.reason
                                : std::string(sv(http::obsolete_reason(
                                      http::int_to_status(static_cast<unsigned>(r.status)))));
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

// Writes the answer; returns whether the connection can carry another request.
template <class Stream>
awaitable<bool> writeResponse(Stream& stream, const Response& r, bool keepAlive) {
  keepAlive = keepAlive && !r.close && !r.endless && !r.stallAfter;
  std::string h = head(r, keepAlive);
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

// ---- the relay's handshake ----

// The 101 answer's head, as the rule's "websocket" member bends it: each of the handshake's
// headers can be replaced (a string) or left out (null).
std::string switchingHead(const json::object* ws, std::string_view key) {
  std::string h = "HTTP/1.1 101 Switching Protocols\r\n";
  auto header = [&](std::string_view name, std::string_view member, std::string fallback) {
    auto* v = ws ? ws->if_contains(member) : nullptr;
    if (v && v->is_null()) return;
    h += std::string(name) + ": " + (v ? std::string(v->as_string()) : fallback) + "\r\n";
  };
  header("Upgrade", "upgrade", "websocket");
  header("Connection", "connection", "Upgrade");
  header("Sec-WebSocket-Accept", "accept", acceptKey(key));
  header("Sec-WebSocket-Protocol", "protocol", "binary");
  if (auto* ext = ws ? ws->if_contains("extensions") : nullptr)
    h += "Sec-WebSocket-Extensions: " + std::string(ext->as_string()) + "\r\n";
  if (auto* extra = ws ? ws->if_contains("headers") : nullptr) {
    Response tmp = fromRule({{"headers", *extra}});
    for (auto& [name, value] : tmp.headers) h += name + ": " + value + "\r\n";
  }
  return h + "\r\n";
}

template <class Stream>
awaitable<void> relay(Stream& stream, beast::flat_buffer& buffer,
                      const http::request<http::string_body>& req, const json::object* ws,
                      const Listener& l, Service& service, json::object& record,
                      const json::array& headers) {
  auto refuse =
      [&](int status, std::string_view text,
          std::vector<std::pair<std::string, std::string>> extra = {}) -> awaitable<void> {
    Response r = fromAnswer({status, std::string(text) + "\n", "text/plain; charset=utf-8"}, true);
    r.headers = std::move(extra);
    record["status"] = status;
    co_await writeResponse(stream, r, false);
  };
  std::string_view key = sv(req[http::field::sec_websocket_key]);
  if (req.method() != http::verb::get || !hasToken(sv(req[http::field::upgrade]), "websocket") ||
      !hasToken(sv(req[http::field::connection]), "upgrade") || key.empty())
    co_return co_await refuse(400, "not a websocket upgrade");
  if (sv(req[http::field::sec_websocket_version]) != "13") {
    // (Built outside the co_await: g++ 12 cannot keep an initializer list across one.)
    std::vector<std::pair<std::string, std::string>> version;
    version.emplace_back("Sec-WebSocket-Version", "13");
    co_return co_await refuse(426, "unsupported websocket version", std::move(version));
  }

  std::string_view target = sv(req.target());
  const Ticket* ticket = nullptr;
  switch (service.findTicket(target, &ticket)) {
    case TicketState::kMissing:
      co_return co_await refuse(403, "missing ticket");
    case TicketState::kInvalid:
      co_return co_await refuse(403, "invalid ticket");
    case TicketState::kUsed:
      co_return co_await refuse(403, "ticket already used");
    case TicketState::kExpired:
      co_return co_await refuse(403, "ticket expired");
    case TicketState::kOk:
      break;
  }
  if (!hasToken(sv(req[http::field::sec_websocket_protocol]), "binary"))
    co_return co_await refuse(400, "subprotocol binary not offered");
  service.useTicket(target);
  auto rec = service.recordWebSocket(record["seq"].as_int64(), l.name, target, headers);
  rec->device = ticket->device;
  rec->host = ticket->host;
  rec->port = ticket->port;

  std::string h = switchingHead(ws, key);
  record["status"] = 101;
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(h), kTuple); ec) {
    rec->error = "write: " + ec.message();
    rec->done = true;
    co_return;
  }
  co_await runWebSocket(stream, beast::buffers_to_string(buffer.data()), rec, ws);
}

// ---- one API request ----

// What a rule says the connection does after its answer: wait at most `idleClose` for the next
// request, or take none: close as the next one arrives, unread (`resetNext`).
struct Afterwards {
  std::optional<std::chrono::milliseconds> idleClose;
  bool resetNext = false;
};

// Answers one request; returns whether the connection can carry another, and sets what it does
// until the next one when a rule says.
template <class Stream>
awaitable<bool> apiRequest(Stream& stream, beast::flat_buffer& buffer,
                           const http::request<http::string_body>& req, const Listener& l,
                           Service& service, Afterwards& after) {
  json::array headers;
  for (auto& f : req) headers.push_back(json::array{sv(f.name_string()), sv(f.value())});
  std::string_view method = sv(req.method_string()), target = sv(req.target());
  auto record = service.recordRequest(l.name, method, target, headers, req.body());
  if constexpr (std::is_same_v<Stream, TlsSocket>) {
    (*record)["tls_resumed"] = SSL_session_reused(stream.native_handle()) == 1;
  }
  std::string_view path = target.substr(0, target.find('?'));

  // The device a rule may name: the tcp call's, or the relay ticket's.
  std::string device;
  const Ticket* ticket = nullptr;
  if (path == "/relay") {
    (void)service.findTicket(target, &ticket);
    if (ticket) device = ticket->device;
  } else if (auto segments = pathSegments(path)) {
    device = tcpCallDevice(*segments).value_or("");
  }
  auto rule = service.takeRule({l.name, method, path, device});
  const json::object* doc = rule ? &rule->doc : nullptr;
  if (rule) (*record)["rule"] = rule->id;
  auto opt = [&](std::string_view k) { return doc ? doc->if_contains(k) : nullptr; };
  if (auto* idle = opt("idle_close_ms"))
    after.idleClose = std::chrono::milliseconds(idle->as_int64());
  if (auto* reset = opt("reset_next")) after.resetNext = reset->as_bool();

  if (auto* delay = opt("delay_ms")) {
    asio::steady_timer t(co_await asio::this_coro::executor,
                         std::chrono::milliseconds(delay->as_int64()));
    co_await t.async_wait(kTuple);
  }
  if (auto* hangUp = opt("hang_up"); hangUp && hangUp->as_bool()) {
    (*record)["status"] = 0;
    co_return false;  // the request was read whole; no answer, and the connection ends
  }
  auto* status = opt("status");
  if ((status && status->as_int64() != 101) || opt("redirect")) {
    Response r = fromRule(*doc, target);
    (*record)["status"] = r.status;
    co_return co_await writeResponse(stream, r, req.keep_alive());
  }
  if (path == "/relay") {
    auto* ws = opt("websocket");
    co_await relay(stream, buffer, req, ws ? &ws->as_object() : nullptr, l, service, *record,
                   headers);
    co_return false;
  }
  auto* relayUrl = opt("relay_url");
  Answer a = service.api(method, path, sv(req[http::field::authorization]), req.body(),
                         relayUrl ? std::string_view(relayUrl->as_string()) : "");
  (*record)["status"] = a.status;
  Response r = fromAnswer(a);
  if (auto* extra = opt("headers")) r.headers = fromRule({{"headers", *extra}}).headers;
  co_return co_await writeResponse(stream, r, req.keep_alive());
}

template <class Stream>
awaitable<void> serveHttp(Stream& stream, const Listener& l, Service& service) {
  beast::flat_buffer buffer;
  asio::steady_timer idle(co_await asio::this_coro::executor);
  Afterwards after;
  // Reads finished so far: a wait that ended as a read did finds the count moved on.
  auto reads = std::make_shared<std::uint64_t>(0);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(16 * 1024 * 1024);
    // A server's keep-alive timeout: the connection goes, without a word, unless the next
    // request comes in time.
    if (after.idleClose) {
      idle.expires_after(*after.idleClose);
      idle.async_wait([&stream, reads, at = *reads](boost::system::error_code ec) {
        if (!ec && *reads == at) stream.lowest_layer().close(ec);
      });
      after.idleClose.reset();
    }
    // A keep-alive timeout that crossed the next request on its way: the connection is closed
    // as the request arrives, before a byte of it is read, and the bytes left unread make the
    // system reset it.
    if (after.resetNext && buffer.size() == 0) {
      auto [waited] = co_await stream.lowest_layer().async_wait(tcp::socket::wait_read, kTuple);
      stream.lowest_layer().close(waited);  // no shutdown first: its FIN would come before
      co_return;
    }
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    ++*reads;
    idle.cancel();
    if (ec) break;
    auto& req = parser.get();
    bool keep;
    if (l.kind == Kind::kControl) {
      Answer a = service.control(sv(req.method_string()), sv(req.target()),
                                 sv(req[http::field::authorization]), req.body());
      keep = co_await writeResponse(stream, fromAnswer(a), req.keep_alive());
    } else {
      keep = co_await apiRequest(stream, buffer, req, l, service, after);
    }
    if (!keep) break;
  }
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream.lowest_layer().close(ignored);
}

awaitable<void> echo(tcp::socket sock) {
  std::vector<std::uint8_t> buf(kInitialBuffer);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    if (auto [wec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), kTuple); wec)
      break;
    growIfFull(buf, n);
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> connection(tcp::socket sock, const Listener& l, Service& service) {
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  if (l.kind == Kind::kEcho) co_return co_await echo(std::move(sock));
  if (!l.tls) co_return co_await serveHttp(sock, l, service);

  TlsSocket stream(std::move(sock), l.tls->native_handle());
  asio::steady_timer timer(co_await asio::this_coro::executor, kTlsHandshakeTimeout);
  timer.async_wait([&stream](boost::system::error_code ec) {
    if (!ec) stream.lowest_layer().close(ec);
  });
  const auto ec = co_await stream.handshake(TlsSocket::Side::kServer);
  timer.cancel();
  if (ec) co_return;
  co_await serveHttp(stream, l, service);
}

void reportCrash(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "marrowick-local: connection failed: %s\n", x.what());
  }
}

awaitable<void> acceptLoop(Listener& l, Service& service) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  for (;;) {
    auto [ec, sock] = co_await l.acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      backoff.expires_after(100ms);
      co_await backoff.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(ex, connection(std::move(sock), l, service), reportCrash);
  }
}

std::unique_ptr<asio::ssl::context> tlsContext(const KeyPair& pair, std::string& error) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  // Held batches of records must never wait on the peer (relay.cpp).
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
  if (!ec) ctx->use_certificate_chain(asio::buffer(pair.certPem), ec);
  if (!ec) ctx->use_private_key(asio::buffer(pair.keyPem), asio::ssl::context::pem, ec);
  if (ec) error = "TLS setup: " + ec.message();
  return ctx;
}

}  // namespace

int serve(Service& service, const ServeOptions& options,
          const std::function<void(json::object)>& onReady) {
  std::string error;
  auto mainTls = tlsContext(options.mainCert, error);
  auto badTls = tlsContext(options.badnameCert, error);
  if (!error.empty()) {
    std::fprintf(stderr, "marrowick-local: %s\n", error.c_str());
    return 1;
  }
  // After the TLS contexts, so that connections still open at exit go first.
  asio::io_context ioc(1);
  const Ports& p = options.ports;
  struct Planned {
    const char* name;
    Kind kind;
    asio::ssl::context* tls;
    int port;
  };
  const Planned planned[] = {{"api", Kind::kApi, mainTls.get(), p.api},
                             {"api_alt", Kind::kApi, mainTls.get(), p.apiAlt},
                             {"api_http", Kind::kApi, nullptr, p.apiHttp},
                             {"api_badname", Kind::kApi, badTls.get(), p.apiBadname},
                             {"control", Kind::kControl, nullptr, p.control},
                             {"echo", Kind::kEcho, nullptr, p.echo}};
  std::list<Listener> listeners;
  json::object ready;
  auto loopback = asio::ip::make_address_v4("127.0.0.1");
  for (auto& s : planned) {
    tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    tcp::endpoint ep(loopback, static_cast<unsigned short>(s.port));
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "marrowick-local: cannot listen on 127.0.0.1:%d (%s): %s\n", s.port,
                   s.name, ec.message().c_str());
      return 1;
    }
    auto& l = listeners.emplace_back(Listener{s.name, s.kind, s.tls, std::move(acceptor)});
    std::string hostPort = "127.0.0.1:" + std::to_string(l.acceptor.local_endpoint().port());
    const char* scheme = s.kind == Kind::kEcho ? "" : s.tls ? "https://" : "http://";
    ready[s.name] = scheme + hostPort;
  }
  ready["relay"] = "wss://" + std::string(ready["api"].as_string()).substr(8) + "/relay";
  ready["relay_ws"] = "ws://" + std::string(ready["api_http"].as_string()).substr(7) + "/relay";
  service.settings().relayWss = ready["relay"].as_string();
  service.settings().relayWs = ready["relay_ws"].as_string();

  for (auto& l : listeners) asio::co_spawn(ioc, acceptLoop(l, service), reportCrash);

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) { ioc.stop(); });
  if (options.exitOnEof) {
    // A blocking reader, so that standard input stays as the parent made it; end of input
    // stops the service the same way a signal does.
    std::thread([] {
      char b[512];
      for (;;) {
        ssize_t n = ::read(0, b, sizeof b);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  onReady(std::move(ready));
  ioc.run();
  return 0;
}

}  // namespace mwl
