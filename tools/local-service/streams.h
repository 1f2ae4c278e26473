// The two kinds of connection a client makes to the service: plain TCP and TLS over it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "tls/tls_stream.h"

namespace mwl {

using TcpSocket = boost::asio::ip::tcp::socket;
// TLS that reads every record that has arrived in one step and sends a write's records in one call.
using TlsSocket = mw::tls::TlsStream<TcpSocket>;

}  // namespace mwl
