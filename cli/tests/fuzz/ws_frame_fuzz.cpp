// libFuzzer target for the WebSocket frame parser: the input is read as the byte stream a
// server sends, frame after frame, with the checks and state a client keeps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ws/frame.h"

using namespace mw::ws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  bool inMessage = false;
  while (!in.empty()) {
    HeaderParse hp = parseHeader(in);
    if (hp.status == HeaderParse::kNeedMore) {
      if (hp.size <= in.size() || hp.size > kMaxHeaderSize) std::abort();
      break;
    }
    if (hp.status == HeaderParse::kBad) break;
    if (hp.size > in.size() || hp.size > kMaxHeaderSize) std::abort();
    const FrameHeader& h = hp.header;
    if (!checkFrame(h, inMessage).empty()) break;
    in = in.subspan(hp.size);
    const std::size_t len = h.length < in.size() ? static_cast<std::size_t>(h.length) : in.size();
    auto payload = in.first(len);
    if (h.opcode & 0x8) {
      if (len > kMaxControlPayload) std::abort();
      if (h.opcode == kClose) {
        CloseBody c = parseClose(payload);
        if (c.violation.empty() && c.code && !closeCodeAllowed(*c.code)) std::abort();
        if (c.violation.empty()) {
          std::uint8_t out[kMaxControlPayload];
          std::size_t n = buildClose(c.code.value_or(1000), c.reason,
                                     std::span<std::uint8_t, kMaxControlPayload>(out, sizeof out));
          if (c.code && (n != len || std::memcmp(out, payload.data(), n) != 0)) std::abort();
        }
      }
    } else {
      inMessage = !h.fin;
      // Masking twice gives the payload back, whatever the offset.
      std::vector<std::uint8_t> copy(payload.begin(), payload.end());
      const MaskKey key{payload.empty() ? std::uint8_t{1} : payload[0], 2, 3, 4};
      applyMask(copy, key, len);
      applyMask(copy, key, len);
      if (!std::equal(copy.begin(), copy.end(), payload.begin())) std::abort();
    }
    in = in.subspan(len);
  }
  return 0;
}
