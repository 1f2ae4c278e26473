#include "cmd/mw/devices.h"

namespace mw {

Error listDevices() {
  if (auto config = loadConfig(); !config) return config.error();
  return Error("devices: not built yet");
}
Result<Device> findDevice(const Config&, std::string_view) { return Error("devices: not built yet"); }
Result<Device> resolve(const std::vector<Device>&, std::string_view) {
  return Error("devices: not built yet");
}

}  // namespace mw
