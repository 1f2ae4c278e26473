// What the service knows and keeps: settings, devices, tickets, rules and the record of what
// clients sent. Single-threaded (everything runs on the one event loop); no I/O here.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frames.h"
#include "outcome.h"

namespace mwl {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

struct Settings {
  std::vector<std::string> tokens;
  std::string controlKey;
  std::string email = "dev@marrowick.test";
  std::string org = "Local";
  std::string relayScheme = "wss";  // which of the two relay URLs the tcp call hands out
  std::chrono::seconds ticketTtl{60};
  std::string relayWss, relayWs;  // set once the listeners are bound
};

struct Ticket {
  std::string device, host;
  int port = 0;
  Clock::time_point expires;
  bool used = false;
};

enum class TicketState { kOk, kMissing, kInvalid, kUsed, kExpired };

// An HTTP answer made by the service itself: status and JSON (or text) body.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// What a rule is matched against.
struct RequestFacts {
  std::string_view listener, method, path, device;
};

struct Rule {
  std::int64_t id = 0;
  std::int64_t remaining = 1;  // 0: until removed
  json::object doc;            // the rule as given; its action members are read where used
};

// One upgraded relay connection, filled in while it runs.
class WsRecord {
 public:
  static constexpr std::size_t kMaxFrames = 1000;
  static constexpr std::size_t kMaxPayload = 4096;
  static constexpr std::size_t kPayloadBudget = 256 * 1024;  // per connection

  std::int64_t seq = 0, request = 0;
  std::string listener, target, device, host;
  std::string connect;  // the device-side address actually used
  int port = 0;
  json::array headers;
  std::uint64_t bytesFromClient = 0, bytesToClient = 0;
  std::string error;
  bool done = false;

  // A client frame begins / more of its payload (unmasked) / it ends.
  void beginFrame(const FrameHeader& h);
  void framePayload(std::span<const std::uint8_t> bytes);
  void endFrame();

  json::object toJson() const;

 private:
  std::vector<json::object> frames_;
  std::size_t dropped_ = 0;
  bool capturing_ = false;
  std::string capture_;
  std::size_t captured_ = 0;
};

class Service {
 public:
  explicit Service(Settings settings) : settings_(std::move(settings)) {}
  Settings& settings() { return settings_; }

  // Replaces the devices: an array of objects, or an object with a "devices" array.
  std::optional<std::string> setDevices(const json::value& doc);

  // The API's own answer to a request (after rules). `relayUrl` replaces the relay URL that a
  // tcp call hands out ("ws", "wss" or a URL) when not empty.
  Answer api(std::string_view method, std::string_view path, std::string_view authorization,
             std::string_view body, std::string_view relayUrl);

  // Looks up the ticket in a relay target's query without using it up.
  TicketState findTicket(std::string_view target, const Ticket** ticket);
  void useTicket(std::string_view target);

  // The first rule that matches, counted; nullopt when none does.
  std::optional<Rule> takeRule(const RequestFacts& facts);

  // Records a request; the caller fills in "rule" and "status" as they become known.
  std::shared_ptr<json::object> recordRequest(std::string_view listener, std::string_view method,
                                              std::string_view target, json::array headers,
                                              std::string_view body);
  std::shared_ptr<WsRecord> recordWebSocket(std::int64_t request, std::string_view listener,
                                            std::string_view target, json::array headers);

  // The control API.
  Answer control(std::string_view method, std::string_view target, std::string_view authorization,
                 std::string_view body);

 private:
  Outcome<json::array> addRules(const json::value& doc);
  json::object log() const;
  std::string issueTicket(const std::string& device, std::string host, int port);

  Settings settings_;
  json::array devices_;
  std::map<std::string, Ticket, std::less<>> tickets_;
  // When expired tickets are next dropped: a sweep looks at every ticket, so once a second at
  // most, not on every issue (a burst of thousands would cost the square of its size).
  Clock::time_point nextSweep_{};
  std::deque<Rule> rules_;
  std::int64_t nextRuleId_ = 1;
  std::int64_t nextSeq_ = 1;
  std::vector<std::shared_ptr<json::object>> requests_;
  std::vector<std::shared_ptr<WsRecord>> websockets_;
};

// Helpers shared by the server parts.
std::optional<std::pair<std::string, int>> splitHostPort(std::string_view hostPort);
bool isUtf8(std::string_view s);
std::string toHex(std::span<const std::uint8_t> bytes);
std::optional<std::string> fromHex(std::string_view hex);
std::string randomHex(std::size_t bytes);
// A request path's segments, percent-decoded, as servers route on them ("/v1/devices/a%2Fb/tcp"
// is v1, devices, a/b, tcp); nullopt when the path is not a valid one.
std::optional<std::vector<std::string>> pathSegments(std::string_view path);
// The device ID of a tcp call's path segments (v1, devices, ID, tcp); nullopt for any other.
std::optional<std::string> tcpCallDevice(const std::vector<std::string>& segments);
// True when `authorization` is "Bearer <one of keys>" (scheme case ignored).
bool bearerMatches(std::string_view authorization, const std::vector<std::string>& keys);
// Adds the body to a record: as "body" when UTF-8, else as "body_hex".
void putBody(json::object& record, std::string_view body);

}  // namespace mwl
