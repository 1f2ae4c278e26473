#include "ws/frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mw::ws {
namespace {

// Takes ints so that a table row can mix hex values and characters such as 'b' without narrowing
// errors. Only the low eight bits of each value are kept.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// With kNeedMore, size is the header length known so far: 2 until the second byte is there, then
// the full length. For 0x82 0xfe the low seven bits are 126, which adds two length bytes, and the
// top bit adds a four-byte key, so size is 2 + 2 + 4 = 8 and 0x01 0x00 gives length 256.
TEST(FrameHeader, ParseTable) {
  struct Case {
    std::vector<std::uint8_t> in;
    HeaderParse::Status status;
    std::size_t size;
    std::uint64_t length;
  } cases[] = {
      {{}, HeaderParse::kNeedMore, 2, 0},
      {bytes({0x82}), HeaderParse::kNeedMore, 2, 0},
      {bytes({0x82, 0x00}), HeaderParse::kOk, 2, 0},
      {bytes({0x82, 0x7d}), HeaderParse::kOk, 2, 125},
      {bytes({0x82, 0x7e, 0x00}), HeaderParse::kNeedMore, 4, 0},
      {bytes({0x82, 0x7e, 0x00, 0x7e}), HeaderParse::kOk, 4, 126},
      {bytes({0x82, 0x7e, 0xff, 0xff}), HeaderParse::kOk, 4, 65535},
      {bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0}), HeaderParse::kNeedMore, 10, 0},
      {bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}), HeaderParse::kOk, 10, 65536},
      {bytes({0x82, 0x7f, 0, 0, 0, 1, 0, 0, 0, 0}), HeaderParse::kOk, 10, 1ull << 32},
      {bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}), HeaderParse::kBad, 0, 0},
      {bytes({0x82, 0x85, 1, 2, 3}), HeaderParse::kNeedMore, 6, 0},
      {bytes({0x82, 0x85, 1, 2, 3, 4}), HeaderParse::kOk, 6, 5},
      {bytes({0x82, 0xfe, 0x01, 0x00, 1, 2, 3, 4}), HeaderParse::kOk, 8, 256},
  };
  for (const auto& c : cases) {
    auto r = parseHeader(c.in);
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(r.status, c.status);
    // A kBad header has no meaningful size, so the 0 in its row is not compared; likewise length
    // counts only for kOk rows.
    if (c.status != HeaderParse::kBad) {
      EXPECT_EQ(r.size, c.size);
    }
    if (c.status == HeaderParse::kOk) {
      EXPECT_EQ(r.header.length, c.length);
    }
  }
}

TEST(FrameHeader, FieldsAndBuildRoundTrip) {
  // 0x71 is 0111 0001 in binary: fin clear, all three reserved bits set, opcode 1. 0x82 sets the
  // mask bit with length 2. The parser reports reserved bits as they are; rejecting them is left
  // to checkFrame.
  auto r = parseHeader(bytes({0x71, 0x82, 9, 8, 7, 6}));
  ASSERT_EQ(r.status, HeaderParse::kOk);
  EXPECT_FALSE(r.header.fin);
  EXPECT_EQ(r.header.rsv, 7);
  EXPECT_EQ(r.header.opcode, 1);
  EXPECT_TRUE(r.header.masked);
  EXPECT_EQ(r.header.mask, (MaskKey{9, 8, 7, 6}));

  const MaskKey key{0xa1, 0xb2, 0xc3, 0xd4};
  // The lengths sit on both sides of each change of encoding (125/126 and 65535/65536), and 1 <<
  // 40 needs more than 32 bits.
  for (std::uint64_t len : {0ull, 1ull, 125ull, 126ull, 65535ull, 65536ull, 1ull << 40}) {
    std::array<std::uint8_t, kMaxHeaderSize> out;
    // The key always takes four bytes, so n is 2 + 4 = 6, 2 + 2 + 4 = 8 or 2 + 8 + 4 = 14. Only
    // these n bytes go to the parser, since the rest of out is uninitialized.
    std::size_t n = buildHeader(kBinary, len, key, out);
    auto p = parseHeader({out.data(), n});
    ASSERT_EQ(p.status, HeaderParse::kOk) << len;
    EXPECT_EQ(p.size, n);
    EXPECT_TRUE(p.header.fin);
    EXPECT_EQ(p.header.rsv, 0);
    EXPECT_EQ(p.header.opcode, kBinary);
    EXPECT_TRUE(p.header.masked);
    EXPECT_EQ(p.header.mask, key);
    EXPECT_EQ(p.header.length, len);
    // The shortest length encoding is used.
    EXPECT_EQ(n, len < 126 ? 6u : len < 65536 ? 8u : 14u);
  }
}

TEST(Masking, WordAtATimeMatchesBytewiseAtEveryOffset) {
  const MaskKey key{0x12, 0x34, 0x56, 0x78};
  std::mt19937 rng(7);
  // Sizes 0 to 69 cover empty input, input shorter than a word, and many words with every possible
  // remainder. Offsets 0 to 7 go through the four-byte key twice.
  for (std::size_t size = 0; size < 70; ++size) {
    for (std::uint64_t offset = 0; offset < 8; ++offset) {
      std::vector<std::uint8_t> in(size), want(size), got(size);
      for (auto& b : in) b = static_cast<std::uint8_t>(rng());
      // The offset is the position in the payload where this piece starts. At offset 3 the first
      // byte uses key[3] and the second wraps round to key[0].
      for (std::size_t i = 0; i < size; ++i) want[i] = in[i] ^ key[(offset + i) % 4];
      copyMasked(in, got, key, offset);
      EXPECT_EQ(got, want) << size << " " << offset;
      // This masks in place, so it has to follow copyMasked, which needs the original bytes that
      // want was computed from.
      applyMask(in, key, offset);
      EXPECT_EQ(in, want);
    }
  }
}

TEST(CheckFrame, Violations) {
  // Splits b0 as the first byte on the wire: 0xc2 gives fin set, rsv 4 and opcode 2. Building the
  // struct directly keeps these cases independent of parseHeader.
  auto header = [](int b0, std::uint64_t len, bool masked = false) {
    FrameHeader h;
    h.fin = b0 & 0x80;
    h.rsv = (b0 >> 4) & 7;
    h.opcode = b0 & 0xf;
    h.length = len;
    h.masked = masked;
    return h;
  };
  struct Case {
    FrameHeader h;
    bool inMessage;
    // The expected violation text; an empty string means that the frame is accepted.
    std::string_view want;
  } cases[] = {
      {header(0x82, 10), false, ""},
      {header(0x02, 10), false, ""},
      {header(0x00, 10), true, ""},
      {header(0x80, 10), true, ""},
      {header(0x89, 125), true, ""},  // control frames may come inside a message
      {header(0x8a, 0), false, ""},
      {header(0x88, 2), false, ""},
      {header(0xc2, 0), false, "reserved bit set"},
      {header(0x92, 0), false, "reserved bit set"},
      {header(0x83, 0), false, "unknown opcode"},
      {header(0x8b, 0), false, "unknown opcode"},
      {header(0x8f, 0), false, "unknown opcode"},
      {header(0x89, 126), false, "control frame too long"},
      {header(0x88, 1000), false, "control frame too long"},
      {header(0x09, 0), false, "fragmented control frame"},
      {header(0x82, 1, true), false, "masked frame from server"},
      {header(0x80, 1), false, "continuation frame without a message"},
      {header(0x00, 1), false, "continuation frame without a message"},
      {header(0x82, 1), true, "new message before the previous one ended"},
      {header(0x81, 1), true, "new message before the previous one ended"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkFrame(c.h, c.inMessage), c.want)
        << int(c.h.opcode) << " rsv=" << int(c.h.rsv) << " len=" << c.h.length;
  }
}

// The code is two bytes, high byte first: 0x03 0xe8 is 3 * 256 + 232 = 1000. The rows test both
// sides of the range 3000 to 4999, and the codes near 1000 that must not appear in a frame.
TEST(CloseFrame, ParseTable) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::optional<std::uint16_t> code;
    std::string reason;
    bool bad;
  } cases[] = {
      {{}, std::nullopt, "", false},
      {bytes({0x03}), std::nullopt, "", true},
      {bytes({0x03, 0xe8}), 1000, "", false},
      {bytes({0x03, 0xe9, 'b', 'y', 'e'}), 1001, "bye", false},
      {bytes({0x03, 0xf3}), 1011, "", false},
      {bytes({0x03, 0xf6}), 1014, "", false},
      {bytes({0x0b, 0xb8}), 3000, "", false},
      {bytes({0x13, 0x87}), 4999, "", false},
      {bytes({0x03, 0xe7}), 999, "", true},
      {bytes({0x03, 0xec}), 1004, "", true},
      {bytes({0x03, 0xed}), 1005, "", true},
      {bytes({0x03, 0xee}), 1006, "", true},
      {bytes({0x03, 0xf7}), 1015, "", true},
      {bytes({0x0b, 0xb7}), 2999, "", true},
      {bytes({0x13, 0x88}), 5000, "", true},
  };
  for (const auto& c : cases) {
    auto r = parseClose(c.in);
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(!r.violation.empty(), c.bad);
    // One byte cannot hold a code, so for that row only the violation and the empty reason are
    // checked.
    if (c.in.size() != 1) {
      EXPECT_EQ(r.code, c.code);
    }
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(CloseFrame, BuildKeepsReasonWithinControlLimit) {
  std::array<std::uint8_t, kMaxControlPayload> out;
  std::size_t n = buildClose(1002, "reserved bit set", out);
  auto c = parseClose({out.data(), n});
  EXPECT_EQ(c.code, 1002);
  EXPECT_EQ(c.reason, "reserved bit set");
  // A 300-byte reason must be cut so that code and reason together exactly fill the control
  // payload.
  EXPECT_EQ(buildClose(1000, std::string(300, 'x'), out), kMaxControlPayload);
}

// The parser's invariants on arbitrary input; the libFuzzer target in cli/tests/fuzz explores
// further where clang is available.
TEST(FrameParser, RandomInputKeepsInvariants) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(12345);
  std::vector<std::uint8_t> buf;
  for (int round = 0; round < 200000; ++round) {
    buf.resize(rng() % 20);
    for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
    auto r = parseHeader(buf);
    switch (r.status) {
      case HeaderParse::kNeedMore:
        // A caller reads until it has size bytes, so asking for no more than it already has would
        // leave it stuck.
        ASSERT_GT(r.size, buf.size());
        ASSERT_LE(r.size, kMaxHeaderSize);
        break;
      case HeaderParse::kOk:
        ASSERT_LE(r.size, buf.size());
        ASSERT_LE(r.size, kMaxHeaderSize);
        // A 64-bit length with its top bit set must come back as kBad, never as kOk.
        ASSERT_LT(r.header.length, 1ull << 63);
        (void)checkFrame(r.header, round & 1);
        break;
      case HeaderParse::kBad:
        ASSERT_FALSE(r.violation.empty());
        break;
    }
    auto c = parseClose({buf.data(), std::min<std::size_t>(buf.size(), kMaxControlPayload)});
    // The code is reported even when it is an invalid one, as with 999 in the close table.
    if (buf.size() >= 2) {
      ASSERT_TRUE(c.code.has_value());
    }
  }
}

}  // namespace
}  // namespace mw::ws
