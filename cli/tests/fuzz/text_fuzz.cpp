// Text from outside shown to people: the %q quoting (what it writes reads back as the same
// bytes, and holds no control character), the same escapes without the quotes for a cell (no
// control character either) and for a message (none but line feeds and tabs), each reading back
// as the same bytes where no quote needed escaping, case mapping, trimming and the column layout.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/columns.h"
#include "core/text.h"
#include "fuzz.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads the %q form back: \xHH is a byte, \uHHHH and \UHHHHHHHH a code point in UTF-8.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    static constexpr std::string_view kShort = "abfnrtv\\\"", kMeans = "\a\b\f\n\r\t\v\\\"";
    if (auto k = kShort.find(q[i]); k != std::string_view::npos) {
      out += kMeans[k];
      continue;
    }
    const std::size_t digits = q[i] == 'x' ? 2 : q[i] == 'u' ? 4 : q[i] == 'U' ? 8 : 0;
    if (digits == 0) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t d = 1; d <= digits; ++d) {
      if (i + d >= q.size() || hexValue(q[i + d]) < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(hexValue(q[i + d]));
    }
    if (q[i] == 'x') {
      out += static_cast<char>(v);
    } else {
      appendUtf8(out, v);
    }
    i += digits;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::string q = mw::quote(s);
  for (char c : q) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  auto back = unquote(q);
  FUZZ_CHECK(back && *back == s);
  const std::string shown = mw::escapeControls(s), message = mw::escapeMessage(s);
  for (char c : shown) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  for (char c : message) {
    FUZZ_CHECK((static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) || c == '\n' || c == '\t');
  }
  // Without a quote or a backslash to tell apart, both read back as %q does.
  if (s.find_first_of("\"\\") == std::string_view::npos) {
    FUZZ_CHECK(unquote('"' + shown + '"') == std::optional<std::string>(s));
    FUZZ_CHECK(unquote('"' + message + '"') == std::optional<std::string>(s));
  }
  (void)mw::foldCase(s);
  (void)mw::toLower(s);
  FUZZ_CHECK(mw::equalFold(s, mw::foldCase(s)) || !mw::codePoints(s));
  auto trimmed = mw::trimSpace(s);
  FUZZ_CHECK(trimmed.size() <= s.size());
  mw::ColumnWriter table(2);
  table.write(s);
  table.write(std::string_view("\n"));
  (void)table.flush();
  return 0;
}
