// The client's opening handshake of RFC 6455 over the HTTP client's transport, redirects
// followed by the HTTP client's rule.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/error.h"
#include "ws/tunnel.h"

namespace mw::ws {

// Outcome of opening a WebSocket.
struct Opened {
  std::unique_ptr<Tunnel> tunnel;  // set on success
  Error error;                     // set on failure
  // On a failure after an answer arrived: the first bytes (at most 1024) of its body.
  std::optional<std::string> answerBody;
  // On a failure: the request went on a kept-alive connection that ended before any answer. The
  // server may have read it, and used up what the URL carried (a ticket), or not.
  bool unanswered = false;
};

// Opens a client WebSocket to `url` (ws, wss, http or https) offering the subprotocol "binary",
// through the HTTP client's transport, with `ctx` bounding the whole handshake. With `reuse`,
// the request goes on an idle kept-alive connection to the same origin when there is one
// (http::takeConnection).
boost::asio::awaitable<Opened> open(std::string url, Context ctx, bool reuse = true);

// The fields of a handshake answer that the client checks; a repeated header's values are
// joined with ", ".
struct UpgradeAnswer {
  int status = 0;
  std::string reason;
  std::string connection;
  std::string upgrade;
  std::optional<std::string> accept;
  std::optional<std::string> protocol;
  std::optional<std::string> extensions;
};

// A fresh Sec-WebSocket-Key: 16 random bytes from a secure source, in Base64.
std::string makeKey();
// The Sec-WebSocket-Accept a server derives from `key` (RFC 6455 section 4.2.2).
std::string acceptFor(std::string_view key);
// Checks a handshake answer in order: status 101, Connection, Upgrade, Sec-WebSocket-Accept,
// subprotocol (none or "binary" in any case), no extension. The error names the failed check.
Error checkUpgrade(const UpgradeAnswer& answer, std::string_view key);

}  // namespace mw::ws
