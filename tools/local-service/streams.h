// The two kinds of connection a client makes to the service, plain TCP and TLS over it, and
// how the service awaits operations on them.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tls/tls_stream.h"

namespace mwl {

using TcpSocket = boost::asio::ip::tcp::socket;
// TLS that reads every record that has arrived in one step and sends a write's records in one call.
using TlsSocket = mw::tls::TlsStream<TcpSocket>;

// Awaited operations give (error, result) tuples instead of throwing: a peer that goes away
// is an everyday event here, not an exception.
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace mwl
