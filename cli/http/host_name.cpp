#include "http/host_name.h"

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "core/text.h"

namespace mw::http {
namespace {

// Browsers' options (the URL standard's "domain to ASCII" with CheckHyphens off): labels with
// a leading or trailing hyphen, or "--" in the third and fourth place, are names people use on
// internal networks, so those errors alone do not count.
constexpr std::uint32_t kOptions =
    UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;
constexpr std::uint32_t kIgnored =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One mapper for the process; ICU's UTS #46 object may be used from several threads at once.
const UIDNA* mapper() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(kOptions, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// What the first of ICU's error bits says, in words; "" when none of them is known here.
std::string_view describeErrors(std::uint32_t errors) {
  static constexpr std::array<std::pair<std::uint32_t, std::string_view>, 9> kWords{{
      {UIDNA_ERROR_EMPTY_LABEL, "an empty label"},
      {UIDNA_ERROR_LABEL_TOO_LONG, "a label longer than 63 bytes"},
      {UIDNA_ERROR_DOMAIN_NAME_TOO_LONG, "longer than 253 bytes"},
      {UIDNA_ERROR_LEADING_COMBINING_MARK, "a label begins with a combining mark"},
      {UIDNA_ERROR_DISALLOWED, "a character that host names can't hold"},
      {UIDNA_ERROR_PUNYCODE, "an \"xn--\" label that is not valid Punycode"},
      {UIDNA_ERROR_INVALID_ACE_LABEL, "an \"xn--\" label that does not decode to a valid label"},
      {UIDNA_ERROR_BIDI, "right-to-left text that breaks the bidi rules"},
      {UIDNA_ERROR_CONTEXTJ, "a zero-width joiner or non-joiner out of place"},
  }};
  for (const auto& [bit, words] : kWords) {
    if (errors & bit) return words;
  }
  return "";
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A last label of digits, or 0x and hex digits, is what resolvers read as (part of) an IPv4
// address ("1.2.3", "0x7f.1"): not the host the rules here saw.
bool readsAsNumber(std::string_view label) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  if (std::all_of(label.begin(), label.end(), digit)) return true;
  return label.starts_with("0x") && std::all_of(label.begin() + 2, label.end(), hex);
}

// What UTS #46 makes of one character on its own: its ASCII form ("" when ICU fails) and the
// error bits.
struct Alone {
  std::string ascii;
  std::uint32_t errors = 0;
};

Alone mapAlone(const UIDNA* idna, std::string_view c) {
  std::array<char, 64> out;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uidna_nameToASCII_UTF8(idna, c.data(), static_cast<int32_t>(c.size()),
                                           out.data(), out.size(), &info, &status);
  if (U_FAILURE(status)) return {};
  return {std::string(out.data(), static_cast<std::size_t>(n)), info.errors};
}

// The first character of `name` (UTF-8) beyond ASCII for which `found` holds, given the
// character and what it maps to alone; empty when there is none.
template <class Found>
std::string_view firstBeyondAscii(const UIDNA* idna, std::string_view name, Found found) {
  for (int32_t i = 0, n = static_cast<int32_t>(name.size()); i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(name.data(), i, n, c);
    if (c < 0x80) continue;  // an ASCII character stands for itself
    const std::string_view one = name.substr(start, i - start);
    if (found(mapAlone(idna, one))) return one;
  }
  return {};
}

// Why `ascii`, what `name` maps to, is not labels of host characters: the first character that
// no host holds, and the character of `name` it came from when that is another ("⑴" is read as
// "(1)"), found by mapping each character on its own.
std::string labelFault(const UIDNA* idna, std::string_view name, std::string_view ascii) {
  const auto bad =
      std::find_if(ascii.begin(), ascii.end(), [](char c) { return c != '.' && !isHostChar(c); });
  if (bad == ascii.end()) return "an empty label";
  const std::string held = quote(std::string_view(&*bad, 1));
  const std::string_view source = firstBeyondAscii(
      idna, name, [&](const Alone& a) { return a.ascii.find(*bad) != std::string::npos; });
  if (source.empty()) return "host names can't hold " + held;
  const std::string to = mapAlone(idna, source).ascii;
  if (to.size() == 1)
    return quote(source) + " is read as " + held + ", which host names can't hold";
  return quote(source) + " is read as " + quote(to) + ", and host names can't hold " + held;
}

// Whether every label is non-empty and made of host characters only.
bool plainLabels(std::string_view ascii) {
  for (std::size_t start = 0;;) {
    const std::size_t dot = ascii.find('.', start);
    const std::string_view label = ascii.substr(start, dot - start);
    if (label.empty() || !std::all_of(label.begin(), label.end(), isHostChar)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<std::string> hostToAscii(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);  // the root, as in "example.com."
  const auto bad = [&](std::string_view why) {
    return Error("bad host " + quote(name) + (why.empty() ? "" : ": ") + std::string(why));
  };
  if (name.empty()) return Error("no host");
  if (!codePoints(name)) return bad("not UTF-8");
  const UIDNA* idna = mapper();
  if (!idna) return Error("host names beyond ASCII can't be mapped: ICU's data is missing");
  // Mostly shorter than the name; a longer one (a character that maps to many) is asked for
  // again with the length ICU gives.
  std::string out(name.size() + 64, '\0');
  UIDNAInfo info;
  UErrorCode status;
  for (int attempt = 0; attempt < 2; ++attempt) {
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    const int32_t n =
        uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    out.resize(static_cast<std::size_t>(std::max<int32_t>(n, 0)));
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
  }
  if (U_FAILURE(status)) return bad(u_errorName(status));
  if (const std::uint32_t errors = info.errors & ~kIgnored) {
    std::string why(describeErrors(errors));
    if (why.empty()) why = "a label that the rules for international names refuse";
    if (why == describeErrors(UIDNA_ERROR_DISALLOWED)) {
      const std::string_view c = firstBeyondAscii(
          idna, name, [](const Alone& a) { return (a.errors & UIDNA_ERROR_DISALLOWED) != 0; });
      if (!c.empty()) why += " (" + quote(c) + ")";
    }
    return bad(why);
  }
  // The root again, written as another full stop ("example.com\u3002").
  if (out.size() > 1 && out.ends_with('.')) out.pop_back();
  if (!plainLabels(out)) return bad(labelFault(idna, name, out));
  if (readsAsNumber(std::string_view(out).substr(out.rfind('.') + 1))) {
    return bad("it ends in a number, as an IPv4 address does");
  }
  return out;
}

}  // namespace mw::http
