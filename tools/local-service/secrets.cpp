#include "secrets.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>

#include "text.h"

namespace mwl {

std::string randomHex(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  // Tickets and the control key rest on this; without randomness there is nothing safe to do.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) std::abort();
  return toHex(buf);
}

bool bearerMatches(std::string_view authorization, const std::vector<std::string>& keys) {
  constexpr std::string_view scheme = "bearer ";
  if (authorization.size() <= scheme.size() ||
      !equalsIgnoreCase(authorization.substr(0, scheme.size()), scheme))
    return false;
  std::string_view given = authorization.substr(scheme.size());
  bool found = false;
  // Compare with every key in constant time, so timing says nothing about the keys.
  for (auto& k : keys)
    found |= k.size() == given.size() && CRYPTO_memcmp(k.data(), given.data(), k.size()) == 0;
  return found;
}

}  // namespace mwl
