// What the service knows and keeps: settings, devices, tickets, rules and the record of what
// clients sent. Single-threaded (everything runs on the one event loop); no I/O here.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "devices.h"
#include "records.h"
#include "rules.h"
#include "tickets.h"

namespace mwl {

struct Settings {
  std::vector<std::string> tokens;
  std::string controlKey;
  std::string email = "dev@marrowick.test";
  std::string org = "Local";
  std::string relayScheme = "wss";  // which of the two relay URLs the tcp call hands out
  std::chrono::seconds ticketTtl{60};
  std::string relayWss, relayWs;  // set once the listeners are bound
};

struct Service {
  explicit Service(Settings s) : settings(std::move(s)) {}

  Settings settings;
  Devices devices;
  Tickets tickets;
  Rules rules;
  Records records;
};

}  // namespace mwl
