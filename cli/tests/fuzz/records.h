// The API answers' records as the fuzz targets decode them: the device list and the ticket.
#pragma once

#include <string>
#include <vector>

#include "cmd/mw/devices.h"
#include "core/json.h"

namespace fuzz {

struct DeviceList {
  std::vector<mw::Device> Devices;
};
inline void bindFields(mw::json::Fields& f, DeviceList& l) { f.add("devices", l.Devices); }

struct Ticket {
  std::string Ticket, URL;
};
inline void bindFields(mw::json::Fields& f, Ticket& t) {
  f.add("ticket", t.Ticket);
  f.add("url", t.URL);
}

}  // namespace fuzz
