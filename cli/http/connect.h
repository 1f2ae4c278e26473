// Connecting to a URL's origin: TCP, through the environment's proxy when there is one, then
// TLS for https and wss (tls/client.h: the server's chain and host name checked against the
// system's roots, sessions resumed per host name and port).
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "http/proxy_env.h"
#include "http/stream.h"
#include "http/url.h"

namespace mw::http {

// The limit of connecting, inside a request's overall deadline; TLS's is tls::kTlsTimeout.
inline constexpr std::chrono::seconds kConnectTimeout{30};

// What connecting does when the process or the system has no descriptor to spare: close the
// idle connections of the process and try again, once (for a connection that a request or a
// tunnel needs), or fail (for one opened ahead, which must not take the place of one kept).
enum class WhenShort { kCloseIdle, kFail };

// A connected, verified stream to `url`'s origin, made on the calling thread's loop, through
// `proxy` (the environment's, proxyFor; none for a direct connection): either as a CONNECT
// tunnel (`tunnel`) or, for plain http, as a connection to the proxy itself that takes
// absolute-form requests. Connecting is bounded by kConnectTimeout, the TLS handshake by
// tls::kTlsTimeout, both by `deadline`. The error is a bare cause ("connect 127.0.0.1:9: connection
// refused").
boost::asio::awaitable<Result<Stream>> connectVia(const Url& url, const std::optional<Proxy>& proxy,
                                                  bool tunnel, Clock::time_point deadline,
                                                  WhenShort whenShort = WhenShort::kCloseIdle);

// For tests that play a server from memory: every new connection is `opener`'s stream for the
// URL instead of one over the network (an empty function restores the network). Idle
// connections kept for reuse are closed either way, since they came from elsewhere.
void openConnectionsWith(std::function<Result<Stream>(const Url&)> opener);

}  // namespace mw::http
