#include "cmd/mw/tunnel.h"

#include "cmd/mw/service.h"

namespace mw {

Result<Target> parseTarget(std::string_view) { return Error("tunnels: not built yet"); }
Error proxy(const std::vector<std::string>&) {
  if (auto config = loadConfig(); !config) return config.error();
  return Error("proxy: not built yet");
}
Error forward(const std::vector<std::string>&) {
  if (auto config = loadConfig(); !config) return config.error();
  return Error("forward: not built yet");
}

}  // namespace mw
