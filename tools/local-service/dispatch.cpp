#include "dispatch.h"

#include <openssl/ssl.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/read.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include "api.h"
#include "control.h"
#include "relay_handshake.h"
#include "response.h"

namespace mwl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;

namespace {

// What a rule says the connection does after its answer: wait at most `idleClose` for the next
// request, or take none: close as the next one arrives, unread, at once (`resetNext`) or with a
// FIN first (`finNext`).
struct Afterwards {
  std::optional<std::chrono::milliseconds> idleClose;
  bool resetNext = false;
  bool finNext = false;
};

// Answers one request; returns whether the connection can carry another, and sets what it does
// until the next one when a rule says.
template <class Stream>
awaitable<bool> apiRequest(Stream& stream, beast::flat_buffer& buffer, const Request& req,
                           std::string_view listener, Service& service, Afterwards& after) {
  json::array headers;
  for (auto& f : req) headers.push_back(json::array{sv(f.name_string()), sv(f.value())});
  std::string_view method = sv(req.method_string()), target = sv(req.target());
  auto record = service.records.request(listener, method, target, headers, req.body());
  boost::system::error_code peerError;
  const auto peer = stream.lowest_layer().remote_endpoint(peerError);
  (*record)["peer_port"] = peerError ? 0 : peer.port();
  if constexpr (std::is_same_v<Stream, TlsSocket>) {
    (*record)["tls_resumed"] = SSL_session_reused(stream.native_handle()) == 1;
  }
  std::string_view path = target.substr(0, target.find('?'));

  // The device a rule may name: the tcp call's, or the relay ticket's.
  std::string device;
  const Ticket* ticket = nullptr;
  if (path == "/relay") {
    (void)service.tickets.find(target, &ticket);
    if (ticket) device = ticket->device;
  } else if (auto segments = pathSegments(path)) {
    device = tcpCallDevice(*segments).value_or("");
  }
  auto rule = service.rules.take({listener, method, path, device});
  const json::object* doc = rule ? &rule->doc : nullptr;
  if (rule) (*record)["rule"] = rule->id;
  auto opt = [&](std::string_view k) { return doc ? doc->if_contains(k) : nullptr; };
  if (auto* idle = opt("idle_close_ms"))
    after.idleClose = std::chrono::milliseconds(idle->as_int64());
  if (auto* reset = opt("reset_next")) after.resetNext = reset->as_bool();
  if (auto* fin = opt("fin_next")) after.finNext = fin->as_bool();

  if (auto* delay = opt("delay_ms")) {
    asio::steady_timer t(co_await asio::this_coro::executor,
                         std::chrono::milliseconds(delay->as_int64()));
    co_await t.async_wait(kTuple);
  }
  if (auto* hangUp = opt("hang_up"); hangUp && hangUp->as_bool()) {
    if (ticket) service.tickets.use(target);  // a relay that fell over after taking the ticket
    (*record)["status"] = 0;
    co_return false;  // the request was read whole; no answer, and the connection ends
  }
  auto* status = opt("status");
  if ((status && status->as_int64() != 101) || opt("redirect")) {
    Response r = ruleResponse(*doc, target);
    (*record)["status"] = r.status;
    co_return co_await writeResponse(stream, r, req.keep_alive());
  }
  if (path == "/relay") {
    auto* ws = opt("websocket");
    co_await relayHandshake(stream, buffer, req, ws ? &ws->as_object() : nullptr, listener, service,
                            *record, headers);
    co_return false;
  }
  auto* relayUrl = opt("relay_url");
  Answer a = api(service, method, path, sv(req[http::field::authorization]), req.body(),
                 relayUrl ? std::string_view(relayUrl->as_string()) : "");
  (*record)["status"] = a.status;
  Response r = fromAnswer(a);
  if (auto* extra = opt("headers")) r.headers = ruleHeaders(*extra);
  co_return co_await writeResponse(stream, r, req.keep_alive());
}

}  // namespace

template <class Stream>
awaitable<void> serveHttp(Stream& stream, std::string_view listener, bool controlApi,
                          Service& service) {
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
      auto [waited] = co_await stream.lowest_layer().async_wait(TcpSocket::wait_read, kTuple);
      stream.lowest_layer().close(waited);  // no shutdown first: its FIN would come before
      co_return;
    }
    // The same, as a server does that shuts its side down first: the client sees the FIN, then
    // the reset for what it sent and nobody read.
    if (after.finNext && buffer.size() == 0) {
      auto& socket = stream.lowest_layer();
      auto [waited] = co_await socket.async_wait(TcpSocket::wait_read, kTuple);
      socket.shutdown(TcpSocket::shutdown_send, waited);
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      socket.close(waited);
      co_return;
    }
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    ++*reads;
    idle.cancel();
    if (ec) break;
    auto& req = parser.get();
    bool keep;
    if (controlApi) {
      Answer a = control(service, sv(req.method_string()), sv(req.target()),
                         sv(req[http::field::authorization]), req.body());
      keep = co_await writeResponse(stream, fromAnswer(a), req.keep_alive());
    } else {
      keep = co_await apiRequest(stream, buffer, req, listener, service, after);
    }
    if (!keep) break;
  }
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(TcpSocket::shutdown_both, ignored);
  stream.lowest_layer().close(ignored);
}

template awaitable<void> serveHttp<TcpSocket>(TcpSocket&, std::string_view, bool, Service&);
template awaitable<void> serveHttp<TlsSocket>(TlsSocket&, std::string_view, bool, Service&);

}  // namespace mwl
