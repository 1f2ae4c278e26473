// Parses a URL that a test expects to parse.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "http/url.h"

namespace mw::http::test {

inline Url mustParse(std::string_view text) {
  auto url = parseUrl(text);
  EXPECT_TRUE(url.ok()) << text << ": " << url.error().message();
  return url.ok() ? *url : Url{};
}

}  // namespace mw::http::test
