#include "http/redirect.h"

#include <gtest/gtest.h>

#include "must_parse.h"

namespace mw::http {
namespace {

using test::mustParse;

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

}  // namespace
}  // namespace mw::http
