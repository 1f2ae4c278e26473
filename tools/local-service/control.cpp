#include "control.h"

#include <boost/json/parse.hpp>

#include <optional>

#include "secrets.h"

namespace mwl {

Answer control(Service& service, std::string_view method, std::string_view target,
               std::string_view authorization, std::string_view body) {
  if (!bearerMatches(authorization, {service.settings.controlKey}))
    return errorAnswer(401, "control key required");
  std::string_view path = target.substr(0, target.find('?'));
  auto parsed = [&](json::value& out) -> std::optional<Answer> {
    boost::system::error_code ec;
    out = json::parse(body, ec);
    if (ec) return errorAnswer(400, "body is not JSON: " + ec.message());
    return std::nullopt;
  };
  json::value doc;
  if (path == "/rules" && method == "POST") {
    if (auto bad = parsed(doc)) return *bad;
    auto ids = service.rules.add(doc);
    if (!ids) return errorAnswer(400, ids.error());
    return jsonAnswer(200, {{"ids", *ids}});
  }
  if (path == "/rules" && method == "DELETE") {
    service.rules.clear();
    return jsonAnswer(200, {});
  }
  if (path == "/log" && method == "GET") return jsonAnswer(200, service.records.toJson());
  if (path == "/log" && method == "DELETE") {
    service.records.clear();
    return jsonAnswer(200, {});
  }
  if (path == "/reset" && method == "POST") {
    service.rules.clear();
    service.records.clear();
    return jsonAnswer(200, {});
  }
  if (path == "/devices" && method == "PUT") {
    if (auto bad = parsed(doc)) return *bad;
    if (auto why = service.devices.set(doc)) return errorAnswer(400, *why);
    return jsonAnswer(200, {});
  }
  return errorAnswer(404, "not found");
}

}  // namespace mwl
