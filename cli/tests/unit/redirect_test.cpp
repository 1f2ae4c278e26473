/*
 * Checks the decisions made when an HTTP answer points elsewhere: whether it is a redirect, where
 * its location leads, whether the method turns into GET and whether the Authorization header may
 * go along. Tables cover these as separate functions. The last two tests drive a Redirects object,
 * which resolves a location, checks its scheme and counts the hops, so each chain needs an object
 * of its own.
 */
#include "http/redirect.h"

#include <gtest/gtest.h>

#include <string>

#include "must_parse.h"

namespace mw::http {
namespace {

using test::mustParse;

// The header stays for the first host and its subdomains, whatever the port, and is dropped on a
// step from https to http. In the row from a.example.com back to example.com it is kept because
// the target equals the first host; measured against the previous hop, the target would be a
// parent domain and lose it.
TEST(KeepsAuthorization, Table) {
  struct Case {
    std::string first, from, to;
    bool keep;
  } cases[] = {
      {"https://api.example.com/a", "https://api.example.com/a", "https://api.example.com/b", true},
      {"https://api.example.com/a", "https://api.example.com/a", "https://API.Example.COM/b", true},
      {"https://api.example.com/a", "https://api.example.com/a", "https://api.example.com:8443/b",
       true},
      {"https://api.example.com/a", "https://api.example.com/a", "https://eu.api.example.com/",
       true},
      {"https://Example.com/a", "https://example.com/a", "https://x.y.EXAMPLE.com/", true},
      {"https://api.example.com/a", "https://api.example.com/a", "https://example.com/", false},
      {"https://api.example.com/a", "https://api.example.com/a", "https://evilapi.example.com/",
       false},
      {"https://api.example.com/a", "https://api.example.com/a", "https://api.example.com.evil/",
       false},
      {"https://127.0.0.1:1/a", "https://127.0.0.1:1/a", "https://localhost:1/a", false},
      {"https://127.0.0.1:1/a", "https://127.0.0.1:1/a", "https://127.0.0.1:2/a", true},
      // never from https to plain http, even on the same host
      {"https://api.example.com/a", "https://api.example.com/a", "http://api.example.com/a", false},
      {"http://api.example.com/a", "http://api.example.com/a", "http://api.example.com/b", true},
      {"http://api.example.com/a", "http://api.example.com/a", "https://api.example.com/b", true},
      // the first host decides, not the previous hop
      {"https://example.com/", "https://a.example.com/", "https://example.com/", true},
      {"https://a.example.com/", "https://a.example.com/", "https://b.example.com/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keepsAuthorization(mustParse(c.first), mustParse(c.from), mustParse(c.to)), c.keep)
        << c.first << " " << c.from << " -> " << c.to;
  }
}

// Both parts are needed: one of the five statuses 301, 302, 303, 307 and 308, and a location that
// isn't empty.
TEST(IsRedirect, Table) {
  struct Case {
    int status;
    std::string location;
    bool redirect;
  } cases[] = {
      {301, "/a", true},  {302, "/a", true},  {303, "/a", true},  {307, "/a", true},
      {308, "/a", true},  {300, "/a", false}, {304, "/a", false}, {305, "/a", false},
      {306, "/a", false}, {200, "/a", false}, {302, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRedirect(c.status, c.location), c.redirect) << c.status << " " << c.location;
  }
}

// Relative locations resolve against the directory of the base path: from /prefix/v1/devices,
// "../../v1/devices" climbs out of /prefix/v1/ to the root and gives /v1/devices. A fragment is
// dropped and bytes beyond ASCII are percent-encoded, while a raw space is an error.
TEST(ResolveLocation, Table) {
  struct Case {
    std::string base, location, resolved;  // resolved "" for an error
  } cases[] = {
      {"https://h/v1/devices", "https://g:8443/x?y", "https://g:8443/x?y"},
      {"https://h/v1/devices", "/v1/me", "https://h/v1/me"},
      {"https://h/prefix/v1/devices", "../../v1/devices", "https://h/v1/devices"},
      {"https://h/a/b?q", "c", "https://h/a/c"},
      {"https://h/a", "?t=1", "https://h/a?t=1"},
      {"https://h/a", "//g/b", "https://g/b"},
      {"https://h/a", "/b#frag", "https://h/b"},
      {"wss://h/relay?t=1", "/relay2?t=1", "wss://h/relay2?t=1"},
      {"https://h/a", "/caf\xc3\xa9", "https://h/caf%C3%A9"},
      {"https://h/a", "http://[bad", ""},
      {"https://h/a", "/a b", ""},
  };
  for (const auto& c : cases) {
    auto got = resolveLocation(c.base, c.location);
    if (c.resolved.empty()) {
      EXPECT_FALSE(got) << c.location;
    } else {
      // Stops the test here, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.location << ": " << got.error().message();
      EXPECT_EQ(*got, c.resolved) << c.location;
    }
  }
}

// A 303 turns PUT as well as POST into GET, while 307 and 308 keep POST. HEAD stays HEAD, since a
// GET would bring a body nobody asked for. For a GET the answer true changes nothing.
TEST(BecomesGet, Table) {
  struct Case {
    int status;
    std::string method;
    bool get;
  } cases[] = {
      {301, "POST", true},  {302, "POST", true},  {303, "POST", true},
      {303, "PUT", true},   {307, "POST", false}, {308, "POST", false},
      {302, "HEAD", false}, {303, "HEAD", false}, {302, "GET", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(becomesGet(c.status, c.method), c.get) << c.status << " " << c.method;
  }
}

// The count is the same whoever follows: nine hops, then the tenth redirect ends the chain.
TEST(Redirects, NineHopsThenTheTenthEnds) {
  for (bool webSocket : {false, true}) {
    Redirects chain;
    // Each round follows the same location from the same base, so a repeated URL alone doesn't end
    // a chain; only the count does.
    for (int i = 0; i < kMaxRedirects; ++i) {
      auto hop = chain.follow("https://h/a", "/b", webSocket);
      ASSERT_TRUE(hop) << i;
      EXPECT_EQ(hop->text, "https://h/b");
      EXPECT_EQ(hop->url.target, "/b");
    }
    auto end = chain.follow("https://h/a", "/b", webSocket);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "stopped after 10 redirects");
  }
}

// The flag decides whether ws and wss are accepted: the same wss location is followed with it and
// refused without it. Failures name the location they could not follow.
TEST(Redirects, WhereALocationLeadsNowhere) {
  struct Case {
    std::string location;
    bool webSocket;
    std::string failure;  // "" when it is followed
  } cases[] = {
      {"wss://h/relay?t=1", true, ""},
      {"ws://h/relay", true, ""},
      {"http://h/x", false, ""},
      {"wss://h/relay", false, "redirect to \"wss://h/relay\": unsupported URL scheme \"wss\""},
      {"ftp://h/x", true, "redirect to \"ftp://h/x\": unsupported URL scheme \"ftp\""},
      // the query, which may be a ticket, is not shown
      {"ftp://h/x?t=secret", true, "redirect to \"ftp://h/x\": unsupported URL scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    // A fresh chain for each row keeps the hops of earlier rows out of the count.
    Redirects chain;
    auto hop = chain.follow("https://h/a", c.location, c.webSocket);
    if (c.failure.empty()) {
      EXPECT_TRUE(hop) << c.location << ": " << hop.error().message();
    } else {
      ASSERT_FALSE(hop) << c.location;
      EXPECT_EQ(hop.error().message(), c.failure);
    }
  }
  Redirects chain;
  auto bad = chain.follow("https://h/a", "http://[bad", false);
  ASSERT_FALSE(bad);
  // Only the prefix is compared: a location that can't be parsed is still quoted as received, and
  // the wording of the parse error after it is left open.
  EXPECT_TRUE(bad.error().message().starts_with("redirect to \"http://[bad\": "))
      << bad.error().message();
}

}  // namespace
}  // namespace mw::http
