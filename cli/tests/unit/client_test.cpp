/*
 * Compares whole strings for the message of a failed request and the text of a response status.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include "http/url.h"

namespace mw::http {
namespace {

TEST(Messages, FailureFormAndStatusText) {
  EXPECT_EQ(requestFailure("GET", "https://api.example.test/v1/devices",
                           "connect 127.0.0.1:9: connection refused"),
            "GET \"https://api.example.test/v1/devices\": connect 127.0.0.1:9: connection refused");
  EXPECT_EQ(statusText({500, "Internal Server Error", ""}), "500 Internal Server Error");
  // Without a reason phrase the standard one for 503 fills in; 299 has none, so its number stands
  // alone.
  EXPECT_EQ(statusText({503, "", ""}), "503 Service Unavailable");
  EXPECT_EQ(statusText({404, "Nope", ""}), "404 Nope");
  EXPECT_EQ(statusText({299, "", ""}), "299");
}

}  // namespace
}  // namespace mw::http
