// Text and bytes as the service reads and writes them: UTF-8, hexadecimal, HOST:PORT, header
// token lists, names compared without case. No I/O here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace mwl {

bool isUtf8(std::string_view s);
std::string toHex(std::span<const std::uint8_t> bytes);
// nullopt when `hex` is not an even number of hexadecimal digits.
std::optional<std::string> fromHex(std::string_view hex);

bool equalsIgnoreCase(std::string_view a, std::string_view b);
// True when the comma-separated header value lists `token` (case ignored).
bool hasToken(std::string_view value, std::string_view token);

// "HOST:PORT" with a port in 1..65535; nullopt for anything else.
std::optional<std::pair<std::string, int>> splitHostPort(std::string_view hostPort);

}  // namespace mwl
