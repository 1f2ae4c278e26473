/*
 * Checks how a port-forwarding argument is split into local port, host and remote port, and that
 * whatever doesn't fit gets one usage message quoting the argument.
 */
#include <gtest/gtest.h>

#include "cmd/mw/target.h"

namespace mw {
namespace {

TEST(ParseTarget, ValidForms) {
  struct Case {
    std::string arg;
    int local;
    std::string host;
    int remote;
  } cases[] = {
      {"22", 22, "127.0.0.1", 22},
      {"800:80", 800, "127.0.0.1", 80},
      {"800:10.0.0.5:80", 800, "10.0.0.5", 80},
      {"800::80", 800, "", 80},
      {"+22", 22, "127.0.0.1", 22},
      {"0022", 22, "127.0.0.1", 22},
      {"65535:1", 65535, "127.0.0.1", 1},
      {"1:DB.Internal :+0065535", 1, "DB.Internal ", 65535},  // the host is taken as written
      {"5000:db.internal:5432", 5000, "db.internal", 5432},
  };
  for (const auto& c : cases) {
    auto t = parseTarget(c.arg);
    ASSERT_TRUE(t.ok()) << c.arg << ": " << t.error().message();
    EXPECT_EQ(t->LocalPort, c.local) << c.arg;
    EXPECT_EQ(t->Host, c.host) << c.arg;
    EXPECT_EQ(t->RemotePort, c.remote) << c.arg;
  }
}

// Ports run from 1 to 65535, and a number too long for any integer type must fail rather than wrap
// into that range. Bracketed IPv6 hosts are refused too.
TEST(ParseTarget, InvalidFormsShareOneMessage) {
  const char* cases[] = {
      "",
      "0",
      "65536",
      "-22",
      "+",
      "-0",
      "800:",
      ":80",
      "localhost:22",
      "800:host:22:1",
      "[::1]:22",
      "800:[::1]:22",
      " 22",
      "22 ",
      "800: 80",
      "0x16",
      "2_2",
      "99999999999999999999",
      "22:0",
      "0:22",
      "++22",
      "+-22",
      "\xef\xbc\x92\xef\xbc\x92",
  };
  for (const char* arg : cases) {
    auto t = parseTarget(arg);
    ASSERT_FALSE(t.ok()) << arg;
    EXPECT_EQ(t.error().message(),
              "\"" + std::string(arg) + "\": use PORT, LOCAL:PORT or LOCAL:HOST:PORT");
  }
}

// Quotes, backslashes and newlines are escaped, so the message stays on one line.
TEST(ParseTarget, MessageQuotesTheArgument) {
  auto t = parseTarget("a\"b\\c:\n");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), R"("a\"b\\c:\n": use PORT, LOCAL:PORT or LOCAL:HOST:PORT)");
}

}  // namespace
}  // namespace mw
