// WebSocket frames (RFC 6455 section 5), client side: header parsing and building, masking, and
// the checks a client makes on what a server sends. Pure functions, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace mw::ws {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// The largest header: 2 bytes, an 8-byte length, a 4-byte mask.
inline constexpr std::size_t kMaxHeaderSize = 14;
// Control frames carry at most this much payload (RFC 6455 section 5.5).
inline constexpr std::size_t kMaxControlPayload = 125;

using MaskKey = std::array<std::uint8_t, 4>;

struct FrameHeader {
  bool fin = false;
  std::uint8_t rsv = 0;  // the three reserved bits, in the low bits
  std::uint8_t opcode = 0;
  bool masked = false;
  MaskKey mask{};
  std::uint64_t length = 0;
};

// Outcome of parsing the start of a buffer as a frame header.
struct HeaderParse {
  enum Status { kNeedMore, kOk, kBad } status = kNeedMore;
  std::size_t size = 0;        // kOk: bytes the header took; kNeedMore: bytes needed in all
  FrameHeader header;          // kOk only
  std::string_view violation;  // kBad only: what is wrong, fit for a close reason
};

// Parses a header from the start of `in`. Rejects only what makes the header itself unreadable
// (a 64-bit length with its top bit set); the rules that need context are in checkFrame.
HeaderParse parseHeader(std::span<const std::uint8_t> in);

// What a client must refuse in a frame from a server, given whether a data message is in
// progress (a non-final data frame was seen). Empty when the frame is acceptable.
std::string_view checkFrame(const FrameHeader& h, bool inMessage);

// Writes a client frame header (FIN set, masked with `mask`) into `out`; returns its size.
std::size_t buildHeader(std::uint8_t opcode, std::uint64_t length, const MaskKey& mask,
                        std::span<std::uint8_t, kMaxHeaderSize> out);

// XORs `data` with `mask`, where data[0] is byte `offset` of the frame's payload.
void applyMask(std::span<std::uint8_t> data, const MaskKey& mask, std::uint64_t offset = 0);
// The same, copying from `in` to `out` (same size); the buffers must not overlap.
void copyMasked(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, const MaskKey& mask,
                std::uint64_t offset = 0);

// A close frame's payload, read.
struct CloseBody {
  std::optional<std::uint16_t> code;  // none for an empty payload
  std::string_view reason;
  std::string_view violation;  // set when the payload is not acceptable
};

// Reads a close frame's payload (which must outlive the result).
CloseBody parseClose(std::span<const std::uint8_t> payload);

// True for the statuses a peer may send: 1000 to 1003, 1007 to 1014, 3000 to 4999.
bool closeCodeAllowed(std::uint16_t code);

// Writes a close payload (status, then at most 123 bytes of reason) into `out`; its size.
std::size_t buildClose(std::uint16_t code, std::string_view reason,
                       std::span<std::uint8_t, kMaxControlPayload> out);

}  // namespace mw::ws
