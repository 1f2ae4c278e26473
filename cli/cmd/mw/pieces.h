// The pieces that proxy and forward carry bytes through a tunnel in: a read takes at most
// kPiece bytes, and a write into the tunnel sends up to kPiecesPerWrite of them, each a
// message of its own.
#pragma once

#include <cstddef>

namespace mw {

inline constexpr std::size_t kPiece = 32768;
inline constexpr std::size_t kPiecesPerWrite = 4;

}  // namespace mw
