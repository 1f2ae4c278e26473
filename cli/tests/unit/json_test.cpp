/*
 * Checks reading JSON into records and writing it back. Reading is tried on whole texts through
 * decodeInto() and on pieces through a Reader, which must agree on errors and, short of a syntax
 * error, on the records. Two kinds of fault run through the tests: a syntax error, and a value of
 * the wrong kind, which is reported while the rest is still read. Writing is checked on single
 * strings and on a config file that is then read back.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include "cmd/mw/devices.h"
#include "cmd/mw/config.h"

namespace mw {
namespace {

// The defaults A0 and T0 show which fields were touched. A syntax error leaves both alone, even
// when a good member came before it: {"api":"u",} keeps A0. A value of the wrong kind spoils only
// its own field, so "api" is still applied after "token":123. null changes nothing and is no
// fault.
TEST(JsonRead, ConfigRules) {
  struct Case {
    const char* name;
    std::string in;
    std::string api, token;  // starting from {"A0", "T0"}
    bool fault;
  } cases[] = {
      {"both", R"({"api":"u","token":"t"})", "u", "t", false},
      {"case variants", R"({"API":"u","Token":"t"})", "u", "t", false},
      {"last of case variants wins", R"({"token":"a","TOKEN":"b","token":"c"})", "A0", "c", false},
      {"unknown ignored", R"({"x":{"api":"no"},"api":"u"})", "u", "T0", false},
      {"null keeps", R"({"api":"u","token":null})", "u", "T0", false},
      {"wrong kind keeps, rest applies", R"({"token":123,"api":"u"})", "u", "T0", true},
      {"empty string replaces", R"({"api":""})", "", "T0", false},
      {"escapes", R"({"token":"a\u0026\"b\\"})", "A0", "a&\"b\\", false},
      {"white space around", " \r\n\t{\"token\":\"t\"}\n ", "A0", "t", false},
      {"trailing comma", R"({"api":"u",})", "A0", "T0", true},
      {"comment", "{\"api\":\"u\"} // c", "A0", "T0", true},
      {"byte-order mark", "\xef\xbb\xbf{\"api\":\"u\"}", "A0", "T0", true},
      {"second value", R"({"api":"u"} {})", "A0", "T0", true},
      {"empty", "", "A0", "T0", true},
      {"not an object", R"(["api","u"])", "A0", "T0", true},
      {"null document", "null", "A0", "T0", false},
      {"truncated", R"({"api":"u")", "A0", "T0", true},
  };
  for (const auto& c : cases) {
    Config cfg{"A0", "T0"};
    Error err = json::decodeInto(c.in, cfg);
    EXPECT_EQ(cfg.API, c.api) << c.name;
    EXPECT_EQ(cfg.Token, c.token) << c.name;
    EXPECT_EQ(bool(err), c.fault) << c.name << ": " << err.message();
  }
}

struct DeviceList {
  std::vector<Device> devices;
};
// Ties the member name to the list. Names match without regard to case, so "Devices" fills the
// same list.
void bindFields(json::Fields& f, DeviceList& l) { f.add("devices", l.devices); }

TEST(JsonRead, NestedRecordsAndLists) {
  DeviceList list;
  Error err = json::decodeInto(
      R"({"devices":[{"id":"d1","name":"a","status":"online","tags":["x","y"],"last_ip":"1.2.3.4"},
                     {"ID":"d2","tags":null,"last_ip":null,"extra":[1,{"deep":[]}]},
                     7,
                     {"id":"d4","tags":["p",1,null,"q"]}],
          "other":5})",
      list);
  // The first fault is the one reported: the 7 in the list comes before the 1 among the tags of
  // d4, which is of the wrong kind too.
  EXPECT_EQ(err.message(), "json: cannot read a number into \"devices\", which takes an object");
  // The 7 still takes up a place, as an empty Device, so the elements after it keep their
  // positions. The tags of d4 do the same, with "" for 1 and for null.
  ASSERT_EQ(list.devices.size(), 4u);
  EXPECT_EQ(list.devices[0].ID, "d1");
  EXPECT_EQ(list.devices[0].Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(list.devices[0].LastIP, "1.2.3.4");
  EXPECT_EQ(list.devices[1].ID, "d2");
  EXPECT_TRUE(list.devices[1].Tags.empty());
  EXPECT_FALSE(list.devices[1].LastIP.has_value());
  EXPECT_EQ(list.devices[2].ID, "");
  EXPECT_EQ(list.devices[3].Tags, (std::vector<std::string>{"p", "", "", "q"}));

  // A repeated list member replaces the earlier list.
  EXPECT_FALSE(
      json::decodeInto(R"({"devices":[{"id":"a"},{"id":"b"}],"Devices":[{"id":"c"}]})", list));
  // The list held four devices from the first decode, then a and b, so a single entry shows that
  // lists are replaced and not appended to.
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(list.devices[0].ID, "c");
}

// The reader, given a text in two or three pieces split anywhere, reports what decode() reports
// for the whole text, and a text that decodes without a syntax error reads into the same records.
TEST(JsonRead, InPiecesAsWhole) {
  const std::string texts[] = {
      R"({"devices":[{"id":"d1","name":"caf\u00e9 \ud83d\ude00","tags":["x","y"]},7,{"id":"d3"}]})",
      R"({"devices":[{"id":"d1"}],"Devices":[{"ID":"d2","last_ip":null}]})",
      " \r\n{\"devices\":[]}\n\t ",
      R"({"devices":[{"id":12345678901234567890},{"id":-1.5e3},{"id":true}]})",
      R"({"devices":[{"id":"a"}]} x)",
      R"({"devices":[{"id":"a"}]}  {})",
      R"({"devices":[{"id":"a"},]})",
      R"({"devices":[{"id":"a")",
      R"({"devices":[{"id":"a\x"}]})",
      R"({"devices":[{"id":"\ud800"},{"id":"a\udc00\ud83d\ude00\ud83d"},{"id":"\\ud800\\\ud83d"}]})",
      R"({"devices":[{"id":"\ud83d\u0041\ud83d\ud83d\ude00","na\udbffme":1}]})",
      R"({"devices":[{"id":"\ud800"}]} \ud800)",
      R"({"devices":[{"id":"\ud83d\ude"}]})",
      std::string("\v\0\0\xff", 4),  // not JSON's white space, so a fault where it stands
      "\xc2\xa0",
      "",
      "   ",
      "123",
      "nul",
  };
  auto ids = [](const DeviceList& l) {
    std::string out;
    for (const auto& d : l.devices) out += d.ID + "/" + d.LastIP.value_or("-") + ";";
    return out;
  };
  for (const auto& text : texts) {
    DeviceList whole;
    const Error wholeErr = json::decodeInto(text, whole);
    // Faults of the wrong kind say "cannot read"; any other message is taken as a syntax error.
    // After one of those the records are not compared, since decodeInto() leaves its target
    // untouched while the reader may have filled part of it before reaching the fault.
    const bool syntaxError =
        wholeErr && wholeErr.message().find("cannot read") == std::string::npos;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      // i visits every offset, so a cut falls inside each escape, number and UTF-8 sequence. j
      // starts at i, which makes the middle piece empty, and moves by 5 to keep the number of runs
      // down: i = 3 and j = 8 give the bytes 0-2, 3-7 and the rest.
      for (std::size_t j = i; j <= text.size(); j += 5) {
        DeviceList pieces;
        auto target = json::bind(pieces);
        json::Reader reader(*target);
        reader.write(std::string_view(text).substr(0, i));
        reader.write(std::string_view(text).substr(i, j - i));
        reader.write(std::string_view(text).substr(j));
        // Only finish() can tell that the text has ended, which is what makes a truncated or empty
        // text a fault.
        const Error err = reader.finish();
        ASSERT_EQ(err.message(), wholeErr.message()) << text << " split at " << i << ", " << j;
        if (!syntaxError) {
          ASSERT_EQ(ids(pieces), ids(whole)) << text << " split at " << i;
        }
      }
    }
  }
}

// Half a surrogate pair as an escape, alone, reads as U+FFFD; pairs, other escapes and escaped
// backslashes read as ever, and a fault elsewhere is reported at the same offset.
TEST(JsonRead, LoneSurrogateHalves) {
  const std::string fffd = "\xef\xbf\xbd", grin = "\xf0\x9f\x98\x80";
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("\ud800")", fffd},
      {R"("\uDBFF")", fffd},
      {R"("\udc00")", fffd},
      {R"("a\ud83dx")", "a" + fffd + "x"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\ud83d\ude00")", fffd + grin},
      {R"("\ud83d\ude00")", grin},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\\ud800")", R"(\ud800)"},
      {R"("\\\ud800")", "\\" + fffd},
      {R"("\\\\ud800")", R"(\\ud800)"},
      {R"("\"\ud800\"")", "\"" + fffd + "\""},
  };
  for (const auto& c : cases) {
    std::string got;
    const Error err = json::decodeInto(c.in, got);
    EXPECT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(got, c.want) << c.in;
  }
  for (std::string_view bad : {R"(["\ud800", x])", R"(["\ud800\u12"])", R"({"\udc00":1,})"}) {
    std::string mended(bad);
    // Both escapes are six characters long, so the later fault keeps its offset and the two
    // messages can be compared as they are.
    mended.replace(mended.find("\\ud"), 6, "\\ufffd");
    std::vector<std::string> a, b;
    EXPECT_EQ(json::decodeInto(bad, a).message(), json::decodeInto(mended, b).message()) << bad;
  }
}

TEST(JsonWrite, Strings) {
  // "<", ">" and "&" are escaped so that the text can stand inside HTML, and U+2028 and U+2029
  // because older JavaScript takes them for line ends; their neighbour U+202A stays as it is. The
  // control characters need the explicit length 6, since a plain literal would end at the NUL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {std::string("\n\r\t\x01\x1f\x00", 6), R"("\n\r\t\u0001\u001f\u0000")"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa", "\"\\u2028\\u2029\xe2\x80\xaa\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::encodeString(c.in), c.want) << c.in;
}

TEST(JsonWrite, ConfigFileRoundTrip) {
  Config cfg{"https://x.test/a<b>", "mwk_\"t\""};
  std::string text = encodeConfigFile(cfg);
  // Fixes the layout exactly: two spaces of indent, api before token, and no line feed after the
  // closing brace.
  EXPECT_EQ(
      text,
      "{\n  \"api\": \"https://x.test/a\\u003cb\\u003e\",\n  \"token\": \"mwk_\\\"t\\\"\"\n}");
  // Starts out empty, so both values must come from the text, with the escapes for "<", ">" and
  // the quotes undone.
  Config back;
  EXPECT_FALSE(json::decodeInto(text, back));
  EXPECT_EQ(back.API, cfg.API);
  EXPECT_EQ(back.Token, cfg.Token);
}

}  // namespace
}  // namespace mw
