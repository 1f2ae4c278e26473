#include "core/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <utility>

namespace mw {
namespace {

// Decodes the code point at s[i]; -1 when the byte there does not start valid UTF-8, in which
// case exactly one byte is consumed so that the caller can show or keep it alone.
UChar32 nextCodePoint(std::string_view s, std::size_t& i) {
  auto j = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(s.data(), j, static_cast<int32_t>(s.size()), c);
  i = c < 0 ? i + 1 : static_cast<std::size_t>(j);
  return c;
}

// Unicode's default-ignorable code points (Default_Ignorable_Code_Point, DerivedCoreProperties),
// written out rather than asked of ICU: its property lookup (uprops) lies outside the part of
// ICU that the Windows build links, and would bring the rest of ICU's property code with it.
// The set has been stable for years; a unit test holds it to ICU's.
constexpr std::pair<UChar32, UChar32> kDefaultIgnorable[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

bool defaultIgnorable(UChar32 c) {
  if (c < 0xAD) return false;
  // The last range that starts at or before c.
  auto after = std::upper_bound(std::begin(kDefaultIgnorable), std::end(kDefaultIgnorable), c,
                                [](UChar32 v, const auto& range) { return v < range.first; });
  return after != std::begin(kDefaultIgnorable) && c <= std::prev(after)->second;
}

// Printable as the messages understand it: letters, marks, numbers, punctuation, symbols and
// the ASCII blank.
bool isPrintable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void appendUtf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
  (void)error;  // c is always a valid code point here
  out.append(buf, static_cast<std::size_t>(n));
}

template <class Map>
std::string mapCodePoints(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    UChar32 c = nextCodePoint(s, i);
    if (c < 0) {
      out += s[start];
    } else if (c < 0x80) {
      out += static_cast<char>(map(c));
    } else {
      appendUtf8(out, map(c));
    }
  }
  return out;
}

// How many bytes at the start of `s` are printable ASCII: the blank to the tilde, which are
// exactly the ASCII characters isPrintable() accepts. Eight bytes at a time, since a device
// table runs to megabytes of them.
std::size_t printableAsciiRun(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // A byte below the blank borrows into its high bit, one from 0x7F up has it or gains it.
    if ((((w - ' ' * kOnes) & ~w) | (w + kOnes) | w) & kHigh) break;
  }
  while (i < s.size() && s[i] >= ' ' && s[i] < 0x7F) ++i;
  return i;
}

// How a text is shown.
enum class Shown {
  // The %q form: '"' and '\' escaped too. Every printable character stands, so that a path
  // quoted for ssh's ProxyCommand is still the same path.
  Quoted,
  // To a person, as one line, one cell: also what shows as nothing (default-ignorable code
  // points) is escaped, or "web" followed by a Hangul filler would look like "web".
  Cell,
  // The same, but line feeds and tabs stand: a message with the lines it brought.
  Message,
};

// The escapes of the %q form, appended to `out`: bytes that are not UTF-8 as \xHH, characters
// that are not printable as \n, \t and the like, \xHH, \uHHHH or \UHHHHHHHH; quoted, also a
// backslash before '"' and '\'. Everything else is copied as it is.
void appendEscaped(std::string& out, std::string_view s, Shown shown) {
  const bool quoting = shown == Shown::Quoted;
  for (std::size_t i = 0; i < s.size();) {
    // Runs of printable ASCII, the bulk of most text, are copied whole without decoding.
    std::size_t run = printableAsciiRun(s.substr(i));
    if (quoting) run = std::min(run, s.substr(i, run).find_first_of("\"\\"));
    out.append(s.substr(i, run));
    i += run;
    if (i == s.size()) break;
    const std::size_t start = i;
    UChar32 c = nextCodePoint(s, i);
    if (c < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[start]), 2);
    } else if (quoting && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if ((isPrintable(c) && (quoting || !defaultIgnorable(c))) ||
               (shown == Shown::Message && (c == '\n' || c == '\t'))) {
      out.append(s.substr(start, i - start));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < ' ' || c == 0x7F) {
            out += "\\x";
            appendHex(out, static_cast<std::uint32_t>(c), 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, static_cast<std::uint32_t>(c), 4);
          } else {
            out += "\\U";
            appendHex(out, static_cast<std::uint32_t>(c), 8);
          }
      }
    }
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendEscaped(out, s, Shown::Quoted);
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, Shown::Cell);
  return out;
}

void appendEscapedControls(std::string& out, std::string_view s) {
  appendEscaped(out, s, Shown::Cell);
}

std::string escapeMessage(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, Shown::Message);
  return out;
}

std::string lowerFirst(std::string text) {
  auto upper = [&](std::size_t i) { return i < text.size() && text[i] >= 'A' && text[i] <= 'Z'; };
  if (upper(0) && !upper(1)) text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string foldCase(std::string_view s) {
  return mapCodePoints(s, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

std::string toLower(std::string_view s) {
  return mapCodePoints(s, [](UChar32 c) { return u_tolower(c); });
}

bool equalFold(std::string_view a, std::string_view b) {
  // Fast path for the common ASCII case: ASCII folds only to ASCII, byte for byte, so two
  // ASCII texts of different lengths never match.
  auto ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (ascii(a) && ascii(b)) return equalAscii(a, b);
  return foldCase(a) == foldCase(b);
}

namespace {
char asciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = asciiLowerChar(c);
  return out;
}

bool equalAscii(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return asciiLowerChar(x) == asciiLowerChar(y); });
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    UChar32 c = nextCodePoint(s, i);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    auto j = static_cast<int32_t>(end);
    UChar32 c;
    U8_PREV(s.data(), 0, j, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = static_cast<std::size_t>(j);
  }
  return s.substr(begin, end - begin);
}

std::optional<std::u32string> codePoints(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    UChar32 c = nextCodePoint(s, i);
    if (c < 0) return std::nullopt;
    out += static_cast<char32_t>(c);
  }
  return out;
}

bool isLetterOrDigit(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_ND_MASK)) != 0;
}

bool isDefaultIgnorable(char32_t c) { return defaultIgnorable(static_cast<UChar32>(c)); }

std::size_t codePointCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) nextCodePoint(s, i);
  return n;
}

}  // namespace mw
