#include "api.h"

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "secrets.h"

namespace mwl {

Answer api(Service& service, std::string_view method, std::string_view path,
           std::string_view authorization, std::string_view body, std::string_view relayUrl) {
  const Settings& settings = service.settings;
  auto segments = pathSegments(path);
  if (!segments) return errorAnswer(400, "bad request target");
  if (segments->size() < 2 || segments->front() != "v1") return errorAnswer(404, "not found");
  if (!bearerMatches(authorization, settings.tokens)) return errorAnswer(401, "invalid API token");

  auto allow = [&](std::string_view m) { return method == m; };
  auto route = [&](std::initializer_list<std::string_view> want) {
    return std::equal(segments->begin(), segments->end(), want.begin(), want.end());
  };
  if (route({"v1", "me"})) {
    if (!allow("GET")) return errorAnswer(405, "method not allowed");
    return jsonAnswer(200,
                      {{"user", {{"email", settings.email}}}, {"org", {{"name", settings.org}}}});
  }
  if (route({"v1", "devices"})) {
    if (!allow("GET")) return errorAnswer(405, "method not allowed");
    return jsonAnswer(200, {{"devices", service.devices.list()}});
  }
  auto id = tcpCallDevice(*segments);
  if (!id) return errorAnswer(404, "not found");
  if (!allow("POST")) return errorAnswer(405, "method not allowed");
  if (!service.devices.contains(*id)) return errorAnswer(404, "device not found");

  boost::system::error_code ec;
  json::value req = json::parse(body, ec);
  const json::object* o = ec ? nullptr : req.if_object();
  const json::value* host = o ? o->if_contains("host") : nullptr;
  const json::value* port = o ? o->if_contains("port") : nullptr;
  bool valid = host && host->is_string() && !host->as_string().empty() && port &&
               (port->is_int64() || port->is_uint64()) && port->to_number<std::int64_t>() >= 1 &&
               port->to_number<std::int64_t>() <= 65535;
  if (!valid) return errorAnswer(400, "body must be {\"host\": string, \"port\": integer 1-65535}");

  std::string url(relayUrl.empty() ? settings.relayScheme : relayUrl);
  if (url == "wss")
    url = settings.relayWss;
  else if (url == "ws")
    url = settings.relayWs;
  std::string ticket = service.tickets.issue(*id, std::string(host->as_string()),
                                             port->to_number<int>(), settings.ticketTtl);
  return jsonAnswer(200, {{"ticket", ticket}, {"url", url}});
}

std::optional<std::vector<std::string>> pathSegments(std::string_view path) {
  auto parsed = boost::urls::parse_origin_form(path);
  if (!parsed) return std::nullopt;
  auto segments = parsed->segments();  // decoded as they are read
  return std::vector<std::string>(segments.begin(), segments.end());
}

std::optional<std::string> tcpCallDevice(const std::vector<std::string>& segments) {
  if (segments.size() != 4 || segments[0] != "v1" || segments[1] != "devices" ||
      segments[2].empty() || segments[3] != "tcp")
    return std::nullopt;
  return segments[2];
}

}  // namespace mwl
