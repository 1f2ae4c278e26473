// Opening a tunnel to a port on or behind a device: a ticket from the API, then the relay's
// WebSocket.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cmd/mw/config.h"
#include "cmd/mw/devices.h"
#include "core/context.h"
#include "core/error.h"
#include "ws/tunnel.h"

namespace mw {

// Opens a tunnel to `host`:`port` as seen from `device`: a ticket from the API, then the
// relay's WebSocket. `ctx` bounds only the WebSocket handshake; the tunnel outlives it.
boost::asio::awaitable<Result<std::unique_ptr<ws::Tunnel>>> dial(Context ctx, Config config,
                                                                 std::string host, int port,
                                                                 Device device);

}  // namespace mw
