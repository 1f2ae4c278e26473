// The relay's WebSocket handshake: checks the upgrade request and its ticket, refuses it or
// answers 101 (as a rule's "websocket" member may bend it), then hands the connection to the
// relay (relay.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string_view>

#include "request.h"
#include "service.h"
#include "streams.h"

namespace mwl {

// Serves a request for the relay until the connection is over. `buffer`: what was read with
// the request (bytes past it are the client's first frames). `ws`: the rule's "websocket"
// member, or null. `record`: the request's record, whose "status" is filled in; `headers`
// the request's headers, as recorded.
template <class Stream>
boost::asio::awaitable<void> relayHandshake(Stream& stream, boost::beast::flat_buffer& buffer,
                                            const Request& req, const json::object* ws,
                                            std::string_view listener, Service& service,
                                            json::object& record, const json::array& headers);

extern template boost::asio::awaitable<void> relayHandshake<TcpSocket>(
    TcpSocket&, boost::beast::flat_buffer&, const Request&, const json::object*, std::string_view,
    Service&, json::object&, const json::array&);
extern template boost::asio::awaitable<void> relayHandshake<TlsSocket>(
    TlsSocket&, boost::beast::flat_buffer&, const Request&, const json::object*, std::string_view,
    Service&, json::object&, const json::array&);

}  // namespace mwl
