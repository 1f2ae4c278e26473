// The device table, and turning a user's device argument into one device.
#include "cmd/mw/devices.h"

#include "cmd/mw/api.h"
#include "cmd/mw/commands.h"
#include "core/columns.h"
#include "core/text.h"
#include "http/client.h"
#include "os/os.h"

namespace mw {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Where the devices of a list go, in list order, as they are read.
class DeviceSink {
 public:
  virtual ~DeviceSink() = default;
  virtual void clear() = 0;  // a repeated "devices" member starts over
  virtual void add(Device&& device) = 0;
};

// The "devices" array of GET /v1/devices, read with one record binding reused for every
// element: lists run to tens of thousands of devices, and a binding per device costs more
// than the parse itself.
class DeviceArray final : public json::Target {
 public:
  explicit DeviceArray(DeviceSink& sink) : sink_(sink), record_(json::bind(current_)) {}
  const char* kind() const override { return "array"; }
  bool beginArray() override {
    sink_.clear();
    pending_ = false;
    return true;
  }
  Target* element() override {
    finish();
    current_ = Device();
    pending_ = true;
    return record_.get();
  }
  // Hands over the element being read, if any; reading must call it once at the end.
  void finish() {
    if (pending_) sink_.add(std::move(current_));
    pending_ = false;
  }

 private:
  DeviceSink& sink_;
  Device current_;
  std::unique_ptr<json::Target> record_;
  bool pending_ = false;
};

// The answer to GET /v1/devices: an object with the "devices" array.
class DeviceListAnswer final : public json::Target {
 public:
  explicit DeviceListAnswer(DeviceSink& sink) : devices_(sink) {}
  const char* kind() const override { return "object"; }
  bool beginObject() override { return true; }
  Target* member(std::string_view key) override {
    return equalFold(key, "devices") ? &devices_ : nullptr;
  }
  void finish() { devices_.finish(); }

 private:
  DeviceArray devices_;
};

// GET /v1/devices, each device handed to `sink`. Callers use what the sink got only when no
// error is returned.
Error fetchDevices(const Config& config, DeviceSink& sink) {
  DeviceListAnswer answer(sink);
  if (auto err = call(config, "GET", "/v1/devices", std::nullopt, &answer)) return err;
  answer.finish();
  return Error();
}

class DeviceVector final : public DeviceSink {
 public:
  void clear() override { devices.clear(); }
  void add(Device&& device) override { devices.push_back(std::move(device)); }
  std::vector<Device> devices;
};

// The table's lines, its heading first, made as the devices are read so the list itself is
// never held.
class TableRows final : public DeviceSink {
 public:
  static constexpr std::string_view kHeading = "NAME\tSTATUS\tID\tTAGS\n";
  // Reserving the answer's cap spares copying a table of megabytes again and again as it grows
  // (a table is seldom longer than its answer); pages of the reservation never written cost
  // nothing.
  TableRows() { text.reserve(kHeading.size() + http::Limits{}.maxBody); }
  void clear() override { text.assign(kHeading); }
  // Every cell escaped: names come from anyone in the organisation, and a control character
  // would reach the reader's terminal, or a tab or line feed break the table.
  void add(Device&& d) override {
    cell(d.Name, '\t');
    cell(d.Status, '\t');
    cell(d.ID, '\t');
    cell(join(d.Tags, ","), '\n');
  }
  std::string text{kHeading};

 private:
  void cell(std::string_view value, char end) {
    appendEscapedControls(text, value);
    text += end;
  }
};

}  // namespace

Error listDevices() {
  auto config = loadConfig();
  if (!config) return config.error();
  TableRows rows;
  if (auto err = fetchDevices(*config, rows)) return err;
  ColumnWriter table(2);
  table.write(std::move(rows.text));
  return table.flush([](std::string_view piece) { return os::writeStdout(piece); });
}

Result<Device> findDevice(const Config& config, std::string_view query) {
  DeviceVector list;
  if (auto err = fetchDevices(config, list)) return err;
  return resolve(list.devices, query);
}

Result<Device> resolve(const std::vector<Device>& devices, std::string_view query) {
  constexpr std::string_view kSuffix = ".marrowick";
  if (query.ends_with(kSuffix)) query.remove_suffix(kSuffix.size());
  // Short queries would match too many IDs by their beginning.
  const bool byPrefix = query.size() >= 4;
  const std::string prefix = byPrefix ? toLower(query) : std::string();
  std::vector<const Device*> nameMatches, prefixMatches;
  for (const auto& d : devices) {
    if (d.ID == query) return d;
    if (equalFold(d.Name, query)) {
      nameMatches.push_back(&d);
    } else if (byPrefix && d.ID.starts_with(prefix)) {
      prefixMatches.push_back(&d);
    }
  }
  const auto& candidates = nameMatches.empty() ? prefixMatches : nameMatches;
  if (candidates.size() == 1) return *candidates.front();
  if (candidates.empty()) {
    return Error("no device named " + quote(query) + " (mw devices lists them)");
  }
  // Each field escaped whole, line feeds too: the error line keeps a message's own lines, but
  // one device is one item of the list.
  std::vector<std::string> descriptions;
  for (const Device* d : candidates) {
    descriptions.push_back(escapeControls(d->ID) + " (" + escapeControls(d->Name) + ", " +
                           escapeControls(d->Status) + ")");
  }
  return Error(quote(query) + " matches " + std::to_string(candidates.size()) +
               " devices; use an id: " + join(descriptions, ", "));
}

}  // namespace mw
