// The service's secrets: tickets and the control key are made from OpenSSL's randomness, and
// credentials are compared in constant time, so that timing says nothing about them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mwl {

// `bytes` random bytes as hexadecimal digits.
std::string randomHex(std::size_t bytes);

// True when `authorization` is "Bearer <one of keys>" (scheme case ignored).
bool bearerMatches(std::string_view authorization, const std::vector<std::string>& keys);

}  // namespace mwl
