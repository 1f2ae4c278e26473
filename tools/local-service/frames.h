// RFC 6455 framing as a server sees it: client frames are parsed (and must be masked), server
// frames are written unmasked. No I/O here.
//
// This codec is the service's own and stays apart from mw's (cli/ws) on purpose: the service
// must not share mw's codec, so that a fault in one is caught by the other in the end-to-end
// tests instead of being agreed on by both ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mwl {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

struct FrameHeader {
  bool fin = false;
  std::uint8_t rsv = 0;  // the three reserved bits, as bits 2..0
  std::uint8_t opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> key{};
  std::uint64_t length = 0;
  std::size_t size = 0;  // bytes of the header itself
};

// The largest header a frame can have.
constexpr std::size_t kMaxHeaderSize = 14;

// Parses the frame header at the start of `data`; nullopt while more bytes are needed.
std::optional<FrameHeader> parseFrameHeader(std::span<const std::uint8_t> data);

// Why a client frame breaks the framing rules, or empty. `inMessage`: a fragmented data
// message has begun and not ended.
std::string_view frameViolation(const FrameHeader& h, bool inMessage);

// Why a close frame's payload is invalid (one byte, or a status that may not be sent), or empty.
std::string_view closeViolation(std::span<const std::uint8_t> payload);

// XORs `data` with the masking key, `offset` being the position of data[0] in the payload.
void unmask(std::span<std::uint8_t> data, const std::array<std::uint8_t, 4>& key,
            std::uint64_t offset);

// Writes an unmasked frame header into `out` (kMaxHeaderSize bytes); returns its size.
std::size_t writeFrameHeader(std::uint8_t* out, bool fin, std::uint8_t rsv, std::uint8_t opcode,
                             std::uint64_t length);

// A whole unmasked frame.
std::string makeFrame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                      std::uint8_t rsv = 0);

// A close frame's payload: the status in network order, then the reason.
std::string closePayload(std::uint16_t code, std::string_view reason);

}  // namespace mwl
