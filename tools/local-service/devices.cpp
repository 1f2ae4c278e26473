#include "devices.h"

#include <boost/json/object.hpp>

#include <algorithm>

namespace mwl {

std::optional<std::string> Devices::set(const json::value& doc) {
  const json::value* list = &doc;
  if (doc.is_object()) {
    list = doc.as_object().if_contains("devices");
    if (!list) return "devices: expected an array or an object with a \"devices\" array";
  }
  if (!list->is_array()) return "devices: expected an array of device objects";
  for (auto& d : list->as_array()) {
    if (!d.is_object() || !d.as_object().contains("id") || !d.as_object().at("id").is_string())
      return "devices: each device must be an object with a string \"id\"";
  }
  devices_ = list->as_array();
  return {};
}

bool Devices::contains(std::string_view id) const {
  return std::any_of(devices_.begin(), devices_.end(),
                     [&](auto& d) { return d.as_object().at("id").as_string() == id; });
}

}  // namespace mwl
