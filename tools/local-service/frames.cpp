/*
 * Reads and writes WebSocket frame headers and checks client frames against the protocol. A reader
 * calls parseFrameHeader until it yields a header, gives that to frameViolation, and then runs
 * unmask over the payload, in pieces if need be, with the key from the header. Parsing rejects
 * nothing, so length and opcode are unchecked until frameViolation has seen them. No state is kept
 * between calls: whether a message is open is for the caller to track.
 */
#include "frames.h"

#include <cstring>

namespace mwl {

std::optional<FrameHeader> parseFrameHeader(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  FrameHeader h;
  h.fin = (data[0] & 0x80) != 0;
  h.rsv = (data[0] >> 4) & 0x7;
  h.opcode = data[0] & 0x0F;
  h.masked = (data[1] & 0x80) != 0;
  std::uint64_t len = data[1] & 0x7F;
  std::size_t pos = 2;
  // Up to 125 the seven bits are the length itself; 126 and 127 announce 2 or 8 further bytes,
  // highest first. After 126, the bytes 0x01 0x00 give 256.
  std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (data.size() < pos + extra) return std::nullopt;
  if (extra != 0) {
    len = 0;
    for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | data[pos + i];
    pos += extra;
  }
  h.length = len;
  if (h.masked) {
    if (data.size() < pos + 4) return std::nullopt;
    std::memcpy(h.key.data(), data.data() + pos, 4);
    pos += 4;
  }
  h.size = pos;
  return h;
}

std::string_view frameViolation(const FrameHeader& h, bool inMessage) {
  if (h.rsv != 0) return "reserved bit set";
  if (!h.masked) return "client frame not masked";
  if (h.length >> 63) return "payload length too large";
  switch (h.opcode) {
    case kContinuation:
      if (!inMessage) return "continuation frame without a message";
      return {};
    case kText:
    case kBinary:
      if (inMessage) return "new message before the previous one ended";
      return {};
    case kClose:
    case kPing:
    case kPong:
      // Control frames may arrive between the fragments of a message, so inMessage is not
      // consulted here.
      if (h.length > 125) return "control frame payload longer than 125 bytes";
      if (!h.fin) return "fragmented control frame";
      return {};
    default:
      return "unknown opcode";
  }
}

std::string_view closeViolation(std::span<const std::uint8_t> payload) {
  // A close frame need not carry a status.
  if (payload.empty()) return {};
  if (payload.size() == 1) return "close frame with a one-byte payload";
  unsigned code = (unsigned{payload[0]} << 8) | payload[1];
  // 1004 to 1006 are left out: 1005 and 1006 only report a close locally and never travel in a
  // frame.
  bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
               (code >= 3000 && code <= 4999);
  return valid ? std::string_view{} : "invalid close status";
}

void unmask(std::span<std::uint8_t> data, const std::array<std::uint8_t, 4>& key,
            std::uint64_t offset) {
  std::uint8_t k[8];
  // Turns the key so that k[0] belongs to data[0]: offset 5 gives key bytes 1, 2, 3, 0 and the
  // same again.
  for (int i = 0; i < 8; ++i) k[i] = key[(offset + i) % 4];
  std::uint64_t k64;
  std::memcpy(&k64, k, 8);
  std::uint8_t* p = data.data();
  std::size_t n = data.size(), i = 0;
  // Eight bytes at a time: the rotated key lines up again every four bytes.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k64;
    std::memcpy(p + i, &v, 8);
  }
  // i is a multiple of 8 here, so k still lines up.
  for (; i < n; ++i) p[i] ^= k[i % 4];
}

std::size_t writeFrameHeader(std::uint8_t* out, bool fin, std::uint8_t rsv, std::uint8_t opcode,
                             std::uint64_t length) {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | ((rsv & 0x7) << 4) | (opcode & 0x0F));
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  // The first byte takes the top eight bits (shift 56), the last the lowest (shift 0).
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  return 10;
}

std::string makeFrame(std::uint8_t opcode, std::string_view payload, bool fin, std::uint8_t rsv) {
  std::uint8_t head[kMaxHeaderSize];
  std::size_t n = writeFrameHeader(head, fin, rsv, opcode, payload.size());
  // The size is passed because header bytes may be zero.
  std::string frame(reinterpret_cast<const char*>(head), n);
  frame.append(payload);
  return frame;
}

std::string closePayload(std::uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  p.append(reason);
  return p;
}

}  // namespace mwl
