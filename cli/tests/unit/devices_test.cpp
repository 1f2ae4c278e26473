/*
 * Checks how a query picks one device: by exact ID, by name without regard to case, or by a long
 * enough ID prefix, and which error text appears when none or several match. Queries run through a
 * helper that turns either outcome into one string, so a table row can expect an ID or a full
 * message. Separate tests cover an empty query and the fields of the returned device.
 */
#include "cmd/mw/devices.h"

#include <gtest/gtest.h>

namespace mw {
namespace {

Device dev(std::string id, std::string name, std::string status = "online") {
  return Device{std::move(id), std::move(name), std::move(status), {}, std::nullopt};
}

// The ID that `query` resolves to, or the error message.
std::string resolved(const std::vector<Device>& devices, std::string_view query) {
  auto d = resolve(devices, query);
  return d.ok() ? d->ID : d.error().message();
}

TEST(Resolve, Table) {
  // The entries collide on purpose: d-7f3b02 is one device's ID and another's name, web and WEB
  // differ only in case, and d-aa is a name as well as the start of an ID. The device with an
  // empty ID is why the queries "" and ".marrowick" expect an empty string, which is its ID and
  // not a missing message.
  const std::vector<Device> fleet = {
      dev("d-7f3a01", "build-01"), dev("d-7f3b02", "build-02", "offline"),
      dev("d-9c0001", "web"),      dev("d-9c0002", "WEB", "offline"),
      dev("d-aa0001", "d-7f3b02"), dev("e-1234", "\xc3\x89t\xc3\xa9"),
      dev("Cap-0001", "caps"),     dev("x-\xc3\xa9t\xc3\xa9", "accents"),
      dev("", "nameless-id"),      dev("short", "d-aa"),
  };
  struct Case {
    std::string query, want;
  } cases[] = {
      {"d-7f3a01", "d-7f3a01"},
      {"BUILD-01", "d-7f3a01"},
      {"build-01.marrowick", "d-7f3a01"},
      {"build-01.marrowick.marrowick",
       "no device named \"build-01.marrowick\" (mw devices lists them)"},
      {"build-01.MARROWICK", "no device named \"build-01.MARROWICK\" (mw devices lists them)"},
      // an exact ID wins even over an earlier device's name
      {"d-7f3b02", "d-7f3b02"},
      {"Web",
       "\"Web\" matches 2 devices; use an id: d-9c0001 (web, online), d-9c0002 (WEB, "
       "offline)"},
      {"d-7f3a", "d-7f3a01"},
      {"D-7F3A", "d-7f3a01"},  // only the query is lowered
      {"d-7f",
       "\"d-7f\" matches 2 devices; use an id: d-7f3a01 (build-01, online), d-7f3b02 "
       "(build-02, offline)"},
      {"d-7", "no device named \"d-7\" (mw devices lists them)"},    // too short for a prefix
      {"Cap-", "no device named \"Cap-\" (mw devices lists them)"},  // IDs are not lowered
      {"cap-", "no device named \"cap-\" (mw devices lists them)"},
      {"\xc3\xa9T\xc3\x89", "e-1234"},
      {"X-\xc3\x89T", "x-\xc3\xa9t\xc3\xa9"},
      // a name match wins over prefix matches and is not counted twice
      {"d-aa", "short"},
      {".marrowick", ""},
      {"", ""},
      {"a\"b\n", "no device named \"a\\\"b\\n\" (mw devices lists them)"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(fleet, c.query), c.want) << c.query;
}

TEST(Resolve, EmptyListAndEmptyQuery) {
  EXPECT_EQ(resolved({}, "anything"), "no device named \"anything\" (mw devices lists them)");
  // Removing the suffix leaves an empty query, which must not match d1 as a prefix of its ID. The
  // message quotes what is left, not what was typed.
  EXPECT_EQ(resolved({dev("d1", "one")}, ".marrowick"),
            "no device named \"\" (mw devices lists them)");
  auto d = resolve({}, "x");
  EXPECT_FALSE(d.ok());
}

TEST(Resolve, ReturnsTheWholeDevice) {
  Device full{"d-1", "n", "online", {"a", "b"}, "10.0.0.1"};
  // The list is a temporary that ends with this statement, so the fields read below have to belong
  // to the result itself.
  auto d = resolve({full}, "N");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d->LastIP, "10.0.0.1");
}

}  // namespace
}  // namespace mw
