// The organisation's devices: the table, and turning a user's device argument into one device.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mw/config.h"
#include "core/error.h"
#include "core/json.h"

namespace mw {

struct Device {
  std::string ID;
  std::string Name;
  std::string Status;
  std::vector<std::string> Tags;
  std::optional<std::string> LastIP;  // carried, never shown or used
};

inline void bindFields(json::Fields& f, Device& d) {
  f.add("id", d.ID);
  f.add("name", d.Name);
  f.add("status", d.Status);
  f.add("tags", d.Tags);
  f.add("last_ip", d.LastIP);
}

// Fetches the device list and resolves `query` in it.
Result<Device> findDevice(const Config& config, std::string_view query);

// The one device that `query` names in `devices`: an exact ID, a name without regard to case,
// or the beginning of an ID; an error for none or several.
Result<Device> resolve(const std::vector<Device>& devices, std::string_view query);

}  // namespace mw
