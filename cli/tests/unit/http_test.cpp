/*
 * Checks the rules by which a request finds its host, its proxy and its credentials, mostly as
 * tables of input and expected result. URL texts go through parseUrl() first, and the resulting
 * Url is what the redirect and proxy rules take, so the parsing tables support the later ones.
 * Most tests are pure calls without a network. The proxy test is the exception in that it changes
 * the process environment, which it clears before and after.
 */
#include "http/http.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mw::http {
namespace {

// Parses a URL the test takes to be good. It returns a value, so it cannot use ASSERT, which needs
// a void function; on failure it records the error and returns an empty Url, and the rest of the
// table still runs.
Url mustParse(std::string_view text) {
  auto url = parseUrl(text);
  EXPECT_TRUE(url.ok()) << text << ": " << url.error().message();
  return url.ok() ? *url : Url{};
}

TEST(ParseUrl, Table) {
  // The expected parts are in their final form: scheme and host in lower case, an IPv6 host
  // without its brackets, an absent or empty port filled in from the scheme (443 for https and
  // wss, 80 for ws), and a target of path and query with "/" for no path and no fragment.
  struct Case {
    std::string in, scheme, host;
    int port;
    std::string target;
  } cases[] = {
      {"https://api.example.test/v1/devices", "https", "api.example.test", 443, "/v1/devices"},
      {"HTTP://API.Example.TEST:8080", "http", "api.example.test", 8080, "/"},
      {"https://127.0.0.1:4430/base/v1/me?x=1#frag", "https", "127.0.0.1", 4430, "/base/v1/me?x=1"},
      {"wss://[::1]/relay?t=abc", "wss", "::1", 443, "/relay?t=abc"},
      {"ws://h:/p", "ws", "h", 80, "/p"},
  };
  for (const auto& c : cases) {
    auto url = mustParse(c.in);
    EXPECT_EQ(url.scheme, c.scheme) << c.in;
    EXPECT_EQ(url.host, c.host) << c.in;
    EXPECT_EQ(url.port, c.port) << c.in;
    EXPECT_EQ(url.target, c.target) << c.in;
  }
  EXPECT_EQ(mustParse("wss://[::1]:8443/").authority(), "[::1]:8443");
  // authority() puts the brackets back and keeps the zone in its URL spelling "%25"; hostHeader()
  // leaves the zone out.
  EXPECT_EQ(mustParse("wss://[fe80::1%25lo]:8443/").authority(), "[fe80::1%25lo]:8443");
}

TEST(ParseUrl, Rejects) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"", "invalid URL: "},
      {"api.marrowick.com/v1/devices", "invalid URL: "},
      {"ftp://h/x", "unsupported URL scheme \"ftp\""},
      {"https:///v1/me", "invalid URL: no host"},
      {"https://h:99999/", "invalid URL: bad port \"99999\""},
      {"https://h/a b", "invalid URL: "},
  };
  // Each error is only a prefix. Where it is just "invalid URL: ", the wording after it is left
  // free.
  for (const auto& c : cases) {
    auto url = parseUrl(c.in);
    ASSERT_FALSE(url.ok()) << c.in;
    EXPECT_TRUE(url.error().message().starts_with(c.error))
        << c.in << ": " << url.error().message();
  }
}

// Every use of a host (the Authorization rule, the resolver, SNI and the certificate check,
// Host headers, proxies) takes Url::host, so it must be one unambiguous form.
TEST(ParseUrl, HostsInTheirOneForm) {
  struct Case {
    std::string in, host, header;
  } cases[] = {
      {"https://API.Example.COM./x", "api.example.com", "api.example.com"},
      {"https://a-b_c.example/", "a-b_c.example", "a-b_c.example"},
      {"https://10.1.2.3:8443/", "10.1.2.3", "10.1.2.3:8443"},
      {"https://[::FFFF:1.2.3.4]/", "::ffff:1.2.3.4", "[::ffff:1.2.3.4]"},
      // a zone means something only on this machine: never in a header
      {"https://[fe80::1%25eth0]:8443/", "fe80::1%eth0", "[fe80::1]:8443"},
      {"https://[FE80::1%25Wi-Fi_2]/", "fe80::1%Wi-Fi_2", "[fe80::1]"},
      // internationalised names go as A-labels: what DNS, SNI and certificates hold
      {"https://b%C3%BCcher.example/", "xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"https://B%C3%9CCHER.example/", "xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"https://%E4%BE%8B%E3%81%88.test/", "xn--r8jz45g.test", "xn--r8jz45g.test"},
      {"https://xn--bcher-kva.example/", "xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"https://%C3%BC.example/", "xn--tda.example", "xn--tda.example"},
      {"https://b\u00fccher.example/", "xn--bcher-kva.example", "xn--bcher-kva.example"},
      // mapped as browsers map them: ignored characters go, other full stops separate labels
      {"http://a%E2%80%8Bb/", "ab", "ab"},
      {"http://a%E3%80%82b/", "a.b", "a.b"},
      {"https://v1.0xfeed.example/", "v1.0xfeed.example", "v1.0xfeed.example"},
      {"https://api.0xbox/", "api.0xbox", "api.0xbox"},
  };
  for (const auto& c : cases) {
    auto url = mustParse(c.in);
    EXPECT_EQ(url.host, c.host) << c.in;
    EXPECT_EQ(url.hostHeader(), c.header) << c.in;
  }
}

// Each of these could be read as one host by the check and as another by whatever uses it later,
// so parsing must fail outright and not repair the text. The escapes stand in the URL as plain
// characters; "%00" becomes a NUL only when the parser decodes it.
TEST(ParseUrl, RefusesHostsThatCouldMeanAnotherHost) {
  const char* cases[] = {
      "http://localhost%00.127.0.0.1:8080/v1/devices",  // the resolver stops at the NUL
      "http://localhost%00%0d%0aX-Injected%3a%20yes:8080/",
      "http://a%0d%0ab/",
      "http://a%09b/",
      "http://a%20b/",
      "http://a%5cb/",  // backslash
      "http://a%2fb/",  // slash
      "http://evil%40api.example.com/",
      "http://localhost%2e127.0.0.1/",  // a dot spelled as an escape
      "http://%41pi.example.com/",      // any ASCII byte spelled as an escape
      "http://a..b/",
      "http://.a/",
      "http://a%C3/",         // not UTF-8
      "http://a%EF%BC%8Fb/",  // a full-width slash, which maps to "/"
      "http://1.2.3/",        // the resolver would read these as IPv4 addresses
      "http://0x7f.1/",
      "http://a.0x7f/",
      "http://a.0x/",
      "http://2130706433/",
      "http://[v1.x]/",
      "http://127.0.0.1.evil.example/",  // not 127.0.0.1 with a path ".evil.example/"
      "http://127.0.0.1x/",
      "http://user@evil@127.0.0.1/",
      "http://10.1.2.3%2525eth0/",
      "http://[fe80::1%25]/",
      "http://[fe80::1%25a%2fb]/",
      "http://[fe80::1%25a b]/",
  };
  for (const char* c : cases) {
    auto url = parseUrl(c);
    // Names the host that was accepted by mistake, which shows what the parser made of the text.
    EXPECT_FALSE(url.ok()) << c << " parsed as host " << (url.ok() ? url->host : "");
    if (!url.ok()) {
      EXPECT_TRUE(url.error().message().starts_with("invalid URL: ")) << c;
    }
  }
  // The NUL decoded from "%00" is shown as the four characters \x00, so the message stays
  // printable and is not cut short at that byte.
  auto nul = parseUrl("http://localhost%00.127.0.0.1:8080/");
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "invalid URL: bad host \"localhost\\x00.127.0.0.1\"");
  // A DNS label holds at most 63 bytes: 64 letters are refused and 63 pass.
  EXPECT_FALSE(parseUrl("http://" + std::string(64, 'a') + ".example/").ok());
  EXPECT_TRUE(parseUrl("http://" + std::string(63, 'a') + ".example/").ok());
}

TEST(KeepsAuthorization, Table) {
  // first is the URL the request began with, from the hop that redirects and to its target. The
  // host of to must equal that of first or lie below it after a dot: "eu.api.example.com" passes
  // for "api.example.com", while "evilapi.example.com" only ends in the same letters. Ports do not
  // count. from matters for the scheme, as a step from https down to http drops the header.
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

// The client gives up an idle connection one second before the server says it will, so that a
// request is not sent just as the server closes. timeout=5 gives 4 s and timeout=90 gives 89 s;
// from 91 on kMaxIdleTime is the limit, also for a number too large for an integer. At timeout=1
// nothing is left, so the result is zero.
TEST(IdleLimit, AtMostNinetySecondsAndASecondShortOfTheServers) {
  using std::chrono::seconds;
  struct Case {
    std::string keepAlive;
    Clock::duration limit;
  } cases[] = {
      {"", kMaxIdleTime},
      {"max=100", kMaxIdleTime},
      {"timeout=5, max=100", seconds(4)},
      {"max=100,Timeout = 30", seconds(29)},
      {"timeout=\"10\"", seconds(9)},
      {"timeout=90", seconds(89)},
      {"timeout=91", kMaxIdleTime},
      {"timeout=99999999999999999999", kMaxIdleTime},
      {"timeout=1", Clock::duration::zero()},  // it is not worth keeping
      {"timeout=0", Clock::duration::zero()},
      // what does not read as a number of seconds says nothing
      {"timeout=", kMaxIdleTime},
      {"timeout=5s", kMaxIdleTime},
      {"timeout=-5", kMaxIdleTime},
      {"timeouts=5", kMaxIdleTime},
  };
  for (const auto& c : cases) EXPECT_EQ(idleLimit(c.keepAlive), c.limit) << c.keepAlive;
}

TEST(BypassesProxy, Table) {
  struct Case {
    std::string noProxy, url;
    bool bypass;
  } cases[] = {
      {"", "https://api.example.com/", false},
      {"*", "https://api.example.com/", true},
      {"example.com", "https://example.com/", true},
      {"example.com", "https://api.example.com/", true},
      {".example.com", "https://api.example.com/", true},
      {".example.com", "https://example.com/", true},
      {"*.example.com", "https://api.example.com/", true},
      {"example.com", "https://notexample.com/", false},
      {"example.com", "https://example.com.evil/", false},
      {" other.org , EXAMPLE.com ", "https://Api.Example.com/", true},
      {"example.com:8443", "https://example.com:8443/", true},
      {"example.com:8443", "https://example.com/", false},
      {"127.0.0.1", "https://127.0.0.1:4430/", true},
      {"127.0.0.1:4430", "https://127.0.0.1:4430/", true},
      {"127.0.0.1:80", "https://127.0.0.1:4430/", false},
      {"localhost", "https://127.0.0.1/", false},  // names are not resolved
      {"127.0.0.0/8", "https://127.1.2.3/", true},
      {"10.0.0.0/8", "https://127.1.2.3/", false},
      {"10.0.0.0/8", "https://ten.example/", false},
      {"::1", "https://[::1]:4430/", true},
      {"[::1]:4430", "https://[::1]:4430/", true},
      {"fd00::/8", "https://[fd12::1]/", true},
      {"fd00::/8", "https://[fe80::1]/", false},
      {",,", "https://example.com/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassesProxy(c.noProxy, mustParse(c.url)), c.bypass)
        << "NO_PROXY=" << c.noProxy << " " << c.url;
  }
}

TEST(ProxyFor, SchemeSelectsVariableAndCredentialsStayOutOfTheName) {
  // The environment belongs to the whole process, so proxy settings of the machine running the
  // test are removed first; they would otherwise decide the results.
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
  // A proxy without a scheme counts as http. The "%40" is an escaped "@" within the password, so
  // the host starts only after the later, literal "@".
  setenv("https_proxy", "user:s%40cret@proxy.test:3128", 1);
  setenv("HTTP_PROXY", "https://plain.test", 1);
  // The result has two layers: the Result fails when a variable cannot be used, and the optional
  // inside is empty when the request goes direct.
  auto p = proxyFor(mustParse("https://api.example.com/"));
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ((*p)->name, "http://proxy.test:3128");
  EXPECT_EQ((*p)->credentials, "user:s@cret");
  // ws takes HTTP_PROXY just as http does. The value names no port, so the https proxy's default,
  // 443, appears in the name.
  auto q = proxyFor(mustParse("ws://api.example.com/"));
  ASSERT_TRUE(q.ok() && q->has_value());
  EXPECT_EQ((*q)->name, "https://plain.test:443");

  // "example.com" also covers api.example.com, so the answer is a success with no proxy, although
  // https_proxy is still set.
  setenv("no_proxy", "example.com", 1);
  auto none = proxyFor(mustParse("https://api.example.com/"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  setenv("HTTPS_PROXY", "socks5://proxy.test:1080", 1);  // the upper-case name wins
  // The host has to be one that no_proxy does not cover, or the bad value might go unnoticed. The
  // message starts with the variable's name, which tells the user which setting to change.
  auto bad = proxyFor(mustParse("https://other.test/"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "HTTPS_PROXY: invalid proxy URL \"socks5://proxy.test:1080\": unsupported proxy "
            "scheme \"socks5\"");
  // Removes the variables set above, so that later tests in the same process do not pick them up.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "no_proxy"}) unsetenv(name);
}

TEST(Messages, FailureFormAndStatusText) {
  EXPECT_EQ(requestFailure("GET", "https://api.example.test/v1/devices",
                           "connect 127.0.0.1:9: connection refused"),
            "GET \"https://api.example.test/v1/devices\": connect 127.0.0.1:9: connection refused");
  EXPECT_EQ(statusText({500, "Internal Server Error", ""}), "500 Internal Server Error");
  // An empty reason gets the standard phrase, a given one such as "Nope" is kept even though it is
  // not standard, and a code without a standard phrase is shown bare.
  EXPECT_EQ(statusText({503, "", ""}), "503 Service Unavailable");
  EXPECT_EQ(statusText({404, "Nope", ""}), "404 Nope");
  EXPECT_EQ(statusText({299, "", ""}), "299");
}

}  // namespace
}  // namespace mw::http
