#include "core/columns.h"

#include <gtest/gtest.h>

#include <string>

namespace mw {
namespace {

TEST(ColumnWriter, Layout) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"NAME\tSTATUS\tID\tTAGS\nbuild-01\tonline\td-7f3a\tci,linux\n",
       "NAME      STATUS  ID      TAGS\nbuild-01  online  d-7f3a  ci,linux\n"},
      {"NAME\tSTATUS\tID\tTAGS\n", "NAME  STATUS  ID  TAGS\n"},
      {"NAME\tSTATUS\tID\tTAGS\nx\ty\tlong-id\t\n",
       "NAME  STATUS  ID       TAGS\nx     y       long-id  \n"},
      // widths count code points, not bytes
      {"NAME\tS\n\xc3\xa9t\xc3\xa9\xc3\xa9\xc3\xa9\tx\n",
       "NAME   S\n\xc3\xa9t\xc3\xa9\xc3\xa9\xc3\xa9  x\n"},
      // a line with fewer cells ends the column block above it
      {"a\tb\nlonger\n\tc\n", "a  b\nlonger\n  c\n"},
      // the same number of cells in every line, the last without a line feed
      {"a\tbb\tc\nxxx\ty\t\n\t\tzzzz", "a    bb  c\nxxx  y   \n         zzzz"},
      // a tab or a line feed in a cell's text (a device name) makes cells of its own
      {"NAME\tID\na\tb\tc\nd\te\n", "NAME  ID\na     b  c\nd     e\n"},
      {"\n", "\n"},
      {"", ""},
      // blocks within blocks, and a last line without a line feed
      {"a\tb\tc\nxx\tyyyyyy\tq\n\tyyyy\tz\nppppppp\n\t\tr",
       "a   b       c\nxx  yyyyyy  q\n    yyyy    z\nppppppp\n    r"},
  };
  for (const auto& c : cases) {
    ColumnWriter w(2);
    w.write(c.in);
    EXPECT_EQ(w.flush(), c.want);
  }
}

// A line may hold as many cells as its text has tabs: a column each, however many.
TEST(ColumnWriter, ManyCellsInALine) {
  constexpr std::size_t kTabs = 1'000'000;
  ColumnWriter w(2);
  w.write("NAME\tID\nx" + std::string(kTabs, '\t') + "y\n");
  EXPECT_TRUE(w.flush() ==
              "NAME  ID\nx" + std::string(5, ' ') + std::string(2 * (kTabs - 1), ' ') + "y\n");
}

// A large table handed out in pieces reads the same as in one string; the first failure stops
// the rest.
TEST(ColumnWriter, FlushInPieces) {
  std::string in = "NAME\tSTATUS\tID\tTAGS\n";
  for (int i = 0; i < 20000; ++i) {
    in += (i % 7 ? "host-" : "h\xc3\xb4te-") + std::to_string(i) + "\tonline\tdev-" +
          std::to_string(i * 31) + "\t" + std::string(i % 5, 'x') + "\n";
  }
  ColumnWriter whole(2), pieces(2);
  whole.write(in);
  pieces.write(std::string(in));
  const std::string want = whole.flush();
  std::string got;
  std::size_t calls = 0;
  EXPECT_FALSE(pieces.flush([&](std::string_view piece) {
    ++calls;
    EXPECT_LE(piece.size(), (64u << 10) + 100);
    got += piece;
    return Error();
  }));
  EXPECT_GT(calls, 5u);
  EXPECT_TRUE(got == want);

  ColumnWriter failing(2);
  failing.write(in);
  calls = 0;
  Error err = failing.flush([&](std::string_view) {
    return ++calls == 2 ? Error("write /dev/stdout: broken pipe") : Error();
  });
  EXPECT_EQ(err.message(), "write /dev/stdout: broken pipe");
  EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace mw
