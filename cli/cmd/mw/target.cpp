#include "cmd/mw/target.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/text.h"

namespace mw {

namespace {

// A port field: an optional sign, then decimal digits, valued 1 to 65535.
std::optional<int> parsePort(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + (c - '0'), 100000L);
  }
  if (negative) value = -value;
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

Result<Target> parseTarget(std::string_view arg) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    auto colon = arg.find(':', start);
    fields.push_back(arg.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  const Error invalid(quote(arg) + ": use PORT, LOCAL:PORT or LOCAL:HOST:PORT");
  if (fields.size() > 3) return invalid;
  auto local = parsePort(fields.front());
  if (!local) return invalid;
  auto remote = parsePort(fields.back());
  if (!remote) return invalid;
  return Target{*local, fields.size() == 3 ? std::string(fields[1]) : "127.0.0.1", *remote};
}

}  // namespace mw
