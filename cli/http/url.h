// URLs as the client takes them: parsed once, their host checked and mapped to the one form
// every use takes, and their faults in words a person can act on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mw::http {

// An absolute http, https, ws or wss URL, taken apart for connecting.
struct Url {
  std::string scheme;  // lower case
  // Checked and in the one form that every use takes: a name in its ASCII form (hostToAscii),
  // an IPv4 address, or an IPv6 address without brackets ("fe80::1%eth0"
  // with a zone).
  std::string host;
  std::uint16_t port = 0;
  std::string target;  // path and query as written; "/" when the path is empty

  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // host:port as written, for messages and for telling origins apart: an IPv6 literal in
  // brackets, its zone as %25.
  std::string authority() const;
  // What goes on the wire never carries a zone, which means something only on this machine
  // (RFC 6874). The host as a Host header or request line holds it, an IPv6 literal in
  // brackets; host:port in that form (a CONNECT request's target); the Host header: the host,
  // and the port when it is not the scheme's default.
  std::string hostForHeader() const;
  std::string wireAuthority() const;
  std::string hostHeader() const;
};

// Parses `text`, written as people write it (characters beyond ASCII as they are, or escaped).
// Its host must be a valid one: a registered name that hostToAscii maps (escapes only for bytes
// beyond ASCII), an IPv4 address or a bracketed IPv6 address, with or without a zone. The
// error (a bare cause) says what is wrong.
Result<Url> parseUrl(std::string_view text);

// `text` with every byte beyond ASCII as a %XX escape, as browsers send what people type:
// URLs here are parsed as RFC 3986 has them, in ASCII. parseUrl does this itself.
std::string escapeNonAscii(std::string_view text);

// Why `text` (escaped as above; absolute, or else a reference) is not a URL, in words a person
// can act on: no scheme, an unsupported one, a character no URL holds, a bad escape or port.
// A bare cause, for text that a URL parser has refused.
std::string urlFault(std::string_view text, bool absolute);

// `text`, a URL as written (absolute or a reference), for a message: a password in its user part
// becomes "***" ("http://bob:***@proxy.test:3128"), and the rest stays as it is. Text that does
// not parse may hold an unescaped "/", "?" or "#" in its password, so there the password runs
// to the last "@" (hiding more than it, should that "@" have been in a path).
std::string redactUrl(std::string_view text);

// quote(redactUrl(text)): the way every message shows a URL.
std::string quoteUrl(std::string_view text);

// `METHOD "URL": cause`, the one form of every failure of a request, for example
//   GET "https://api.example.test/v1/devices": connect 127.0.0.1:9: connection refused
// Functions that return a bare cause say so; callers put it in this form. No message ever
// contains a request header's value, nor the URL's password (redactUrl).
std::string requestFailure(std::string_view method, std::string_view url, std::string_view cause);

}  // namespace mw::http
