// The HTTP proxy the environment names for a URL, if any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/url.h"

namespace mw::http {

// An HTTP proxy: http or https, with Basic credentials from the URL's user part.
struct Proxy {
  Url url;
  std::string credentials;  // "user:password", decoded; empty for none
  std::string name;         // scheme://host:port, never the credentials, for messages
};

// The proxy for `url` from HTTPS_PROXY/https_proxy (https, wss), HTTP_PROXY/http_proxy (http,
// ws) and NO_PROXY/no_proxy; nullopt for a direct connection. A proxy variable that does not
// parse is an error (a bare cause naming the variable).
Result<std::optional<Proxy>> proxyFor(const Url& url);

// True when the NO_PROXY list `noProxy` exempts `url` from the proxy. Entries are separated by
// commas: "*" (everything), a domain (itself and its subdomains; a leading dot is the same), an
// IP address or a CIDR range, each optionally with ":port". A domain is mapped as host names are
// (hostToAscii); an entry that is no host name, or whose mask is out of range, matches nothing.
bool bypassesProxy(std::string_view noProxy, const Url& url);

// The Proxy-Authorization value for Proxy::credentials ("user:password").
std::string basicAuthorization(std::string_view credentials);

}  // namespace mw::http
