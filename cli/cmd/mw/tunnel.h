// Tunnels to a port on or behind a device: opening one, and the port-target syntax.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cmd/mw/config.h"
#include "cmd/mw/devices.h"
#include "core/error.h"
#include "ws/websocket.h"

namespace mw {

// What a PORT, LOCAL:PORT or LOCAL:HOST:PORT argument names.
struct Target {
  int LocalPort = 0;
  std::string Host;
  int RemotePort = 0;
};

// Reads PORT, LOCAL:PORT or LOCAL:HOST:PORT; the host defaults to "127.0.0.1" (the device).
Result<Target> parseTarget(std::string_view arg);

// Opens a tunnel to `host`:`port` as seen from `device`: a ticket from the API, then the
// relay's WebSocket. `ctx` bounds only the WebSocket handshake; the tunnel outlives it.
boost::asio::awaitable<Result<std::unique_ptr<ws::Tunnel>>> dial(Context ctx, Config config,
                                                                 std::string host, int port,
                                                                 Device device);

}  // namespace mw
