#include "core/text.h"

#include <gtest/gtest.h>

namespace mw {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"build-01", R"("build-01")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80\""},
      {"\xff\xc3", R"("\xff\xc3")"},              // not UTF-8: each byte escaped alone
      {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},  // non-printable non-ASCII
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(EscapeControls, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"build-01", "build-01"},
      {"a\"b\\c", "a\"b\\c"},  // only quote() needs these escaped
      {"\x1b[31mred\x1b]0;title\a", R"(\x1b[31mred\x1b]0;title\a)"},
      {std::string("a\0b\n\t\x7f", 6), R"(a\x00b\n\t\x7f)"},
      {"caf\xc3\xa9 \xe2\x86\x92", "caf\xc3\xa9 \xe2\x86\x92"},
      {"\xc2\x9b"
       "31m\xe2\x80\xae",
       R"(\u009b31m\u202e)"},  // C1 CSI, right-to-left override
      {"\xff", R"(\xff)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.in), c.want) << c.in;
    std::string appended = "x";
    appendEscapedControls(appended, c.in);
    EXPECT_EQ(appended, "x" + c.want);
  }
}

// Printable ASCII stands as it is and every ASCII control is escaped, as in quote(); so is each
// byte of any value wherever it stands among printable ASCII, which is read eight bytes at a time.
TEST(EscapeControls, EveryByteEverywhere) {
  for (int b = 0; b < 0x100; ++b) {
    const char c = static_cast<char>(b);
    const std::string t(1, c), escaped = escapeControls(t);
    if (c >= ' ' && c < 0x7F) {
      EXPECT_EQ(escaped, t);
    } else {
      EXPECT_TRUE(escaped.size() > 1 && escaped[0] == '\\') << escaped;
    }
    if (c != '"' && c != '\\') {
      EXPECT_EQ(quote(t), '"' + escaped + '"');
    }
    const std::string around = "0123456789abcdefghij";
    for (std::size_t at = 0; at <= around.size(); ++at) {
      const std::string before = around.substr(0, at), after = around.substr(at);
      EXPECT_EQ(escapeControls(before + c + after), before + escaped + after) << b << " at " << at;
    }
  }
}

TEST(CaseFolding, SimpleFoldingAndLowerCase) {
  EXPECT_TRUE(equalFold("Web", "WEB"));
  EXPECT_TRUE(equalFold("\xe2\x84\xaa", "k"));  // KELVIN SIGN folds to k
  EXPECT_TRUE(equalFold("STRASSE", "strasse"));
  EXPECT_FALSE(
      equalFold("stra\xc3\x9f"
                "e",
                "strasse"));                 // simple folding keeps ß
  EXPECT_FALSE(equalFold("\xc4\xb0", "i"));  // U+0130 has no simple folding
  EXPECT_TRUE(equalFold("\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"));
  EXPECT_FALSE(equalFold("web", "web2"));
  EXPECT_EQ(toLower("D-7F3A\xc3\x89"), "d-7f3a\xc3\xa9");
  EXPECT_EQ(toLower("\xff"
                    "A"),
            "\xff"
            "a");
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace("  mwk_abc \r\n"), "mwk_abc");
  EXPECT_EQ(trimSpace("\xc2\xa0\xe2\x80\x83x y\xe3\x80\x80"), "x y");
  EXPECT_EQ(trimSpace(" \t\n"), "");
  EXPECT_EQ(trimSpace("\xff "), "\xff");
}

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
