// One HTTP connection on an API or control listener: requests read in turn; on an API
// listener each is recorded, matched against the rules and answered by the rule, the relay's
// handshake or the API; on the control listener, by the control API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "service.h"
#include "streams.h"

namespace mwl {

// Serves requests until the connection ends or an answer ends it, then closes the stream.
// `listener`: the ready-line key of the listener it came on; `controlApi`: whether that is the
// control listener.
template <class Stream>
boost::asio::awaitable<void> serveHttp(Stream& stream, std::string_view listener, bool controlApi,
                                       Service& service);

extern template boost::asio::awaitable<void> serveHttp<TcpSocket>(TcpSocket&, std::string_view,
                                                                  bool, Service&);
extern template boost::asio::awaitable<void> serveHttp<TlsSocket>(TlsSocket&, std::string_view,
                                                                  bool, Service&);

}  // namespace mwl
