/*
 * Checks which NO_PROXY entries let a URL skip its proxy, and which environment variable supplies
 * the proxy for a URL's scheme. The first test passes the list in as an argument and reads no
 * environment. The second one changes the process environment step by step, and each step builds
 * on the variables set before it, so their order matters.
 */
#include "http/proxy_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "must_parse.h"

namespace mw::http {
namespace {

using test::mustParse;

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
      // a mask that is not a number in range: the entry counts for nothing
      {"10.0.0.0/x", "https://127.1.2.3/", false},
      {"10.0.0.0/", "https://127.1.2.3/", false},
      {"10.0.0.0/33", "https://10.0.0.1/", false},
      {"10.0.0.0/-1", "https://10.0.0.1/", false},
      {"fd00::/129", "https://[fd00::1]/", false},
      {"0.0.0.0/0", "https://127.1.2.3/", true},
      {"10.0.0.0/32", "https://10.0.0.0/", true},
      {"::/0", "https://[fe80::1]/", true},
      // names beyond ASCII, mapped as the URL's host is
      {"bücher.example", "https://xn--bcher-kva.example/", true},
      {".BÜCHER.example", "https://api.b%C3%BCcher.example/", true},
      {"ｅｘａｍｐｌｅ.com", "https://example.com/", true},
      {"bücher.example", "https://bucher.example/", false},
      {"a／b.example", "https://b.example/", false},
      {"example.com.", "https://api.example.com/", true},  // the root's dot, mapped or not
      {"bücher.example.", "https://xn--bcher-kva.example/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassesProxy(c.noProxy, mustParse(c.url)), c.bypass)
        << "NO_PROXY=" << c.noProxy << " " << c.url;
  }
}

// A proxy is looked up by the scheme of the target: https reads the HTTPS pair of names, ws the
// HTTP one.
TEST(ProxyFor, SchemeSelectsVariableAndCredentialsStayOutOfTheName) {
  // Variables inherited from the shell running the tests would otherwise decide the results.
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
  // With no scheme given the proxy counts as http, and %40 in the password is decoded to "@" in
  // the credentials.
  setenv("https_proxy", "user:s%40cret@proxy.test:3128", 1);
  setenv("HTTP_PROXY", "https://plain.test", 1);
  auto p = proxyFor(mustParse("https://api.example.com/"));
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ((*p)->name, "http://proxy.test:3128");
  EXPECT_EQ((*p)->credentials, "user:s@cret");
  auto q = proxyFor(mustParse("ws://api.example.com/"));
  ASSERT_TRUE(q.ok() && q->has_value());
  // The port comes from the proxy's own https scheme, not from the ws target.
  EXPECT_EQ((*q)->name, "https://plain.test:443");

  // A bypassed host is a success holding no proxy, which callers must tell apart from an error.
  setenv("no_proxy", "example.com", 1);
  auto none = proxyFor(mustParse("https://api.example.com/"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  setenv("HTTPS_PROXY", "socks5://proxy.test:1080", 1);  // the upper-case name wins
  // The host has to lie outside example.com, since no_proxy is still set and would bypass the
  // proxy before its URL mattered. The valid https_proxy is still set too, yet the bad upper-case
  // value is reported instead of falling back to it.
  auto bad = proxyFor(mustParse("https://other.test/"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "HTTPS_PROXY: invalid proxy URL \"socks5://proxy.test:1080\": unsupported proxy "
            "scheme \"socks5\"");
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "no_proxy"}) unsetenv(name);
}

}  // namespace
}  // namespace mw::http
