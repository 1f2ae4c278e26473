// The organisation's devices: the list the API serves, as given (by the command line or the
// control API), in order.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace mwl {

namespace json = boost::json;

class Devices {
 public:
  // Replaces the devices: an array of objects, or an object with a "devices" array; each
  // device must have a string "id". Returns why `doc` is not one of those (and then keeps the
  // devices it had).
  std::optional<std::string> set(const json::value& doc);

  const json::array& list() const { return devices_; }
  bool contains(std::string_view id) const;

 private:
  json::array devices_;
};

}  // namespace mwl
