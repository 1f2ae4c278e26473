#include "core/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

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

// The escapes of the %q form, appended to `out`: bytes that are not UTF-8 as \xHH, characters
// that are not printable as \n, \t and the like, \xHH, \uHHHH or \UHHHHHHHH; with `quoting`,
// also a backslash before '"' and '\'. Everything else is copied as it is.
void appendEscaped(std::string& out, std::string_view s, bool quoting) {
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
    } else if (isPrintable(c)) {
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
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

void appendEscapedControls(std::string& out, std::string_view s) { appendEscaped(out, s, false); }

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

std::size_t codePointCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) nextCodePoint(s, i);
  return n;
}

void ColumnWriter::write(std::string_view text) { pending_.append(text); }

void ColumnWriter::write(std::string&& text) {
  if (pending_.empty()) {
    pending_ = std::move(text);
  } else {
    pending_.append(text);
  }
}

namespace {

// A cell: where its text starts in the pending text (it ends at the tab or line feed before the
// next cell's), its width, and its column's width. Small, since a large table has hundreds of
// thousands of them.
struct Cell {
  std::uint32_t begin;
  std::uint32_t width;
  std::uint32_t column;
};

// Every line's cells in one flat list: line i holds cells [starts[i], starts[i + 1]), and all
// but a line's last cell were ended by a tab.
struct Lines {
  std::string_view text;
  std::vector<Cell> cells;
  std::vector<std::size_t> starts;

  std::size_t count() const { return starts.size() - 1; }
  // The cells of line i that a tab ended, which are padded to their column's width.
  std::span<Cell> padded(std::size_t i) {
    return {cells.data() + starts[i], starts[i + 1] - starts[i] - 1};
  }
  std::string_view cellText(std::size_t k) const {
    std::size_t end = k + 1 < cells.size() ? cells[k + 1].begin - 1 : text.size();
    return text.substr(cells[k].begin, end - cells[k].begin);
  }
};

// Code points, with a quick path for the common all-ASCII cell.
std::size_t cellWidth(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return codePointCount(s);
  }
  return s.size();
}

// Where the formatter's text goes: appended to `text`, which `emit` (when there is one) takes
// and empties each time it reaches kPiece. The first error emit returns stops the output.
struct Output {
  static constexpr std::size_t kPiece = 64 << 10;
  explicit Output(std::string& t, const std::function<Error(std::string_view)>* e = nullptr)
      : text(t), emit(e) {}
  std::string& text;
  const std::function<Error(std::string_view)>* emit;
  Error failed;

  void lineDone() {
    if (emit && text.size() >= kPiece) send();
  }
  void send() {
    if (!failed && !text.empty()) failed = (*emit)(text);
    text.clear();
  }
};

// Splits `text` into lines of cells; each cell's column width starts as its own width.
Lines splitCells(std::string_view text) {
  Lines lines;
  lines.text = text;
  const std::size_t lineEnds = std::count(text.begin(), text.end(), '\n');
  lines.cells.reserve(std::count(text.begin(), text.end(), '\t') + lineEnds + 1);
  lines.starts.reserve(lineEnds + 2);
  lines.starts.push_back(0);
  std::size_t cellStart = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    bool end = i == text.size();
    if (!end && text[i] != '\t' && text[i] != '\n') continue;
    auto width = static_cast<std::uint32_t>(cellWidth(text.substr(cellStart, i - cellStart)));
    lines.cells.push_back({static_cast<std::uint32_t>(cellStart), width, width});
    if (end || text[i] == '\n') lines.starts.push_back(lines.cells.size());
    cellStart = i + 1;
  }
  return lines;
}

// A column's width is that of its widest cell among the adjacent lines that have a cell in it
// (a column block). Carried down from line to line, each cell holds the widest from the
// block's top to it; carried back up, the block's widest reaches every line. Linear in the
// cells, however many columns a line has, and no memory beyond them.
void alignColumns(Lines& lines) {
  auto carry = [&](std::size_t to, std::size_t from) {
    auto a = lines.padded(to), b = lines.padded(from);
    for (std::size_t j = 0, n = std::min(a.size(), b.size()); j < n; ++j) {
      a[j].column = std::max(a[j].column, b[j].column);
    }
  };
  for (std::size_t i = 1; i < lines.count(); ++i) carry(i, i - 1);
  for (std::size_t i = lines.count() - 1; i-- > 0;) carry(i, i + 1);
}

// Calls `cell(j, text, last)` for each cell of `line` in order; `last` for the one no tab ends.
template <class Cell>
std::size_t forEachCell(std::string_view line, Cell&& cell) {
  std::size_t j = 0;
  for (std::size_t start = 0;; ++j) {
    const std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      cell(j, line.substr(start), true);
      return j + 1;
    }
    cell(j, line.substr(start, tab - start), false);
    start = tab + 1;
  }
}

// Calls `line(text, more)` for each line of `text`, `more` when a line feed ends it; after a
// last line feed there is no line.
template <class Line>
void forEachLine(std::string_view text, Line&& line) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      line(text.substr(start), false);
      return;
    }
    line(text.substr(start, end - start), true);
    start = end + 1;
  }
}

// The common table, every line with the same number of cells, laid out in two passes over the
// text and no list of cells: each column's block is then the whole table, as wide as its
// widest cell. False, with nothing written, for any other text.
bool formatTable(std::string_view text, std::size_t gap, Output& out) {
  std::vector<std::size_t> widths;
  std::size_t lines = 0;
  bool uniform = !text.empty();
  forEachLine(text, [&](std::string_view line, bool) {
    if (!uniform) return;
    const std::size_t n = forEachCell(line, [&](std::size_t j, std::string_view cell, bool last) {
      if (lines == 0) widths.push_back(0);
      if (!last && j < widths.size()) widths[j] = std::max(widths[j], cellWidth(cell));
    });
    uniform = n == widths.size();
    ++lines;
  });
  if (!uniform) return false;
  forEachLine(text, [&](std::string_view line, bool more) {
    forEachCell(line, [&](std::size_t j, std::string_view cell, bool last) {
      out.text.append(cell);
      if (!last) out.text.append(widths[j] + gap - cellWidth(cell), ' ');
    });
    if (more) out.text += '\n';
    out.lineDone();
  });
  return true;
}

// Lays `text` out in aligned columns into `out`.
void formatColumns(std::string_view text, std::size_t gap, Output& out) {
  if (formatTable(text, gap, out)) return;
  Lines lines = splitCells(text);
  alignColumns(lines);
  for (std::size_t i = 0; i < lines.count(); ++i) {
    for (std::size_t k = lines.starts[i]; k < lines.starts[i + 1]; ++k) {
      out.text.append(lines.cellText(k));
      const Cell& c = lines.cells[k];
      if (k + 1 < lines.starts[i + 1]) out.text.append(c.column + gap - c.width, ' ');
    }
    if (i + 1 < lines.count()) out.text += '\n';
    out.lineDone();
  }
}

}  // namespace

std::string ColumnWriter::flush() {
  std::string text;
  text.reserve(pending_.size() + pending_.size() / 2);
  Output out(text);
  formatColumns(pending_, gap_, out);
  pending_.clear();
  return text;
}

Error ColumnWriter::flush(const std::function<Error(std::string_view)>& emit) {
  std::string text;
  text.reserve(Output::kPiece + 4096);
  Output out(text, &emit);
  formatColumns(pending_, gap_, out);
  out.send();
  pending_.clear();
  return out.failed;
}

}  // namespace mw
