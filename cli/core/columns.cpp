#include "core/columns.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/text.h"

namespace mw {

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
