/*
 * Builds errors with and without an exit code, wraps them and asks for their truth value, text and
 * code, then looks at a Result holding a value and at one holding an error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace mw {
namespace {

TEST(Error, NoErrorAndMessages) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  EXPECT_FALSE(none.findExitCode());

  Error e("no device named \"x\"");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message(), "no device named \"x\"");
  EXPECT_FALSE(e.findExitCode());
}

TEST(Error, ExitCodeIsFoundThroughWrapping) {
  EXPECT_EQ(Error::exitCode(255).message(), "exit 255");
  EXPECT_EQ(Error::exitCode(-1).message(), "exit -1");
  EXPECT_EQ(Error::exitCode(7).findExitCode(), 7);

  // The outermost exit status counts.
  Error inner = Error::exitCode(3).wrap("ssh failed");
  // wrap() replaces the text and does not prefix it, while the code 3 underneath can still be
  // found.
  EXPECT_EQ(inner.message(), "ssh failed");
  EXPECT_EQ(inner.findExitCode(), 3);
  EXPECT_EQ(Error::exitCode(9).wrap("a").wrap("b").findExitCode(), 9);
  EXPECT_FALSE(Error("plain").wrap("outer").findExitCode());
}

TEST(Result, ValueOrError) {
  Result<int> ok = 5;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  // error() may also be asked of a good result; it then tests false.
  EXPECT_FALSE(ok.error());
  Result<int> bad = Error("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace mw
