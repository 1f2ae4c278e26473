// Text helpers: quoting for messages, Unicode and ASCII case folding, trimming, code points.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mw {

// The %q form: double quotes around `s`; backslash and double quote escaped; control and other
// non-printable characters as \n, \t, \xHH, \uHHHH or \UHHHHHHHH; bytes that are not UTF-8 as
// \xHH; printable characters, non-ASCII ones included, unchanged.
std::string quote(std::string_view s);

// The %q form without the double quotes and with '"' and '\' as they are, and with what shows
// as nothing (default-ignorable code points) escaped too: text from elsewhere as it may be
// shown to a person, whose control characters then cannot reach the terminal, nor an invisible
// character make one name look like another. Line feeds and tabs are escaped as well, so the
// text stays one line, one cell.
std::string escapeControls(std::string_view s);
// The same, appended to `out`; a text of printable ASCII is copied as it is, without decoding.
void appendEscapedControls(std::string& out, std::string_view s);

// escapeControls() but for line feeds and tabs, which stay as they are: a message (the service's
// error text, a relay's refusal) shown with the lines it brought.
std::string escapeMessage(std::string_view s);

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

// True for Unicode's default-ignorable code points: characters that show as nothing, such as
// the Hangul fillers (letters by their category), variation selectors and joiners.
bool isDefaultIgnorable(char32_t c);

// Number of code points in UTF-8 text; each byte that is not part of valid UTF-8 counts as one.
std::size_t codePointCount(std::string_view s);

}  // namespace mw
