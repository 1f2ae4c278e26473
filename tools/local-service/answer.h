// An HTTP answer made by the service itself (the API's, the control API's): status and body.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mwl {

namespace json = boost::json;

// Headers as an answer sends them: in order, repeats allowed.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

inline Answer jsonAnswer(int status, const json::object& body) {
  return {status, json::serialize(body)};
}

// {"error": message}
inline Answer errorAnswer(int status, std::string_view message) {
  return jsonAnswer(status, {{"error", message}});
}

}  // namespace mwl
