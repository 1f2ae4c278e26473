// Relay tickets: what the tcp call issues and the relay's upgrade uses up. Each is single use,
// valid for a while, and bound to the device, host and port it was issued for.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace mwl {

using Clock = std::chrono::steady_clock;

struct Ticket {
  std::string device, host;
  int port = 0;
  Clock::time_point expires;
  bool used = false;
};

enum class TicketState { kOk, kMissing, kInvalid, kUsed, kExpired };

class Tickets {
 public:
  // A new ticket's ID (32 hexadecimal digits), valid for `ttl`.
  std::string issue(const std::string& device, std::string host, int port,
                    std::chrono::seconds ttl);

  // Looks up the ticket in a relay target's query ("?t=ID") without using it up; `*ticket` is
  // set whenever one is found, usable or not.
  TicketState find(std::string_view target, const Ticket** ticket);
  void use(std::string_view target);

 private:
  std::map<std::string, Ticket, std::less<>> tickets_;
  // When expired tickets are next dropped: a sweep looks at every ticket, so once a second at
  // most, not on every issue (a burst of thousands would cost the square of its size).
  Clock::time_point nextSweep_{};
};

}  // namespace mwl
