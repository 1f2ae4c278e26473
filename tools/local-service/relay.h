// The relay's side of an opened WebSocket: scripted misbehaviour (relay_script.h), then (or
// instead) the copy between the client (relay_reader.h) and a TCP connection made from this
// machine, the "device side" (relay_copy.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <string>

#include "records.h"
#include "streams.h"

namespace mwl {

// Serves one WebSocket after its 101 answer went out. `leftover`: bytes read past the handshake
// request. `options`: the rule's "websocket" member (null: plain relaying). Returns when the
// connection is over; the caller closes the stream.
template <class Stream>
boost::asio::awaitable<void> runWebSocket(Stream& stream, std::string leftover,
                                          std::shared_ptr<WsRecord> record,
                                          const boost::json::object* options);

extern template boost::asio::awaitable<void> runWebSocket<TcpSocket>(TcpSocket&, std::string,
                                                                     std::shared_ptr<WsRecord>,
                                                                     const boost::json::object*);
extern template boost::asio::awaitable<void> runWebSocket<TlsSocket>(TlsSocket&, std::string,
                                                                     std::shared_ptr<WsRecord>,
                                                                     const boost::json::object*);

}  // namespace mwl
