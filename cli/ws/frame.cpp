/*
 * Turns buffered bytes into frame headers and back, keeping no state between calls. A reader
 * repeats parseHeader with more bytes until it stops asking, then hands the header to checkFrame,
 * because parsing alone lets unknown opcodes and masked frames through. A sender passes the same
 * key to buildHeader and copyMasked, as the peer unmasks with the key in the header. Close
 * payloads have their own pair, parseClose and buildClose.
 */
#include "ws/frame.h"

#include <algorithm>
#include <cstring>

namespace mw::ws {

HeaderParse parseHeader(std::span<const std::uint8_t> in) {
  HeaderParse r;
  // The second byte decides how long the header is, so the size asked for grows in two steps: 2
  // first, then the full size below.
  if (in.size() < 2) {
    r.size = 2;
    return r;
  }
  const std::uint8_t b0 = in[0], b1 = in[1];
  const bool masked = b1 & 0x80;
  const std::uint8_t len7 = b1 & 0x7f;
  const std::size_t lengthBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  // For example, a second byte of 0xFE means masked with len7 126, so the header takes 2 + 2 + 4 =
  // 8 bytes.
  const std::size_t size = 2 + lengthBytes + (masked ? 4 : 0);
  if (in.size() < size) {
    r.size = size;
    return r;
  }
  FrameHeader& h = r.header;
  h.fin = b0 & 0x80;
  h.rsv = (b0 >> 4) & 0x7;
  h.opcode = b0 & 0x0f;
  h.masked = masked;
  h.length = len7;
  if (lengthBytes) {
    h.length = 0;
    // Big-endian: the bytes 0x01 0x00 give 256.
    for (std::size_t i = 0; i < lengthBytes; ++i) h.length = (h.length << 8) | in[2 + i];
    if (h.length >> 63) {
      r.status = HeaderParse::kBad;
      r.violation = "frame length out of range";
      return r;
    }
  }
  if (masked) std::memcpy(h.mask.data(), in.data() + 2 + lengthBytes, 4);
  r.status = HeaderParse::kOk;
  r.size = size;
  return r;
}

std::string_view checkFrame(const FrameHeader& h, bool inMessage) {
  if (h.rsv) return "reserved bit set";
  switch (h.opcode) {
    case kContinuation:
    case kText:
    case kBinary:
    case kClose:
    case kPing:
    case kPong:
      break;
    default:
      return "unknown opcode";
  }
  // Bit 3 marks the control opcodes, 0x8 to 0xA here. The size check also guarantees that the
  // payload fits a buffer of kMaxControlPayload bytes.
  if (h.opcode & 0x8) {
    if (h.length > kMaxControlPayload) return "control frame too long";
    if (!h.fin) return "fragmented control frame";
  }
  // A client must refuse masked frames from a server (RFC 6455 section 5.1).
  if (h.masked) return "masked frame from server";
  // Control frames may come between the fragments of a message, so inMessage matters to data
  // opcodes only.
  if (h.opcode == kContinuation && !inMessage) return "continuation frame without a message";
  if ((h.opcode == kText || h.opcode == kBinary) && inMessage)
    return "new message before the previous one ended";
  return {};
}

std::size_t buildHeader(std::uint8_t opcode, std::uint64_t length, const MaskKey& mask,
                        std::span<std::uint8_t, kMaxHeaderSize> out) {
  out[0] = 0x80 | (opcode & 0x0f);
  std::size_t n;
  // The shortest form that holds the length is used: 125 fits in the second byte, 300 becomes 126
  // then 0x01 0x2C, and 65536 needs the eight-byte form.
  if (length < 126) {
    out[1] = 0x80 | static_cast<std::uint8_t>(length);
    n = 2;
  } else if (length <= 0xffff) {
    out[1] = 0x80 | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    n = 4;
  } else {
    out[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    n = 10;
  }
  std::memcpy(out.data() + n, mask.data(), 4);
  return n + 4;
}

namespace {

// The mask as a word, rotated so that its first byte applies to payload byte `offset`.
std::uint64_t maskWord(const MaskKey& mask, std::uint64_t offset) {
  // With offset 5 the bytes start at mask[1], then mask[2], mask[3], mask[0]. Copying them into
  // the word with memcpy keeps their memory order, so the XOR is right on any byte order.
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = mask[(offset + i) % 4];
  std::uint64_t w;
  std::memcpy(&w, bytes, 8);
  return w;
}

}  // namespace

void copyMasked(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const MaskKey& mask,
                std::uint64_t offset) {
  const std::uint64_t w = maskWord(mask, offset);
  const std::size_t n = in.size();
  std::size_t i = 0;
  // 32 bytes at a time, all read before any is written (`in` may be `out`), which the compiler
  // turns into vector instructions; then eight at a time. Both multiples of 4, so the key's
  // phase stays the same.
  for (; i + 32 <= n; i += 32) {
    std::uint64_t a, b, c, d;
    std::memcpy(&a, in.data() + i, 8);
    std::memcpy(&b, in.data() + i + 8, 8);
    std::memcpy(&c, in.data() + i + 16, 8);
    std::memcpy(&d, in.data() + i + 24, 8);
    a ^= w;
    b ^= w;
    c ^= w;
    d ^= w;
    std::memcpy(out.data() + i, &a, 8);
    std::memcpy(out.data() + i + 8, &b, 8);
    std::memcpy(out.data() + i + 16, &c, 8);
    std::memcpy(out.data() + i + 24, &d, 8);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, in.data() + i, 8);
    v ^= w;
    std::memcpy(out.data() + i, &v, 8);
  }
  // The last 0 to 7 bytes; 43 bytes go as one block of 32, one of 8 and 3 here. The index counts
  // from the payload's start, so a payload masked in pieces comes out as if masked at once.
  for (; i < n; ++i) out[i] = in[i] ^ mask[(offset + i) % 4];
}

void applyMask(std::span<std::uint8_t> data, const MaskKey& mask, std::uint64_t offset) {
  copyMasked(data, data, mask, offset);
}

bool closeCodeAllowed(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

CloseBody parseClose(std::span<const std::uint8_t> payload) {
  CloseBody c;
  if (payload.empty()) return c;
  if (payload.size() == 1) {
    c.violation = "close frame with a one-byte payload";
    return c;
  }
  // The code and reason are filled in even when the status is refused below, so callers must look
  // at violation first.
  c.code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
  c.reason =
      std::string_view(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2);
  if (!closeCodeAllowed(*c.code)) c.violation = "invalid close status";
  return c;
}

std::size_t buildClose(std::uint16_t code, std::string_view reason,
                       std::span<std::uint8_t, kMaxControlPayload> out) {
  out[0] = static_cast<std::uint8_t>(code >> 8);
  out[1] = static_cast<std::uint8_t>(code);
  // A reason of 200 bytes is cut to 123, which with the status makes 125, the most a control frame
  // may carry.
  const std::size_t n = std::min(reason.size(), kMaxControlPayload - 2);
  if (n != 0) std::memcpy(out.data() + 2, reason.data(), n);  // an empty reason may be null
  return 2 + n;
}

}  // namespace mw::ws
