// The environment's proxies: HTTPS_PROXY, HTTP_PROXY and NO_PROXY as curl and most tools read
// them.
#include "http/proxy_env.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "core/text.h"
#include "http/host_name.h"

namespace mw::http {
namespace {

// The first non-empty variable of `names`, or "" when none is set.
std::pair<std::string_view, std::string_view> firstEnv(std::array<const char*, 2> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v && *v) return {name, v};
  }
  return {"", ""};
}

std::optional<boost::asio::ip::address> parseIp(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

// Whether `a` lies in the range `cidr` ("10.0.0.0/8"). A mask that is not a number from 0 to
// the address's bits puts nothing in range, as curl and Go skip such an entry: read as 0,
// "10.0.0.0/x" would send every host past the proxy.
bool inRange(const boost::asio::ip::address& a, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto net = parseIp(cidr.substr(0, slash));
  if (!net || net->is_v4() != a.is_v4()) return false;
  const std::string_view digits = cidr.substr(slash + 1);
  if (digits.empty() || digits.size() > 3 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int bits = std::stoi(std::string(digits));
  if (bits > (a.is_v4() ? 32 : 128)) return false;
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
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((x[i / 8] & mask) != (n[i / 8] & mask)) return false;
  }
  return true;
}

// Splits a NO_PROXY entry into host and port ("" when none): "h", "h:80", "[::1]:80", "::1".
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return {entry, ""};
    auto rest = entry.substr(close + 1);
    return {entry.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : ""};
  }
  auto colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
    return {entry, ""};
  }
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

Result<Proxy> parseProxy(std::string_view variable, std::string_view value) {
  std::string text = escapeNonAscii(value);
  // Without a scheme of its own, as curl reads it: a "://" later on ("u:p@h:3128/?u=http://y")
  // does not make one.
  const std::size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0 ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(sep), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    text = "http://" + text;
  }
  auto fail = [&](std::string_view why) {
    return Error(std::string(variable) + ": invalid proxy URL " + quoteUrl(value) + ": " +
                 std::string(why));
  };
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(urlFault(text, true));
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

Result<std::optional<Proxy>> proxyFor(const Url& url) {
  auto [name, value] = url.secure() ? firstEnv({"HTTPS_PROXY", "https_proxy"})
                                    : firstEnv({"HTTP_PROXY", "http_proxy"});
  if (value.empty()) return std::optional<Proxy>();
  if (bypassesProxy(firstEnv({"NO_PROXY", "no_proxy"}).second, url)) {
    return std::optional<Proxy>();
  }
  auto proxy = parseProxy(name, value);
  if (!proxy) return proxy.error();
  return std::optional<Proxy>(std::move(*proxy));
}

bool bypassesProxy(std::string_view noProxy, const Url& url) {
  auto hostIp = parseIp(url.host);
  std::size_t start = 0;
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
    auto [host, port] = splitHostPort(entry);
    if (!port.empty() && port != std::to_string(url.port)) continue;
    if (auto ip = parseIp(host)) {
      if (hostIp && *ip == *hostIp) return true;
      continue;
    }
    while (host.starts_with('.') || host.starts_with("*."))
      host.remove_prefix(host[0] == '*' ? 2 : 1);
    if (host.empty()) continue;
    // In the form the URL's host has: "bücher.example" as "xn--bcher-kva.example". An ASCII
    // entry, lower case already, needs no mapping (ICU's costs 3,000 instructions an entry, on
    // each request) but for the root's dot. An entry that is no host name matches nothing.
    std::string domain(host);
    if (std::any_of(host.begin(), host.end(), [](char c) { return c & 0x80; })) {
      auto name = hostToAscii(host);
      if (!name) continue;
      domain = std::move(*name);
    } else if (domain.size() > 1 && domain.ends_with('.')) {
      domain.pop_back();
    }
    const std::string_view h = url.host;
    if (h == domain || (h.size() > domain.size() && h.ends_with(domain) &&
                        h[h.size() - domain.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::string basicAuthorization(std::string_view credentials) {
  namespace base64 = boost::beast::detail::base64;
  std::string encoded(base64::encoded_size(credentials.size()), '\0');
  encoded.resize(base64::encode(encoded.data(), credentials.data(), credentials.size()));
  return "Basic " + encoded;
}

}  // namespace mw::http
