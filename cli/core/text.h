// Text helpers: quoting for messages, Unicode and ASCII case folding, trimming, aligned
// columns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mw {

// The %q form: double quotes around `s`; backslash and double quote escaped; control and other
// non-printable characters as \n, \t, \xHH, \uHHHH or \UHHHHHHHH; bytes that are not UTF-8 as
// \xHH; printable characters, non-ASCII ones included, unchanged.
std::string quote(std::string_view s);

// The %q form without the double quotes and with '"' and '\' as they are: text from elsewhere
// as it may be shown to a person, whose control characters then cannot reach the terminal.
std::string escapeControls(std::string_view s);
// The same, appended to `out`; a text of printable ASCII is copied as it is, without decoding.
void appendEscapedControls(std::string& out, std::string_view s);

// A library's message as ours start: its first letter in lower case, unless the text starts
// with an acronym ("Connection refused" -> "connection refused", "TLS ..." stays).
std::string lowerFirst(std::string text);

// Simple case folding, character by character; bytes that are not UTF-8 are kept as they are.
std::string foldCase(std::string_view s);

// Simple lower-case mapping, character by character; bytes that are not UTF-8 are kept.
std::string toLower(std::string_view s);

// True when a and b are equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);

// `s` with A-Z as a-z and every other byte as it is: for the ASCII words of protocols (schemes,
// header names and tokens), whose case never depends on a language.
std::string asciiLower(std::string_view s);
// True when a and b are equal but for the case of A-Z.
bool equalAscii(std::string_view a, std::string_view b);

// `s` without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// The code points of UTF-8 text; nullopt when `s` is not valid UTF-8.
std::optional<std::u32string> codePoints(std::string_view s);

// True for letters and decimal digits of any script (general categories L* and Nd).
bool isLetterOrDigit(char32_t c);

// Number of code points in UTF-8 text; each byte that is not part of valid UTF-8 counts as one.
std::size_t codePointCount(std::string_view s);

// Aligned columns: tab-terminated cells; every cell but a line's last is padded with blanks to
// its column's widest cell plus `gap`. Widths count code points. Everything is held until
// flush(), since a column's width depends on every line.
class ColumnWriter {
 public:
  explicit ColumnWriter(std::size_t gap) : gap_(gap) {}
  void write(std::string_view text);
  // The same; the first text written is taken over rather than copied.
  void write(std::string&& text);
  // The aligned text of everything written; the writer is empty afterwards.
  std::string flush();
  // The same, handed to `out` in pieces of about 64 KiB as it is made, so that a large table is
  // never held twice; stops at the first error `out` returns, and returns it.
  Error flush(const std::function<Error(std::string_view)>& out);

 private:
  std::size_t gap_;
  std::string pending_;
};

}  // namespace mw
