// The client's side of TLS for every connection of the process: one context (the system's
// roots, TLS 1.2 at least, no renegotiation), sessions resumed per server, and the handshake
// that checks the server's chain and name.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.h"
#include "tls/tls_stream.h"

namespace mw::tls {

using Clock = std::chrono::steady_clock;

// The limit of a TLS handshake, inside a request's overall deadline.
inline constexpr std::chrono::seconds kTlsTimeout{10};

// A TLS client stream over `below` (a TCP socket, or a TLS stream to a proxy) with its handshake
// done: SNI for names, the chain and the name (or IP address) `host` verified against the
// system's roots, and a session resumed from an earlier connection to `authority` (host:port as
// written, which also names the server in messages) when there is one. Bounded by kTlsTimeout
// and `deadline`. The error is a bare cause ("TLS handshake with h:443: timed out").
template <class Next>
boost::asio::awaitable<Result<TlsStream<Next>>> overTls(Next below, const std::string& host,
                                                        const std::string& authority,
                                                        Clock::time_point deadline);

extern template boost::asio::awaitable<Result<TlsStream<boost::asio::ip::tcp::socket>>> overTls(
    boost::asio::ip::tcp::socket, const std::string&, const std::string&, Clock::time_point);
extern template boost::asio::awaitable<Result<TlsStream<TlsStream<boost::asio::ip::tcp::socket>>>>
overTls(TlsStream<boost::asio::ip::tcp::socket>, const std::string&, const std::string&,
        Clock::time_point);

// A failure's cause as the messages show it: "connection closed by the server" for an end of
// the stream (with or without TLS's close_notify), else the library's words.
std::string describe(const boost::system::error_code& ec);

}  // namespace mw::tls
