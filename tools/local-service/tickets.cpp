#include "tickets.h"

#include <utility>

#include "secrets.h"

namespace mwl {

namespace {

std::string_view queryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

std::string Tickets::issue(const std::string& device, std::string host, int port,
                           std::chrono::seconds ttl) {
  auto now = Clock::now();
  if (now >= nextSweep_) {
    std::erase_if(tickets_,
                  [&](auto& t) { return t.second.expires < now - std::chrono::minutes(10); });
    nextSweep_ = now + std::chrono::seconds(1);
  }
  std::string id = randomHex(16);
  tickets_[id] = Ticket{device, std::move(host), port, now + ttl};
  return id;
}

TicketState Tickets::find(std::string_view target, const Ticket** ticket) {
  std::string_view id = queryParam(target, "t");
  if (id.empty()) return TicketState::kMissing;
  auto it = tickets_.find(id);
  if (it == tickets_.end()) return TicketState::kInvalid;
  *ticket = &it->second;
  if (it->second.used) return TicketState::kUsed;
  if (it->second.expires < Clock::now()) return TicketState::kExpired;
  return TicketState::kOk;
}

void Tickets::use(std::string_view target) {
  if (auto it = tickets_.find(queryParam(target, "t")); it != tickets_.end())
    it->second.used = true;
}

}  // namespace mwl
