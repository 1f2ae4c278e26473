// URLs and the decisions made on them and on answers: proxy selection, NO_PROXY, Authorization
// on redirects, how long an idle connection is kept.
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "platform/http.h"
#include "platform/text.h"

namespace mw::http {
namespace {

// Changes A to Z alone, whatever the locale, so bytes beyond ASCII pass through untouched.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects the scheme in lower case, as Url::scheme holds it; a scheme other than https and wss
// gets 80.
std::uint16_t defaultPort(std::string_view scheme) {
  return scheme == "https" || scheme == "wss" ? 443 : 80;
}

// The first non-empty variable of `names`, or "" when none is set.
std::pair<std::string_view, std::string_view> firstEnv(std::array<const char*, 2> names) {
  // The order of `names` is the precedence. A variable that is set but empty counts as unset, so
  // the next one is tried. The returned value points into the environment itself, so it holds only
  // until that variable is changed.
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v && *v) return {name, v};
  }
  return {"", ""};
}

std::optional<boost::asio::ip::address> parseIp(std::string_view s) {
  // The error-code overload turns text that is no address into nullopt instead of an exception.
  // Brackets must already be gone: "::1" parses, "[::1]" does not.
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

bool inRange(const boost::asio::ip::address& a, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto net = parseIp(cidr.substr(0, slash));
  // Refusing mixed families here also keeps the two byte arrays below the same length.
  if (!net || net->is_v4() != a.is_v4()) return false;
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  auto bytesOf = [](const boost::asio::ip::address& x) {
    std::vector<unsigned char> b;
    if (x.is_v4()) {
      auto v = x.to_v4().to_bytes();
      b.assign(v.begin(), v.end());
    } else {
      auto v = x.to_v6().to_bytes();
      b.assign(v.begin(), v.end());
    }
    return b;
  };
  auto x = bytesOf(a), n = bytesOf(*net);
  // Keeps the loop inside the arrays: a length of 64 on an IPv4 range becomes 32.
  bits = std::clamp(bits, 0, static_cast<int>(x.size() * 8));
  for (int i = 0; i < bits; ++i) {
    // Bits count from the most significant end of each byte, as prefix lengths do: bit 9 is byte
    // 1, mask 0x40.
    int mask = 0x80 >> (i % 8);
    if ((x[i / 8] & mask) != (n[i / 8] & mask)) return false;
  }
  return true;
}

// Splits a NO_PROXY entry into host and port ("" when none): "h", "h:80", "[::1]:80", "::1".
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    // Without a closing bracket the entry comes back whole; it then parses as no address and is
    // compared as a name.
    if (close == std::string_view::npos) return {entry, ""};
    auto rest = entry.substr(close + 1);
    return {entry.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : ""};
  }
  auto colon = entry.find(':');
  // Two or more colons outside brackets mean a bare IPv6 address, so none of them starts a port.
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
    return {entry, ""};
  }
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

// RFC 3492's Punycode for one label's code points, at least one of them beyond ASCII.
std::string punycode(const std::u32string& label) {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    for (; delta > ((kBase - kTmin) * kTmax) / 2; k += kBase) delta /= kBase - kTmin;
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : label) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72, handled = basic;
  while (handled < label.size()) {
    std::uint32_t m = 0x10FFFF;
    for (char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (handled + 1);  // labels are at most 63 code points: no overflow
    n = m;
    for (char32_t c : label) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

bool isAsciiHostChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A registered name in the one form that every later use takes (the Authorization rule, the
// resolver, SNI and the certificate check, Host headers, proxy rules): lower case, labels of
// letters, digits, '-' and '_', non-ASCII labels as "xn--" Punycode. nullopt for anything else,
// so that no byte can mean one host to us and another to the resolver or a server.
std::optional<std::string> hostName(std::string_view decoded) {
  if (decoded.ends_with('.')) decoded.remove_suffix(1);  // the root, as in "example.com."
  auto points = codePoints(toLower(decoded));
  if (!points || points->empty()) return std::nullopt;
  std::string out;
  std::u32string_view rest = *points;
  std::u32string_view last;
  for (;;) {
    auto dot = rest.find(U'.');
    last = rest.substr(0, dot);
    if (last.empty() || last.size() > 63) return std::nullopt;
    bool ascii = true;
    for (char32_t c : last) {
      if (c < 0x80 ? !isAsciiHostChar(c) : !isLetterMarkOrDigit(c)) return std::nullopt;
      ascii = ascii && c < 0x80;
    }
    std::string label =
        ascii ? std::string(last.begin(), last.end()) : "xn--" + punycode(std::u32string(last));
    if (label.size() > 63) return std::nullopt;
    out += label;
    if (dot == std::u32string_view::npos) break;
    out += '.';
    rest.remove_prefix(dot + 1);
  }
  // A numeric last label makes the resolver read the name as an IPv4 address ("1.2.3",
  // "0x7f.1"), which is not the host the rules above saw.
  auto isDigit = [](char32_t c) { return c >= '0' && c <= '9'; };
  auto isHex = [&](char32_t c) { return isDigit(c) || (c >= 'a' && c <= 'f'); };
  if (std::all_of(last.begin(), last.end(), isDigit) ||
      (last.starts_with(U"0x") && std::all_of(last.begin() + 2, last.end(), isHex))) {
    return std::nullopt;
  }
  if (out.size() > 253) return std::nullopt;
  return out;
}

// Boost.URL does not take an IPv6 zone ("[fe80::1%25eth0]", RFC 6874): cuts it out of `text`
// and returns it ("" when there is none; nullopt when it is not made of unreserved characters).
std::optional<std::string> takeZone(std::string& text) {
  auto start = text.find("://");
  if (start == std::string::npos) return "";
  start += 3;
  // Limits the search to the authority, so brackets in a path or query are left alone. A bracket
  // that is not found gives npos, which the `>= end` tests below also cover.
  auto end = std::min(text.find_first_of("/?#", start), text.size());
  auto open = text.find('[', start), close = text.find(']', start);
  if (open >= end || close >= end || close < open) return "";
  auto pct = text.find("%25", open);
  if (pct >= close) return "";
  // The 3 is the length of "%25". An empty zone, as in "[fe80::1%25]", is refused like one with a
  // bad character.
  std::string zone = text.substr(pct + 3, close - pct - 3);
  bool unreserved = !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~';
  });
  if (!unreserved) return std::nullopt;
  // Cuts from the "%25" up to the ']', which stays so that the address still parses.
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
  // An escape may stand only for a byte of a non-ASCII character: "%2e" is no dot and "%00" no
  // end of the name.
  std::string_view encoded = u.encoded_host();
  for (auto pct = encoded.find('%'); pct != std::string_view::npos;
       pct = encoded.find('%', pct + 1)) {
    if (pct + 1 >= encoded.size() ||
        std::string_view("89abcdefABCDEF").find(encoded[pct + 1]) == std::string_view::npos) {
      return bad();
    }
  }
  auto name = hostName(u.host_address());
  if (!name) return bad();
  return std::move(*name);
}

Result<Proxy> parseProxy(std::string_view variable, std::string_view value) {
  std::string text(value);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto fail = [&](std::string_view why) {
    return Error(std::string(variable) + ": invalid proxy URL " + quote(value) + ": " +
                 std::string(why));
  };
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(parsed.error().message());
  auto scheme = asciiLower(parsed->scheme());
  if (scheme != "http" && scheme != "https")
    return fail("unsupported proxy scheme " + quote(scheme));
  auto url = parseUrl(text);
  if (!url) return fail(url.error().message());
  Proxy p;
  p.url = std::move(*url);
  if (parsed->has_userinfo()) p.credentials = parsed->userinfo();
  p.name = p.url.scheme + "://" + p.url.authority();
  return p;
}

}  // namespace

std::string requestFailure(std::string_view method, std::string_view url, std::string_view cause) {
  std::string out(method);
  out += ' ';
  out += quote(url);
  out += ": ";
  out += cause;
  return out;
}

std::string Url::authority() const { return hostForHeader() + ":" + std::to_string(port); }

std::string Url::hostForHeader() const {
  if (host.find(':') == std::string::npos) return host;
  auto zone = host.find('%');
  if (zone == std::string::npos) return "[" + host + "]";
  return "[" + host.substr(0, zone) + "%25" + host.substr(zone + 1) + "]";
}

std::string Url::hostHeader() const {
  return port == defaultPort(scheme) ? hostForHeader() : authority();
}

Result<Url> parseUrl(std::string_view text) {
  std::string withoutZone(text);
  auto zone = takeZone(withoutZone);
  if (!zone) return Error("invalid URL: bad IPv6 zone");
  auto parsed = boost::urls::parse_uri(withoutZone);
  if (!parsed) return Error("invalid URL: " + parsed.error().message());
  Url url;
  url.scheme = asciiLower(parsed->scheme());
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss") {
    return Error("unsupported URL scheme " + quote(parsed->scheme()));
  }
  // Boost.URL ends the host at the first character that cannot continue it and takes the rest
  // as the path, so "http://1.2.3.4.evil.example/" would reach 1.2.3.4.
  if (auto path = parsed->encoded_path(); !path.empty() && !path.starts_with('/')) {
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

Result<std::optional<Proxy>> proxyFor(const Url& url) {
  auto [name, value] = url.secure() ? firstEnv({"HTTPS_PROXY", "https_proxy"})
                                    : firstEnv({"HTTP_PROXY", "http_proxy"});
  if (value.empty()) return std::optional<Proxy>();
  // Asked before the proxy variable is parsed, so a malformed one causes no error for an exempt
  // URL.
  if (bypassesProxy(firstEnv({"NO_PROXY", "no_proxy"}).second, url)) {
    return std::optional<Proxy>();
  }
  auto proxy = parseProxy(name, value);
  if (!proxy) return proxy.error();
  return std::optional<Proxy>(std::move(*proxy));
}

bool bypassesProxy(std::string_view noProxy, const Url& url) {
  // Stays empty for a host name. Names are not looked up here, so address and range entries match
  // only URLs written with an address.
  auto hostIp = parseIp(url.host);
  std::size_t start = 0;
  // For "a,b" the passes start at 0 and 2; the last sets `start` to 4, past the size of 3, and the
  // loop ends.
  while (start <= noProxy.size()) {
    auto end = std::min(noProxy.find(',', start), noProxy.size());
    auto entry = asciiLower(trimSpace(noProxy.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (hostIp && inRange(*hostIp, entry)) return true;
      continue;
    }
    // Both are views into `entry`, valid for this pass only.
    auto [host, port] = splitHostPort(entry);
    if (!port.empty() && port != std::to_string(url.port)) continue;
    // Compares addresses, not text, so "0:0:0:0:0:0:0:1" exempts "::1".
    if (auto ip = parseIp(host)) {
      if (hostIp && *ip == *hostIp) return true;
      continue;
    }
    // ".example.test" and "*.example.test" both become "example.test", which matches the domain
    // itself too.
    while (host.starts_with('.') || host.starts_with("*."))
      host.remove_prefix(host[0] == '*' ? 2 : 1);
    if (host.empty()) continue;
    std::string_view h = url.host;
    // The dot test keeps whole labels apart: for "example.test", "api.example.test" has '.' at
    // index 3 and matches, while "badexample.test" has 'd' at index 2 and does not. The size test
    // keeps that index from wrapping.
    if (h == host ||
        (h.size() > host.size() && h.ends_with(host) && h[h.size() - host.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

bool keepsAuthorization(const Url& first, const Url& from, const Url& to) {
  // Judges this hop alone; going from http up to https passes.
  if (from.secure() && !to.secure()) return false;
  // Hosts are in one form already (parseUrl); no name ends in ".1.2.3.4", whose last label is
  // numeric, so an address has no subdomains here.
  const std::string &base = first.host, &host = to.host;
  // Works downwards only: a chain begun at "api.example.test" loses the header on its way to
  // "example.test".
  return host == base || (host.size() > base.size() && host.ends_with(base) &&
                          host[host.size() - base.size() - 1] == '.');
}

// The first "timeout" parameter decides; others, such as "max", are skipped. "timeout=5" gives 4
// seconds, "timeout=300" gives 90.
Clock::duration idleLimit(std::string_view keepAlive) {
  for (std::size_t start = 0; start <= keepAlive.size();) {
    const auto end = std::min(keepAlive.find(',', start), keepAlive.size());
    const auto param = keepAlive.substr(start, end - start);
    start = end + 1;
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || asciiLower(trimSpace(param.substr(0, eq))) != "timeout") {
      continue;
    }
    auto value = trimSpace(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // A value that is not a plain number ends the search and leaves the default limit.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) break;
    std::chrono::seconds::rep seconds = 0;
    // Capping at 91 after each digit keeps a long number from overflowing, and still gives the
    // full 90 once the second is taken off.
    for (char c : value) seconds = std::min(seconds * 10 + (c - '0'), kMaxIdleTime.count() + 1);
    // With 0 or 1 announced, nothing is left after taking off the second.
    if (seconds <= 1) return Clock::duration::zero();
    return std::min<Clock::duration>(kMaxIdleTime, std::chrono::seconds(seconds - 1));
  }
  return kMaxIdleTime;
}

}  // namespace mw::http
