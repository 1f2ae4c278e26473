// Read buffers that start small and double, up to a cap, whenever a read fills them: idle
// connections stay cheap (thousands of tunnels may be open), busy ones get large reads, and
// nothing is allocated per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mwl {

constexpr std::size_t kInitialBuffer = 4 * 1024;
constexpr std::size_t kMaxBuffer = 256 * 1024;

// Call after a read that left `end` bytes used; grows `buf` when the read filled it.
inline void growIfFull(std::vector<std::uint8_t>& buf, std::size_t end) {
  if (end == buf.size() && buf.size() < kMaxBuffer) buf.resize(buf.size() * 2);
}

}  // namespace mwl
