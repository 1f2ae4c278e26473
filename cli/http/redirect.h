// The one rule for redirects, which the HTTP client and the WebSocket handshake both follow:
// which answers redirect, how many are followed, where they lead, and what a request keeps on
// the way.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "http/url.h"

namespace mw::http {

// Redirects followed in one chain: one request and at most this many more.
inline constexpr int kMaxRedirects = 9;

// Whether an answer with `status` and the Location header `location` ("" when none) is a
// redirect to follow: 301, 302, 303, 307 or 308, with somewhere to go.
bool isRedirect(int status, std::string_view location);

// `location` (written as people write it, absolute or a reference) resolved against `base`, the
// URL that answered with it, without a fragment. The error is a bare cause.
Result<std::string> resolveLocation(std::string_view base, std::string_view location);

// One chain of redirects, counted and reported the same for API requests and the WebSocket
// handshake: a request and at most kMaxRedirects more; the next redirect answer ends it.
class Redirects {
 public:
  struct Hop {
    std::string text;  // the next URL as sent
    Url url;
  };
  // Where the redirect answer of `from`, with the Location header `location`, leads: an http or
  // https URL, or ws or wss for a WebSocket's handshake (`webSocket`). Else the end of the
  // chain, as a bare cause: "stopped after 10 redirects", or why the location leads nowhere.
  Result<Hop> follow(std::string_view from, std::string_view location, bool webSocket);

 private:
  int followed_ = 0;
};

// Whether a redirect from `from` to `to` still carries the Authorization header of a chain
// that started at `first`: only to first's host or its subdomains (ports and letter case do
// not matter), and never from https to plain http.
bool keepsAuthorization(const Url& first, const Url& from, const Url& to);

// Whether the request after a redirect with `status` is a GET without a body: after 301, 302
// and 303, unless it was a HEAD.
bool becomesGet(int status, std::string_view method);

}  // namespace mw::http
