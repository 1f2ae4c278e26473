// Tunnels to a port on or behind a device: opening one, the port-target syntax, and the two
// commands that carry bytes through them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace mw {

// What a PORT, LOCAL:PORT or LOCAL:HOST:PORT argument names.
struct Target {
  int LocalPort = 0;
  std::string Host;
  int RemotePort = 0;
};

Result<Target> parseTarget(std::string_view arg);

// The proxy command: joins standard input and output to a port on a device.
Error proxy(const std::vector<std::string>& args);

// The forward command: carries connections to a local port through tunnels.
Error forward(const std::vector<std::string>& args);

}  // namespace mw
