// The check of a relay's answer to the WebSocket opening handshake: the input's lines are the
// status, the reason and the headers that matter (an empty line for one that is missing).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "ws/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (lines.size() < 7) {
    auto nl = in.find('\n');
    lines.push_back(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  lines.resize(7);
  auto optional = [](std::string_view s) -> std::optional<std::string> {
    if (s.empty()) return std::nullopt;
    return std::string(s);
  };
  mw::ws::UpgradeAnswer a;
  a.status = lines[0].empty() ? 0 : static_cast<unsigned char>(lines[0][0]) + 100 - 32;
  a.reason = lines[1];
  a.connection = lines[2];
  a.upgrade = lines[3];
  a.accept = optional(lines[4]);
  a.protocol = optional(lines[5]);
  a.extensions = optional(lines[6]);
  constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
  if (!mw::ws::checkUpgrade(a, kKey)) {
    // Accepted: it can only be a 101 whose accept value is the key's.
    FUZZ_CHECK(a.status == 101);
    FUZZ_CHECK(a.accept == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  }
  return 0;
}
