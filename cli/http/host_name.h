// Host names as people write them, in the one ASCII form that DNS, TLS and HTTP take.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace mw::http {

// The ASCII form of the registered name `name` (UTF-8, escapes already decoded), as a browser
// makes it: UTS #46 mapping (case, width, compatibility forms, ignored characters, the other
// full stops), NFC, then Punycode for labels beyond ASCII; non-transitional, with the bidi and
// CONTEXTJ rules checked, STD3 and hyphen rules not. On top of that every label must be made
// of a-z, 0-9, '-' and '_', and a last label that reads as a number (an IPv4 address to the
// resolver) is refused. A trailing dot (the root) is dropped. The error is a bare cause.
Result<std::string> hostToAscii(std::string_view name);

}  // namespace mw::http
