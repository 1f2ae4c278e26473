#include "core/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace mw {
namespace {

// The default-ignorable code points are Unicode's, as a whole ICU has them. The builds that link
// only the part of ICU that mw calls (Windows, zig) lack the property lookup and leave this
// file out (cli/tests/CMakeLists.txt).
TEST(DefaultIgnorable, AsIcuHasThem) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(isDefaultIgnorable(static_cast<char32_t>(c)),
              bool(u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)))
        << std::hex << c;
  }
}

}  // namespace
}  // namespace mw
