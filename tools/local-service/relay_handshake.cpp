/*
 * Decides whether a WebSocket upgrade is allowed, answers it and runs the connection.
 * relayHandshake() checks the upgrade headers, version, ticket and subprotocol in turn, and the
 * first failure is answered as plain text and recorded. Once all pass, the ticket is spent, a
 * relay record is opened with the ticket's device address, and the 101 head goes out as the rule
 * shapes it. runWebSocket() then takes over until the connection ends.
 */
#include "relay_handshake.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <string>
#include <utility>
#include <vector>

#include "relay.h"
#include "response.h"
#include "text.h"

namespace mwl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;

namespace {

// Shows the client that its key was read, as RFC 6455 defines it: the key with a fixed GUID
// appended, hashed with SHA-1 and written as base64.
std::string acceptKey(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  // The 20 digest bytes become 28 characters and a terminating NUL, which the returned count
  // leaves out.
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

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
  // This header has no default: it is sent only when the rule has the member.
  if (auto* ext = ws ? ws->if_contains("extensions") : nullptr)
    h += "Sec-WebSocket-Extensions: " + std::string(ext->as_string()) + "\r\n";
  // These are added to the headers above and replace none: a name already sent would appear twice.
  if (auto* extra = ws ? ws->if_contains("headers") : nullptr)
    for (auto& [name, value] : ruleHeaders(*extra)) h += name + ": " + value + "\r\n";
  return h + "\r\n";
}

}  // namespace

template <class Stream>
awaitable<void> relayHandshake(Stream& stream, beast::flat_buffer& buffer, const Request& req,
                               const json::object* ws, std::string_view listener, Service& service,
                               json::object& record, const json::array& headers) {
  auto refuse = [&](int status, std::string_view text, Headers extra = {}) -> awaitable<void> {
    Response r = fromAnswer({status, std::string(text) + "\n", "text/plain; charset=utf-8"}, true);
    r.headers = std::move(extra);
    record["status"] = status;
    co_await writeResponse(stream, r, false);
  };
  std::string_view key = sv(req[http::field::sec_websocket_key]);
  // A missing header reads as an empty string, so it fails the same tests as a wrong one.
  if (req.method() != http::verb::get || !hasToken(sv(req[http::field::upgrade]), "websocket") ||
      !hasToken(sv(req[http::field::connection]), "upgrade") || key.empty())
    co_return co_await refuse(400, "not a websocket upgrade");
  if (sv(req[http::field::sec_websocket_version]) != "13") {
    // (Built outside the co_await: g++ 12 cannot keep an initializer list across one.)
    Headers version;
    version.emplace_back("Sec-WebSocket-Version", "13");
    co_return co_await refuse(426, "unsupported websocket version", std::move(version));
  }

  std::string_view target = sv(req.target());
  const Ticket* ticket = nullptr;
  switch (service.tickets.find(target, &ticket)) {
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
  // Tested before use(), so a client that forgot the subprotocol can try again with the same
  // ticket.
  if (!hasToken(sv(req[http::field::sec_websocket_protocol]), "binary"))
    co_return co_await refuse(400, "subprotocol binary not offered");
  // Nothing suspends between find() and this call, so on one thread two connections cannot both
  // get through with the same ticket. A 101 that fails to go out still costs the ticket.
  service.tickets.use(target);
  auto rec = service.records.webSocket(record["seq"].as_int64(), listener, target, headers);
  // Copied before the next co_await, so `ticket` is not needed once other work may touch the
  // tickets.
  rec->device = ticket->device;
  rec->host = ticket->host;
  rec->port = ticket->port;

  std::string h = switchingHead(ws, key);
  // Set before the write: if that fails, the request still shows 101 and the relay record's
  // `error` holds the reason.
  record["status"] = 101;
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(h), kTuple); ec) {
    rec->error = "write: " + ec.message();
    rec->done = true;
    co_return;
  }
  // A client may send frames right behind its request; those already read into `buffer` are passed
  // on, or they would be lost.
  co_await runWebSocket(stream, beast::buffers_to_string(buffer.data()), rec, ws);
}
template awaitable<void> relayHandshake<TcpSocket>(TcpSocket&, beast::flat_buffer&, const Request&,
                                                   const json::object*, std::string_view, Service&,
                                                   json::object&, const json::array&);
template awaitable<void> relayHandshake<TlsSocket>(TlsSocket&, beast::flat_buffer&, const Request&,
                                                   const json::object*, std::string_view, Service&,
                                                   json::object&, const json::array&);

}  // namespace mwl
