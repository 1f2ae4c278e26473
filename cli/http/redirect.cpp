/*
 * Turns a redirect answer into the next URL to request and decides what that request keeps.
 * Redirects::follow counts the hop, has resolveLocation make the location absolute against the URL
 * that answered, and passes the result through parseUrl and a scheme check. The count is the only
 * state, so one Redirects object serves one chain; the free functions depend on their arguments
 * alone.
 */
#include "http/redirect.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/text.h"

namespace mw::http {

bool isRedirect(int status, std::string_view location) {
  const bool redirects =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirects && !location.empty();
}

Result<std::string> resolveLocation(std::string_view base, std::string_view location) {
  const std::string escaped = escapeNonAscii(location);
  auto ref = boost::urls::parse_uri_reference(escaped);
  // A reference such as "/a b" holds no "://", so urlFault names its space rather than a missing
  // scheme.
  if (!ref) return Error(urlFault(escaped, escaped.find("://") != std::string::npos));
  boost::urls::url resolved;
  const std::string escapedBase = escapeNonAscii(base);
  auto parsedBase = boost::urls::parse_uri(escapedBase);
  if (!parsedBase) return Error("invalid URL: " + parsedBase.error().message());
  if (auto r = boost::urls::resolve(*parsedBase, *ref, resolved); !r) {
    return Error("invalid URL: " + r.error().message());
  }
  resolved.remove_fragment();
  return std::string(resolved.buffer());
}

Result<Redirects::Hop> Redirects::follow(std::string_view from, std::string_view location,
                                         bool webSocket) {
  // After nine hops the tenth redirect answer stops here, hence the + 1 in the message.
  if (followed_ == kMaxRedirects) {
    return Error("stopped after " + std::to_string(kMaxRedirects + 1) + " redirects");
  }
  ++followed_;
  auto text = resolveLocation(from, location);
  // A failure of resolveLocation is carried into `url`, so the one check below reports it too, and
  // `text` is read only when it holds a value.
  auto url = text ? parseUrl(*text) : Result<Url>(text.error());
  if (url) {
    const std::string& s = url->scheme;
    if (!(s == "http" || s == "https" || (webSocket && (s == "ws" || s == "wss")))) {
      url = Error("unsupported URL scheme " + quote(s));
    }
  }
  // The location without its query, which may carry a credential (a relay's ticket, say), and
  // without its password.
  const std::string_view shown = location.substr(0, location.find('?'));
  if (!url) return Error("redirect to " + quoteUrl(shown) + ": " + url.error().message());
  return Hop{std::move(*text), std::move(*url)};
}

bool keepsAuthorization(const Url& first, const Url& from, const Url& to) {
  if (from.secure() && !to.secure()) return false;
  // Hosts are in one form already (parseUrl); no name ends in ".1.2.3.4", whose last label is
  // numeric, so an address has no subdomains here.
  const std::string &base = first.host, &host = to.host;
  // The dot keeps a mere suffix out: for "example.com", "api.example.com" passes and
  // "badexample.com" does not.
  return host == base || (host.size() > base.size() && host.ends_with(base) &&
                          host[host.size() - base.size() - 1] == '.');
}

bool becomesGet(int status, std::string_view method) {
  return (status == 301 || status == 302 || status == 303) && method != "HEAD";
}

}  // namespace mw::http
