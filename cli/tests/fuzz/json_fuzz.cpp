// The JSON reader on everything the service and the configuration file hand mw: the device
// list (whole, and in pieces as it arrives), a ticket answer, an error body, the configuration;
// and strings written then read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mw/devices.h"
#include "cmd/mw/config.h"
#include "core/json.h"
#include "fuzz.h"
#include "records.h"

namespace {

using fuzz::DeviceList;
using fuzz::Ticket;

struct ErrorBody {
  std::string error;
};
void bindFields(mw::json::Fields& f, ErrorBody& b) { f.add("error", b.error); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  DeviceList devices;
  const mw::Error whole = mw::json::decodeInto(text, devices);
  // Read as it arrives, in two pieces cut where the first byte says, it gives the same verdict.
  // (Boost.JSON may stop a byte or two apart on a fault, read whole or in pieces, so the offset
  // in the message is left out.)
  if (size > 0) {
    DeviceList read;
    auto target = mw::json::bind(read);
    mw::json::Reader reader(*target);
    const std::size_t cut = data[0] % (size + 1);
    reader.write(text.substr(0, cut));
    reader.write(text.substr(cut));
    auto verdict = [](const mw::Error& e) {
      const std::string m = e.message();
      return m.substr(0, m.find(" at offset "));
    };
    FUZZ_CHECK(verdict(reader.finish()) == verdict(whole));
  }
  Ticket ticket;
  (void)mw::json::decodeInto(text, ticket);
  ErrorBody error;
  (void)mw::json::decodeInto(text, error);
  mw::Config config;
  (void)mw::json::decodeInto(text, config);
  // Whatever a string holds, written it reads back as itself.
  std::string back;
  auto err = mw::json::decodeInto(mw::json::encodeString(text), back);
  if (!err) FUZZ_CHECK(back == text);
  // A configuration written is one that reads back the same.
  mw::Config written{std::string(text), std::string(text.substr(0, text.size() / 2))};
  mw::Config read;
  if (!mw::json::decodeInto(mw::encodeConfigFile(written), read)) {
    FUZZ_CHECK(read.API == written.API && read.Token == written.Token);
  }
  return 0;
}
