// Parsing URLs: Boost.URL for RFC 3986, with what it leaves to us around it (bytes beyond
// ASCII, IPv6 zones, the host's one form, messages that say what to mend).
#include "http/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "core/text.h"
#include "http/host_name.h"

namespace mw::http {
namespace {

std::uint16_t defaultPort(std::string_view scheme) {
  return scheme == "https" || scheme == "wss" ? 443 : 80;
}

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether `text` parses as a URL or reference without Boost.URL ending its host early (as it
// does at a port that is not a number, taking the rest as the path).
bool parsesWhole(std::string_view text) {
  const std::string escaped = escapeNonAscii(text);  // the view below points into it
  const auto ref = boost::urls::parse_uri_reference(escaped);
  return ref && (!ref->has_authority() || ref->encoded_path().empty() ||
                 ref->encoded_path().starts_with('/'));
}

// Where the password of `text` lies, as redactUrl has it: its first byte and the "@" after it;
// nullopt when there is none. The user part begins after "://" ("//" in a reference; at the
// start when there is neither: a proxy variable may leave the scheme out).
std::optional<std::pair<std::size_t, std::size_t>> passwordSpan(std::string_view text) {
  std::size_t start = 0;
  if (auto sep = text.find("://");
      sep != std::string_view::npos &&
      text.substr(0, sep).find_first_of("/?#") == std::string_view::npos) {
    start = sep + 3;
  } else if (text.starts_with("//")) {
    start = 2;
  }
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  std::size_t at = text.substr(start, end - start).rfind('@');
  if (at != std::string_view::npos) {
    at += start;
  } else {
    // Text that parses has no user part here; text that does not may have one that an
    // unescaped "/", "?" or "#" in the password cut short.
    at = text.rfind('@');
    if (at == std::string_view::npos || at < end || parsesWhole(text)) return std::nullopt;
  }
  const std::size_t colon = text.find(':', start);
  if (colon >= at) return std::nullopt;  // a user name alone
  if (text.substr(start, colon - start).find_first_of("/?#[]") != std::string_view::npos) {
    return std::nullopt;  // that ":" is a port's or an IPv6 address's
  }
  return std::pair(colon + 1, at);
}

// Whether `part`, a piece of `text`, overlaps its password: a fault there must not quote it.
bool inPassword(std::string_view text, std::string_view part) {
  const auto span = passwordSpan(text);
  if (!span) return false;
  const auto pos = static_cast<std::size_t>(part.data() - text.data());
  return pos < span->second && pos + part.size() > span->first;
}

// The fault of a host part or port that lies in the password: there the password most likely
// holds `cut`, the "/", "?" or "#" that ended the host part.
std::string cutPasswordFault(std::string_view what, char cut) {
  return "invalid URL: " + std::string(what) + ", or " + quote(std::string_view(&cut, 1)) +
         " unescaped in the password";
}

// The host as written in `text` (escaped; absolute): after "://" and any user part, before the
// port; an IPv6 address with its brackets.
std::string_view writtenHost(std::string_view text) {
  std::string_view host = text.substr(text.find("://") + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.rfind(':'));
}

// `text` with its %XX escapes decoded (they are all well formed: shapeFault checked them).
std::string decodeEscapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first character of UTF-8 text: the lead byte and the bytes that it says follow.
std::string_view firstCharacter(std::string_view text) {
  if (text.empty()) return text;
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return text.substr(0, length);
}

// What a person can mend in `text` (already escaped by escapeNonAscii) that keeps it from
// being a URL: the scheme, a character no URL holds, an escape, the brackets of an IPv6
// address, the port. "" when none of these is wrong. Nothing of a password is quoted.
std::string shapeFault(std::string_view text, bool absolute) {
  std::size_t authority = 0;
  if (absolute) {
    // A "://" after a "/", "?", "#" or "@" is in a path or a query ("h/x?u=https://y"): there
    // is no scheme, and what lies before it may hold a user part.
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos ||
        text.substr(0, sep).find_first_of("/?#@") != std::string_view::npos) {
      return "invalid URL: no scheme such as \"https://\"";
    }
    const std::string_view scheme = text.substr(0, sep);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0])) ||
        !std::all_of(scheme.begin(), scheme.end(), isSchemeChar)) {
      return "invalid URL: bad scheme " + quote(scheme);
    }
    const std::string lower = asciiLower(scheme);
    if (lower != "http" && lower != "https" && lower != "ws" && lower != "wss") {
      return "unsupported URL scheme " + quote(scheme);
    }
    authority = sep + 3;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F ||
        std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      if (inPassword(text, text.substr(i, 1))) {
        return "invalid URL: the password holds a character that a URL can't hold";
      }
      return "invalid URL: a URL can't hold " + quote(std::string_view(&c, 1));
    }
    if (c == '%' && !(i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2]))) {
      if (inPassword(text, text.substr(i, 3)))
        return "invalid URL: the password holds a bad escape";
      return "invalid URL: bad escape " + quote(text.substr(i, 3));
    }
  }
  if (!absolute) return "";
  std::string_view hostPort = text.substr(authority);
  const std::size_t cut = hostPort.find_first_of("/?#");
  hostPort = hostPort.substr(0, cut);
  if (auto at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);
  std::string_view port;
  if (hostPort.starts_with('[')) {
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return "invalid URL: no \"]\" after the IPv6 address";
    const std::string_view rest = hostPort.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) {
      return "invalid URL: unexpected " + quote(rest.substr(0, 1)) + " after the host";
    }
    port = rest.empty() ? rest : rest.substr(1);
  } else if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    port = hostPort.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (inPassword(text, port)) return cutPasswordFault("bad port", text[authority + cut]);
    return "invalid URL: bad port " + quote(port);
  }
  return "";
}

// An escape in a host may stand only for a byte of a non-ASCII character: "%2e" is no dot and
// "%00" no end of the name. A bare cause, or "" when the host's escapes are all of that kind.
std::string hostEscapeFault(std::string_view text) {
  const std::string_view host = writtenHost(text);
  if (host.starts_with('[')) return "";  // an IPv6 zone's "%25" is taken apart by takeZone
  for (auto pct = host.find('%'); pct != std::string_view::npos; pct = host.find('%', pct + 1)) {
    if (std::string_view("89abcdefABCDEF").find(host[pct + 1]) == std::string_view::npos) {
      return "invalid URL: bad host " + quote(host) + ": a host can't hold an escaped ASCII " +
             "character (" + quote(host.substr(pct, 3)) + ")";
    }
  }
  return "";
}

// Boost.URL does not take an IPv6 zone ("[fe80::1%25eth0]", RFC 6874): cuts it out of `text`
// and returns it ("" when there is none; nullopt when it is not made of unreserved characters).
std::optional<std::string> takeZone(std::string& text) {
  auto start = text.find("://");
  if (start == std::string::npos) return "";
  start += 3;
  auto end = std::min(text.find_first_of("/?#", start), text.size());
  auto open = text.find('[', start), close = text.find(']', start);
  if (open >= end || close >= end || close < open) return "";
  auto pct = text.find("%25", open);
  if (pct >= close) return "";
  std::string zone = text.substr(pct + 3, close - pct - 3);
  bool unreserved = !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~';
  });
  if (!unreserved) return std::nullopt;
  text.erase(pct, close - pct);
  return zone;
}

// The host of `u` checked, as Url::host holds it; a bare cause when it is not a valid host.
Result<std::string> checkedHost(const boost::urls::url_view& u, const std::string& zone) {
  auto bad = [&] { return Error("invalid URL: bad host " + quote(u.host_address())); };
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:  // a zone comes only inside brackets: never here
      return std::string(u.host_address());
    case boost::urls::host_type::ipv6:  // the zone names an interface: its case may matter
      return asciiLower(u.host_address()) + (zone.empty() ? "" : "%" + zone);
    case boost::urls::host_type::name:
      break;
    default:
      return bad();
  }
  if (u.encoded_host().empty()) return Error("invalid URL: no host");
  auto name = hostToAscii(u.host_address());
  if (!name) return Error("invalid URL: " + name.error().message());
  return std::move(*name);
}

}  // namespace

std::string redactUrl(std::string_view text) {
  const auto span = passwordSpan(text);
  if (!span) return std::string(text);
  std::string out(text.substr(0, span->first));
  out += "***";
  out += text.substr(span->second);
  return out;
}

std::string quoteUrl(std::string_view text) { return quote(redactUrl(text)); }

std::string requestFailure(std::string_view method, std::string_view url, std::string_view cause) {
  std::string out(method);
  out += ' ';
  out += quoteUrl(url);
  out += ": ";
  out += cause;
  return out;
}

std::string Url::authority() const {
  if (host.find(':') == std::string::npos) return host + ":" + std::to_string(port);
  auto zone = host.find('%');
  std::string inBrackets =
      zone == std::string::npos ? host : host.substr(0, zone) + "%25" + host.substr(zone + 1);
  return "[" + inBrackets + "]:" + std::to_string(port);
}

std::string Url::hostForHeader() const {
  if (host.find(':') == std::string::npos) return host;
  return "[" + host.substr(0, host.find('%')) + "]";
}

std::string Url::wireAuthority() const { return hostForHeader() + ":" + std::to_string(port); }

std::string Url::hostHeader() const {
  return port == defaultPort(scheme) ? hostForHeader() : wireAuthority();
}

std::string escapeNonAscii(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string urlFault(std::string_view text, bool absolute) {
  if (auto fault = shapeFault(text, absolute); !fault.empty()) return fault;
  if (!absolute) return "invalid URL: malformed";
  std::string_view authority = text.substr(text.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (!boost::urls::parse_authority(authority)) {
    // A password shown as "***" when it lies in the host part; one that runs on past it was cut
    // short there.
    const auto end = static_cast<std::size_t>(authority.data() - text.data()) + authority.size();
    if (const auto span = passwordSpan(text); span && span->second > end) {
      return cutPasswordFault("bad host part", text[end]);
    }
    return "invalid URL: bad host part " + quoteUrl(authority);
  }
  return "invalid URL: bad path, query or fragment";
}

Result<Url> parseUrl(std::string_view written) {
  std::string text = escapeNonAscii(written);
  if (auto fault = shapeFault(text, true); !fault.empty()) return Error(fault);
  if (auto fault = hostEscapeFault(text); !fault.empty()) return Error(fault);
  auto zone = takeZone(text);
  if (!zone) return Error("invalid URL: bad IPv6 zone");
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error(urlFault(text, true));
  Url url;
  url.scheme = asciiLower(parsed->scheme());
  // Boost.URL ends the host at the first character that cannot continue it and takes the rest
  // as the path, so "http://1.2.3.4.evil.example/" would reach 1.2.3.4.
  if (auto path = parsed->encoded_path(); !path.empty() && !path.starts_with('/')) {
    // Ended at an escape: the host as written goes on with characters beyond ASCII, which as a
    // name may have its own fault ("127.0.0.1%E3%80%82" ends in a number). Either way the
    // message shows what was typed, not its escape.
    if (path.starts_with('%')) {
      const std::string name = decodeEscapes(writtenHost(text));
      if (auto mapped = hostToAscii(name); !mapped) {
        return Error("invalid URL: " + mapped.error().message());
      }
      const std::string after = decodeEscapes(path.substr(0, 12));
      return Error("invalid URL: unexpected " + quote(firstCharacter(after)) + " after the host");
    }
    return Error("invalid URL: unexpected " + quote(path.substr(0, 1)) + " after the host");
  }
  auto host = checkedHost(*parsed, *zone);
  if (!host) return host.error();
  url.host = std::move(*host);
  url.port = defaultPort(url.scheme);
  if (parsed->has_port() && !parsed->port().empty()) {
    std::string_view digits = parsed->port();
    unsigned long n = 0;
    for (char c : digits) n = n * 10 + static_cast<unsigned long>(c - '0');  // digits only
    if (digits.size() > 5 || n == 0 || n > 65535) {
      return Error("invalid URL: bad port " + quote(digits));
    }
    url.port = static_cast<std::uint16_t>(n);
  }
  url.target = parsed->encoded_path();
  if (url.target.empty()) url.target = "/";
  if (parsed->has_query()) {
    url.target += '?';
    url.target += parsed->encoded_query();
  }
  return url;
}

}  // namespace mw::http
