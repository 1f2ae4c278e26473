// What people type: the port-target syntax, and a device argument resolved in a device list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mw/devices.h"
#include "cmd/mw/target.h"
#include "fuzz.h"

// Gives the same raw bytes to both functions in turn; an input that either one turns down passes,
// as only accepted results are checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view arg(reinterpret_cast<const char*>(data), size);
  if (auto t = mw::parseTarget(arg)) {
    FUZZ_CHECK(t->RemotePort >= 1 && t->RemotePort <= 65535);
    // Unlike the remote port, the local one may be 0.
    FUZZ_CHECK(t->LocalPort >= 0 && t->LocalPort <= 65535);
  }
  // Built on the first input and reused; dev-1a2b appears in both the first and last entries, in
  // different fields.
  static const std::vector<mw::Device> devices = {
      {"dev-1a2b", "build-01", "online", {"ci"}, std::nullopt},
      {"dev-1a2c", "Build-02", "offline", {}, std::nullopt},
      {"d\xc3\xa9v-3", "\xc3\x89t\xc3\xa9", "online", {}, std::nullopt},
      {"x", "dev-1a2b", "online", {}, std::nullopt},
  };
  if (auto d = mw::resolve(devices, arg)) {
    bool listed = false;
    for (const auto& each : devices) listed = listed || each.ID == d->ID;
    FUZZ_CHECK(listed);
  }
  return 0;
}
