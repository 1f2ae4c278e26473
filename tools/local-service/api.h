// The public API (GET /v1/me, GET /v1/devices, POST /v1/devices/{ID}/tcp): its own answers,
// once rules have had their say, and how its paths are read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer.h"
#include "service.h"

namespace mwl {

// The API's answer to a request. `relayUrl` replaces the relay URL that a tcp call hands out
// ("ws", "wss" or a URL) when not empty.
Answer api(Service& service, std::string_view method, std::string_view path,
           std::string_view authorization, std::string_view body, std::string_view relayUrl);

// A request path's segments, percent-decoded, as servers route on them ("/v1/devices/a%2Fb/tcp"
// is v1, devices, a/b, tcp); nullopt when the path is not a valid one.
std::optional<std::vector<std::string>> pathSegments(std::string_view path);
// The device ID of a tcp call's path segments (v1, devices, ID, tcp); nullopt for any other.
std::optional<std::string> tcpCallDevice(const std::vector<std::string>& segments);

}  // namespace mwl
