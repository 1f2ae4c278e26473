#include "http/url.h"

#include <gtest/gtest.h>

#include "must_parse.h"

namespace mw::http {
namespace {

using test::mustParse;

TEST(ParseUrl, Table) {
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
    EXPECT_FALSE(url.ok()) << c << " parsed as host " << (url.ok() ? url->host : "");
    if (!url.ok()) {
      EXPECT_TRUE(url.error().message().starts_with("invalid URL: ")) << c;
    }
  }
  auto nul = parseUrl("http://localhost%00.127.0.0.1:8080/");
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(),
            "invalid URL: bad host \"localhost%00.127.0.0.1\": a host can't hold an escaped ASCII "
            "character (\"%00\")");
  EXPECT_FALSE(parseUrl("http://" + std::string(64, 'a') + ".example/").ok());
  EXPECT_TRUE(parseUrl("http://" + std::string(63, 'a') + ".example/").ok());
}

// A URL in a message never shows its password, whether or not the URL parses: one that does
// not may hold "/", "?" or "#" unescaped in it.
TEST(RedactUrl, Table) {
  struct Case {
    std::string in, shown;
  } cases[] = {
      {"http://bob:Pr0xyPW@127.0.0.1:99999", "http://bob:***@127.0.0.1:99999"},
      {"https://alice:S3cretPW@api.example.test/v1/me", "https://alice:***@api.example.test/v1/me"},
      {"https://alice:@h/", "https://alice:***@h/"},
      {"bob:pw@proxy.test:3128", "bob:***@proxy.test:3128"},  // a proxy without its scheme
      {"//u:pw@h/x", "//u:***@h/x"},
      {"http://a:b@c@h/", "http://a:***@h/"},
      {"https://alice:S3c/re?t#PW@h:1/v1", "https://alice:***@h:1/v1"},  // does not parse
      {"https://alice:S3c retPW@h/", "https://alice:***@h/"},
      {"https://b\u00fcb:p\u00e4ss@h/", "https://b\u00fcb:***@h/"},
      // no password
      {"https://alice@h/", "https://alice@h/"},
      {"https://h/users/@me", "https://h/users/@me"},
      {"https://h:8443/a:b@c", "https://h:8443/a:b@c"},
      {"https://[fe80::1%25lo]:8443/x@y", "https://[fe80::1%25lo]:8443/x@y"},
      {"https://h/a b@c", "https://h/a b@c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUrl(c.in), c.shown) << c.in;
}

// Nor does the cause of a URL that does not parse: what would quote a piece of the password
// says what is wrong in words alone.
TEST(ParseUrl, FaultsQuoteNoPassword) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"https://alice:S3c/retPW@h:1/", "invalid URL: bad port, or \"/\" unescaped in the password"},
      {"https://alice:S3c#retPW@h:1/", "invalid URL: bad port, or \"#\" unescaped in the password"},
      {"https://alice:S3c retPW@h/",
       "invalid URL: the password holds a character that a URL can't hold"},
      {"https://alice:S3c%zzPW@h/", "invalid URL: the password holds a bad escape"},
      {"https://alice:S3cretPW@h:99999/", "invalid URL: bad port \"99999\""},
      {"https://alice:S3cretPW@h/a b", "invalid URL: a URL can't hold \" \""},
      {"alice:S3cretPW@h/x?u=https://y", "invalid URL: no scheme such as \"https://\""},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.in);
    ASSERT_FALSE(url.ok()) << c.in;
    EXPECT_EQ(url.error().message(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace mw::http
