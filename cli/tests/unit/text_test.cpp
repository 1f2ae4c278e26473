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
      // What shows as nothing: Hangul fillers (letters), a grapheme joiner and variation
      // selectors (marks), a zero-width joiner (even between emoji), a soft hyphen.
      {"web\xe3\x85\xa4", R"(web\u3164)"},
      {"\xe1\x85\x9f\xe1\x85\xa0\xef\xbe\xa0\xcd\x8f", R"(\u115f\u1160\uffa0\u034f)"},
      {"ok\xef\xb8\x8f\xf3\xa0\x84\x80", R"(ok\ufe0f\U000e0100)"},
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", "\xf0\x9f\x91\xa9\\u200d\xf0\x9f\x92\xbb"},
      {"soft\xc2\xad", R"(soft\u00ad)"},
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

// A message keeps its line feeds and tabs and escapes everything else as escapeControls() does.
TEST(EscapeMessage, KeepsLinesOnly) {
  EXPECT_EQ(escapeMessage("first line\nsecond\tcell\r\n"), "first line\nsecond\tcell\\r\n");
  EXPECT_EQ(escapeMessage("\x1b[2J\xc2\x9b"
                          "31m\xe2\x80\xae\xe3\x85\xa4\xe2\x80\xa8\xff"),
            R"(\x1b[2J\u009b31m\u202e\u3164\u2028\xff)");
  for (int b = 0; b < 0x100; ++b) {
    const std::string t = "ab" + std::string(1, static_cast<char>(b)) + "cd";
    if (b != '\n' && b != '\t') {
      EXPECT_EQ(escapeMessage(t), escapeControls(t)) << b;
    }
  }
}

// %q stands every printable character, the invisible ones too: it quotes the path of the
// ProxyCommand, which must name the same file.
TEST(Quote, KeepsWhatShowsAsNothing) {
  EXPECT_EQ(quote("/home/\xe2\x9d\xa4\xef\xb8\x8f/mw"), "\"/home/\xe2\x9d\xa4\xef\xb8\x8f/mw\"");
  EXPECT_EQ(quote("web\xe3\x85\xa4"), "\"web\xe3\x85\xa4\"");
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

}  // namespace
}  // namespace mw
