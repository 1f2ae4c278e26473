// The port-target syntax that proxy and forward take.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace mw {

// What a PORT, LOCAL:PORT or LOCAL:HOST:PORT argument names.
struct Target {
  int LocalPort = 0;
  std::string Host;
  int RemotePort = 0;
};

// Reads PORT, LOCAL:PORT or LOCAL:HOST:PORT; the host defaults to "127.0.0.1" (the device).
Result<Target> parseTarget(std::string_view arg);

}  // namespace mw
