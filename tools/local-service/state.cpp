/*
 * Answers the API and control calls from state held in memory, and keeps the log of what clients
 * sent. Rules come in through control() and addRules(), which check them in full, and are handed
 * out and counted by takeRule(). The API's tcp call issues a ticket, which findTicket() later
 * looks up from a request target and useTicket() marks as spent. Request and WebSocket records are
 * shared with the callers that fill them in, so log() shows their progress. Nothing here takes a
 * lock, so all calls must come from one thread.
 */
#include "state.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <utility>

namespace mwl {

namespace {

Answer jsonAnswer(int status, json::object body) { return {status, json::serialize(body)}; }

Answer errorAnswer(int status, std::string_view message) {
  return jsonAnswer(status, {{"error", message}});
}

// Returns the first value given for name as a view into target, without percent-decoding:
// "/relay?t=ab&x=1" with "t" gives "ab". A missing parameter and an empty one both give an empty
// view.
std::string_view queryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The size test keeps pair[name.size()] in range, and the '=' test stops "t" from matching
    // "tt=1".
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Given both ends, std::equal returns false for different lengths instead of reading past the
  // shorter one. The casts matter because std::tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The kinds of value rule members take; checked when a rule is added so that a typo fails
// loudly in the test that made it instead of being ignored.
enum class Kind { kInt, kNonNegInt, kString, kBool, kObject, kHeaders, kStringOrNull, kScript };

// Returns nothing when v fits, else the words that complete "<member> must be ..." in
// checkMembers. Later code reads members with as_int64(), as_string() and the like without testing
// them, and relies on this check for that.
std::optional<std::string> checkKind(const json::value& v, Kind kind) {
  switch (kind) {
    case Kind::kInt:
      // The parser stores an integer as int64 when it fits, so 1.0 (a double) and integers above
      // the int64 range (uint64) are refused.
      if (v.is_int64()) return {};
      return "an integer";
    case Kind::kNonNegInt:
      if (v.is_int64() && v.as_int64() >= 0) return {};
      return "an integer >= 0";
    case Kind::kString:
      if (v.is_string()) return {};
      return "a string";
    case Kind::kStringOrNull:
      if (v.is_string() || v.is_null()) return {};
      return "a string or null";
    case Kind::kBool:
      if (v.is_bool()) return {};
      return "true or false";
    case Kind::kObject:
      if (v.is_object()) return {};
      return "an object";
    case Kind::kHeaders:
      // The array form can repeat a name and fixes the order; the object form cannot repeat one.
      // Both may be empty.
      if (v.is_object()) {
        for (auto& kv : v.as_object())
          if (!kv.value().is_string()) return "an object of strings";
        return {};
      }
      if (v.is_array()) {
        for (auto& p : v.as_array())
          if (!p.is_array() || p.as_array().size() != 2 || !p.as_array()[0].is_string() ||
              !p.as_array()[1].is_string())
            return "an array of [name, value] pairs";
        return {};
      }
      return "an object or an array of [name, value] pairs";
    case Kind::kScript:
      // Only the outer type is settled here; checkRule looks at each element.
      if (v.is_array()) return {};
      return "an array";
  }
  return {};
}

using Member = std::pair<std::string_view, Kind>;
using Members = std::span<const Member>;

// Stops at the first bad member, so {"times": -1} gives "rule: times must be an integer >= 0". A
// member that is absent is no error: to this check all of them are optional.
std::optional<std::string> checkMembers(const json::object& o, Members allowed,
                                        std::string_view where) {
  for (auto& kv : o) {
    auto it =
        std::find_if(allowed.begin(), allowed.end(), [&](auto& a) { return a.first == kv.key(); });
    if (it == allowed.end())
      return std::string(where) + ": unknown member " + std::string(kv.key());
    if (auto why = checkKind(kv.value(), it->second))
      return std::string(where) + ": " + std::string(kv.key()) + " must be " + *why;
  }
  return {};
}

// A member must be listed here before a rule may carry it, and its kind must agree with the
// accessor used to read it. Null is refused for all of these.
constexpr Member kRuleMembers[] = {{"match", Kind::kObject},
                                   {"times", Kind::kNonNegInt},
                                   {"delay_ms", Kind::kNonNegInt},
                                   {"status", Kind::kInt},
                                   {"reason", Kind::kString},
                                   {"headers", Kind::kHeaders},
                                   {"body", Kind::kString},
                                   {"body_bytes", Kind::kNonNegInt},
                                   {"pad_to", Kind::kNonNegInt},
                                   {"endless", Kind::kBool},
                                   {"chunked", Kind::kBool},
                                   {"chunk_size", Kind::kInt},
                                   {"chunk_delay_ms", Kind::kNonNegInt},
                                   {"stall_after", Kind::kNonNegInt},
                                   {"close", Kind::kBool},
                                   {"hang_up", Kind::kBool},
                                   {"idle_close_ms", Kind::kNonNegInt},
                                   {"reset_next", Kind::kBool},
                                   {"redirect", Kind::kString},
                                   {"relay_url", Kind::kString},
                                   {"websocket", Kind::kObject},
                                   {"comment", Kind::kString}};
constexpr Member kMatchMembers[] = {{"method", Kind::kString},
                                    {"path", Kind::kString},
                                    {"device", Kind::kString},
                                    {"listener", Kind::kString}};
// The four kStringOrNull members accept null as a value of its own, distinct from leaving the
// member out.
constexpr Member kWebSocketMembers[] = {{"protocol", Kind::kStringOrNull},
                                        {"extensions", Kind::kString},
                                        {"accept", Kind::kStringOrNull},
                                        {"upgrade", Kind::kStringOrNull},
                                        {"connection", Kind::kStringOrNull},
                                        {"headers", Kind::kHeaders},
                                        {"script", Kind::kScript},
                                        {"pipe", Kind::kBool},
                                        {"answer_close", Kind::kBool},
                                        {"end_close", Kind::kObject},
                                        {"connect", Kind::kString},
                                        {"cut_after", Kind::kNonNegInt},
                                        {"cut", Kind::kString}};
constexpr Member kEndCloseMembers[] = {{"code", Kind::kNonNegInt}, {"reason", Kind::kString}};
// Each of these is an action except "reason", which goes along with one; checkRule counts them on
// that basis.
constexpr Member kActionMembers[] = {{"ping", Kind::kString},
                                     {"ping_hex", Kind::kString},
                                     {"pong", Kind::kString},
                                     {"text", Kind::kString},
                                     {"binary", Kind::kString},
                                     {"binary_hex", Kind::kString},
                                     {"binary_bytes", Kind::kNonNegInt},
                                     {"close", Kind::kNonNegInt},
                                     {"reason", Kind::kString},
                                     {"raw_hex", Kind::kString},
                                     {"wait_ms", Kind::kNonNegInt},
                                     {"wait_close", Kind::kNonNegInt},
                                     {"drop", Kind::kBool},
                                     {"stream", Kind::kNonNegInt},
                                     {"cut", Kind::kString}};

bool isCut(std::string_view how) { return how == "close" || how == "reset"; }

// Returns the first complaint, or nothing for a good rule. Kinds are checked before values at each
// level, because the as_...() calls that follow throw on a value of another type.
std::optional<std::string> checkRule(const json::object& rule) {
  if (auto why = checkMembers(rule, kRuleMembers, "rule")) return why;
  if (auto* m = rule.if_contains("match"))
    if (auto why = checkMembers(m->as_object(), kMatchMembers, "match")) return why;
  if (auto* s = rule.if_contains("status"))
    if (s->as_int64() < 100 || s->as_int64() > 999) return "rule: status must be 100..999";
  if (auto* c = rule.if_contains("chunk_size"))
    if (c->as_int64() < 1) return "rule: chunk_size must be >= 1";
  auto* ws = rule.if_contains("websocket");
  if (!ws) return {};
  if (auto why = checkMembers(ws->as_object(), kWebSocketMembers, "websocket")) return why;
  if (auto* c = ws->as_object().if_contains("connect"); c && !splitHostPort(c->as_string()))
    return "websocket: connect must be HOST:PORT";
  if (auto* c = ws->as_object().if_contains("cut"); c && !isCut(c->as_string()))
    return "websocket: cut must be \"close\" or \"reset\"";
  if (auto* e = ws->as_object().if_contains("end_close"))
    if (auto why = checkMembers(e->as_object(), kEndCloseMembers, "end_close")) return why;
  if (auto* script = ws->as_object().if_contains("script")) {
    for (auto& step : script->as_array()) {
      if (!step.is_object()) return std::string("script: each action must be an object");
      auto& a = step.as_object();
      // "close" may be null (an empty close frame), which the kind table cannot say.
      json::object copy = a;
      // Only the copy loses its null "close"; the rule that gets stored still has it.
      if (auto* c = copy.if_contains("close"); c && c->is_null()) copy.erase("close");
      if (auto why = checkMembers(copy, kActionMembers, "script")) return why;
      // Counted on a, not copy, so that a null "close" is still an action. {"close": 1000,
      // "reason": "bye"} counts 2 - 1 = 1 and passes; {"reason": "bye"} alone counts 0 and is
      // refused.
      std::size_t actions = a.size() - (a.contains("reason") ? 1 : 0);
      if (actions != 1)
        return std::string("script: each action must have exactly one action member");
      if (auto* c = a.if_contains("cut"); c && !isCut(c->as_string()))
        return std::string("script: cut must be \"close\" or \"reset\"");
      // An empty string is valid here: fromHex turns it into zero bytes rather than a failure.
      for (auto hex : {"ping_hex", "binary_hex", "raw_hex"})
        if (auto* h = a.if_contains(hex); h && !fromHex(h->as_string()))
          return std::string("script: ") + hex + " is not hexadecimal";
    }
  }
  return {};
}

// A member left out of match accepts any value, so an empty object matches every request. The
// comparisons are exact and case-sensitive.
bool matches(const json::object& match, const RequestFacts& f) {
  auto field = [&](std::string_view key, std::string_view actual) {
    auto* v = match.if_contains(key);
    return !v || v->as_string() == actual;
  };
  if (!field("method", f.method) || !field("device", f.device) || !field("listener", f.listener))
    return false;
  auto* p = match.if_contains("path");
  if (!p) return true;
  std::string_view want = p->as_string();
  if (!want.empty() && want.back() == '*')
    return f.path.starts_with(want.substr(0, want.size() - 1));
  return want == f.path;
}

}  // namespace

// ---- the record ----

void WsRecord::beginFrame(const FrameHeader& h) {
  // Decides for the whole frame: while capturing_ is false, framePayload and endFrame do nothing,
  // so a frame over the limit cannot write into the last one kept. Each frame needs beginFrame,
  // then its payload in any number of pieces, then endFrame.
  capturing_ = frames_.size() < kMaxFrames;
  if (!capturing_) {
    ++dropped_;
    return;
  }
  frames_.push_back({{"opcode", h.opcode},
                     {"fin", h.fin},
                     {"rsv", h.rsv},
                     {"masked", h.masked},
                     {"length", h.length}});
  capture_.clear();
}

void WsRecord::framePayload(std::span<const std::uint8_t> bytes) {
  // Two limits apply: capture_ is emptied for each frame, while captured_ runs on across them.
  // What is left out still counts in the frame's "length", which comes from its header.
  if (!capturing_ || capture_.size() >= kMaxPayload || captured_ >= kPayloadBudget) return;
  // The subtraction cannot wrap, since a full capture_ has already returned above.
  std::size_t n = std::min(bytes.size(), kMaxPayload - capture_.size());
  captured_ += n;
  capture_.append(reinterpret_cast<const char*>(bytes.data()), n);
}

void WsRecord::endFrame() {
  if (!capturing_) return;
  // Cleared first, so that payload arriving before the next beginFrame is ignored.
  capturing_ = false;
  json::object& f = frames_.back();
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(capture_.data()), capture_.size());
  // Text is added only when valid, as JSON strings must be UTF-8. A capture cut off inside a
  // multi-byte character fails this test and is left with the hexadecimal form alone.
  if (isUtf8(capture_)) f["payload"] = capture_;
  f["payload_hex"] = toHex(bytes);
  if (f["opcode"].to_number<int>() == kClose && capture_.size() >= 2) {
    // The code is the first two bytes, high byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000. The
    // rest is the reason, which is empty for a payload of exactly two bytes.
    f["close_code"] = (unsigned{bytes[0]} << 8) | bytes[1];
    std::string reason = capture_.substr(2);
    if (isUtf8(reason)) f["close_reason"] = reason;
  } else if (f["opcode"].to_number<int>() == kClose) {
    // With fewer than two bytes there is no code to read, so "close_code" stays absent.
    f["close_reason"] = "";
  }
}

json::object WsRecord::toJson() const {
  // The frames are copied, so the result does not change if the connection goes on recording.
  json::array frames;
  for (auto& f : frames_) frames.push_back(f);
  return {{"seq", seq},
          {"request", request},
          {"listener", listener},
          {"target", target},
          {"headers", headers},
          {"device", device},
          {"host", host},
          {"port", port},
          {"connect", connect},
          {"frames", std::move(frames)},
          {"frames_dropped", dropped_},
          {"bytes_from_client", bytesFromClient},
          {"bytes_to_client", bytesToClient},
          {"error", error},
          {"done", done}};
}

// ---- devices and the API ----

std::optional<std::string> Service::setDevices(const json::value& doc) {
  // Points into doc, so nothing is copied until the list has passed every check. On failure the
  // previous devices stay as they were.
  const json::value* list = &doc;
  if (doc.is_object()) {
    list = doc.as_object().if_contains("devices");
    if (!list) return "devices: expected an array or an object with a \"devices\" array";
  }
  if (!list->is_array()) return "devices: expected an array of device objects";
  // api() reads "id" with at() and as_string() unchecked, and depends on this loop. Other members
  // are not looked at; they are kept and come back from GET /v1/devices.
  for (auto& d : list->as_array()) {
    if (!d.is_object() || !d.as_object().contains("id") || !d.as_object().at("id").is_string())
      return "devices: each device must be an object with a string \"id\"";
  }
  devices_ = list->as_array();
  return {};
}

// The order of the checks decides the status: a path outside /v1 gets 404 even without a token,
// while an unknown path below it gets 401 until the token is right. The path is settled before the
// method, so 405 appears only for a path that exists.
Answer Service::api(std::string_view method, std::string_view path, std::string_view authorization,
                    std::string_view body, std::string_view relayUrl) {
  auto segments = pathSegments(path);
  if (!segments) return errorAnswer(400, "bad request target");
  if (segments->size() < 2 || segments->front() != "v1") return errorAnswer(404, "not found");
  if (!bearerMatches(authorization, settings_.tokens)) return errorAnswer(401, "invalid API token");

  auto allow = [&](std::string_view m) { return method == m; };
  // Compares the decoded segments and their number, so "/v1/me/" is no match: its trailing slash
  // adds an empty segment.
  auto route = [&](std::initializer_list<std::string_view> want) {
    return std::equal(segments->begin(), segments->end(), want.begin(), want.end());
  };
  if (route({"v1", "me"})) {
    if (!allow("GET")) return errorAnswer(405, "method not allowed");
    return jsonAnswer(200,
                      {{"user", {{"email", settings_.email}}}, {"org", {{"name", settings_.org}}}});
  }
  if (route({"v1", "devices"})) {
    if (!allow("GET")) return errorAnswer(405, "method not allowed");
    return jsonAnswer(200, {{"devices", devices_}});
  }
  auto id = tcpCallDevice(*segments);
  if (!id) return errorAnswer(404, "not found");
  // Tested before the device is looked up, so a GET for an unknown device gets 405, not 404.
  if (!allow("POST")) return errorAnswer(405, "method not allowed");
  bool known = std::any_of(devices_.begin(), devices_.end(),
                           [&](auto& d) { return d.as_object().at("id").as_string() == *id; });
  if (!known) return errorAnswer(404, "device not found");

  boost::system::error_code ec;
  json::value req = json::parse(body, ec);
  // A body that does not parse or is not an object leaves o null, and host and port with it, so
  // all such bodies end in the one 400 below.
  const json::object* o = ec ? nullptr : req.if_object();
  const json::value* host = o ? o->if_contains("host") : nullptr;
  const json::value* port = o ? o->if_contains("port") : nullptr;
  // Port 0 is out of range, and 443.0 is refused because it parses as a double.
  bool valid = host && host->is_string() && !host->as_string().empty() && port &&
               (port->is_int64() || port->is_uint64()) && port->to_number<std::int64_t>() >= 1 &&
               port->to_number<std::int64_t>() <= 65535;
  if (!valid) return errorAnswer(400, "body must be {\"host\": string, \"port\": integer 1-65535}");

  // An empty relayUrl falls back to the configured scheme. The words "wss" and "ws" stand for the
  // URLs that serve() stores after binding; any other text is handed to the client unchanged.
  std::string url(relayUrl.empty() ? settings_.relayScheme : relayUrl);
  if (url == "wss")
    url = settings_.relayWss;
  else if (url == "ws")
    url = settings_.relayWs;
  std::string ticket = issueTicket(*id, std::string(host->as_string()), port->to_number<int>());
  return jsonAnswer(200, {{"ticket", ticket}, {"url", url}});
}

// ---- tickets ----

std::string Service::issueTicket(const std::string& device, std::string host, int port) {
  auto now = Clock::now();
  // Sweeps at most once a second, since it walks every ticket. Tickets stay ten minutes past
  // expiry so that findTicket can still answer kExpired or kUsed instead of kInvalid: with a
  // lifetime of 60 seconds, one issued at 0 can go after 660.
  if (now >= nextSweep_) {
    std::erase_if(tickets_,
                  [&](auto& t) { return t.second.expires < now - std::chrono::minutes(10); });
    nextSweep_ = now + std::chrono::seconds(1);
  }
  // 16 bytes give 32 hexadecimal digits, which need no escaping in a URL; queryParam, which reads
  // them back, does not decode.
  std::string id = randomHex(16);
  tickets_[id] = Ticket{device, std::move(host), port, now + settings_.ticketTtl};
  return id;
}

// Only looks, so asking twice gives the same state until the ticket is used or expires. *ticket is
// set for used and expired tickets as well, but left untouched for kMissing and kInvalid, so the
// caller must initialise it. It points into tickets_ and must not be kept once a sweep may have
// removed the entry.
TicketState Service::findTicket(std::string_view target, const Ticket** ticket) {
  std::string_view id = queryParam(target, "t");
  if (id.empty()) return TicketState::kMissing;
  auto it = tickets_.find(id);
  if (it == tickets_.end()) return TicketState::kInvalid;
  *ticket = &it->second;
  // Tested before expiry, so a spent ticket reports kUsed however old it is.
  if (it->second.used) return TicketState::kUsed;
  if (it->second.expires < Clock::now()) return TicketState::kExpired;
  return TicketState::kOk;
}

// A separate step from findTicket, so that the caller chooses when a ticket is spent. An unknown
// ID is ignored.
void Service::useTicket(std::string_view target) {
  if (auto it = tickets_.find(queryParam(target, "t")); it != tickets_.end())
    it->second.used = true;
}

// ---- rules ----

Outcome<json::array> Service::addRules(const json::value& doc) {
  // A single rule becomes a list of one, so both forms take the same path. An empty array is
  // accepted and yields no IDs.
  json::array list = doc.is_array() ? doc.as_array() : json::array{doc};
  // Every rule is checked before the first is stored: a bad third rule leaves rules_ and
  // nextRuleId_ as they were.
  for (auto& r : list) {
    if (!r.is_object()) return Outcome<json::array>::failure("rule: expected an object");
    if (auto why = checkRule(r.as_object())) return Outcome<json::array>::failure(*why);
  }
  json::array ids;
  for (auto& r : list) {
    Rule rule{nextRuleId_++, 1, r.as_object()};
    // Without "times" a rule serves once. An explicit 0 is stored as 0, which takeRule never
    // counts down.
    if (auto* t = rule.doc.if_contains("times")) rule.remaining = t->as_int64();
    ids.push_back(rule.id);
    rules_.push_back(std::move(rule));
  }
  return ids;
}

// Rules are tried in the order they were added, so a general rule hides a more specific one added
// later until its count runs out.
std::optional<Rule> Service::takeRule(const RequestFacts& facts) {
  static const json::object kEmpty;
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    auto* m = it->doc.if_contains("match");
    if (!matches(m ? m->as_object() : kEmpty, facts)) continue;
    // Copied before the count changes, because the erase below destroys the original. The copy's
    // remaining is therefore the count before this use.
    Rule rule = *it;
    // With "times" 2 the first match leaves 1 and the second reaches 0 and erases the rule; at 0
    // from the start, the first test fails and the rule stays. Erasing invalidates it, which is
    // harmless only because the loop is left at once.
    if (it->remaining > 0 && --it->remaining == 0) rules_.erase(it);
    return rule;
  }
  return std::nullopt;
}

// ---- the record ----

std::shared_ptr<json::object> Service::recordRequest(std::string_view listener,
                                                     std::string_view method,
                                                     std::string_view target, json::array headers,
                                                     std::string_view body) {
  // Shared with the caller, who can fill in "rule" and "status" later and have log() show them.
  // Both start as null, so that they are present in an entry whose answer is not yet known.
  auto r = std::make_shared<json::object>(json::object{{"seq", nextSeq_++},
                                                       {"listener", listener},
                                                       {"method", method},
                                                       {"target", target},
                                                       {"headers", std::move(headers)}});
  putBody(*r, body);
  (*r)["rule"] = nullptr;
  (*r)["status"] = nullptr;
  requests_.push_back(r);
  return r;
}

std::shared_ptr<WsRecord> Service::recordWebSocket(std::int64_t request, std::string_view listener,
                                                   std::string_view target, json::array headers) {
  auto w = std::make_shared<WsRecord>();
  // Takes its number from the same counter as requests, so entries of the two lists can be put in
  // one order.
  w->seq = nextSeq_++;
  w->request = request;
  w->listener = listener;
  w->target = target;
  w->headers = std::move(headers);
  websockets_.push_back(w);
  return w;
}

json::object Service::log() const {
  json::array requests, websockets;
  // Copies each record, giving a snapshot; websockets still open appear with what they have so
  // far.
  for (auto& r : requests_) requests.push_back(*r);
  for (auto& w : websockets_) websockets.push_back(w->toJson());
  return {{"requests", std::move(requests)}, {"websockets", std::move(websockets)}};
}

// ---- the control API ----

Answer Service::control(std::string_view method, std::string_view target,
                        std::string_view authorization, std::string_view body) {
  // Comes before routing, so without the key every path gets 401, known or not.
  if (!bearerMatches(authorization, {settings_.controlKey}))
    return errorAnswer(401, "control key required");
  std::string_view path = target.substr(0, target.find('?'));
  // Returns an answer only on failure, for the caller to pass on. It is called just by the routes
  // that need a body, so the others ignore theirs.
  auto parsed = [&](json::value& out) -> std::optional<Answer> {
    boost::system::error_code ec;
    out = json::parse(body, ec);
    if (ec) return errorAnswer(400, "body is not JSON: " + ec.message());
    return std::nullopt;
  };
  json::value doc;
  if (path == "/rules" && method == "POST") {
    if (auto bad = parsed(doc)) return *bad;
    auto ids = addRules(doc);
    if (!ids) return errorAnswer(400, ids.error());
    return jsonAnswer(200, {{"ids", *ids}});
  }
  if (path == "/rules" && method == "DELETE") {
    rules_.clear();
    return jsonAnswer(200, {});
  }
  if (path == "/log" && method == "GET") return jsonAnswer(200, log());
  if (path == "/log" && method == "DELETE") {
    // Drops only the log's share: a connection still running keeps its record and may write to it,
    // but that record no longer shows. nextSeq_ goes on, so numbers are not reused.
    requests_.clear();
    websockets_.clear();
    return jsonAnswer(200, {});
  }
  if (path == "/reset" && method == "POST") {
    // Rules and the log are emptied; devices and tickets are kept.
    rules_.clear();
    requests_.clear();
    websockets_.clear();
    return jsonAnswer(200, {});
  }
  if (path == "/devices" && method == "PUT") {
    if (auto bad = parsed(doc)) return *bad;
    if (auto why = setDevices(doc)) return errorAnswer(400, *why);
    return jsonAnswer(200, {});
  }
  // A known path with the wrong method ends here too, with 404 where api() would say 405.
  return errorAnswer(404, "not found");
}

// ---- helpers ----

std::optional<std::pair<std::string, int>> splitHostPort(std::string_view hostPort) {
  // The last colon is the separator, so "[::1]:80" splits into "[::1]", brackets kept, and 80. A
  // colon in front means an empty host and is refused.
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view port = hostPort.substr(colon + 1);
  // Allowing one to five digits and nothing else means std::stoi cannot throw: the largest value,
  // 99999, fits an int and is then refused by the range test.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos)
    return std::nullopt;
  int p = std::stoi(std::string(port));
  if (p < 1 || p > 65535) return std::nullopt;
  return std::pair{std::string(hostPort.substr(0, colon)), p};
}

bool isUtf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length of the sequence. A continuation byte (10xxxxxx) in
    // this place gives 0 and fails.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > n) return false;
    // The mask keeps the lead byte's value bits, 0x1F for two bytes, and each further byte adds
    // six. For C3 A9: 0xC3 & 0x1F = 3, then 3 * 64 + 0x29 = 233, which is U+00E9.
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs each length, indexed by len. It rejects overlong forms:
    // C0 80 decodes to 0, below the 0x80 that two bytes require.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// The inverse of toHex, which also takes capitals; the string returned holds raw bytes, not text.
// Odd lengths and other characters give nullopt.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "4a" this is 4 * 16 + 10 = 74.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string randomHex(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  // Tickets and the control key rest on this; without randomness there is nothing safe to do.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) std::abort();
  return toHex(buf);
}

// Splits before decoding, so an escaped slash stays inside its segment: "/v1/devices/a%2Fb/tcp"
// has four segments, the third being "a/b". Returns nullopt when path is not a valid origin-form
// target.
std::optional<std::vector<std::string>> pathSegments(std::string_view path) {
  auto parsed = boost::urls::parse_origin_form(path);
  if (!parsed) return std::nullopt;
  auto segments = parsed->segments();  // decoded as they are read
  return std::vector<std::string>(segments.begin(), segments.end());
}

std::optional<std::string> tcpCallDevice(const std::vector<std::string>& segments) {
  // The empty test refuses "/v1/devices//tcp", which also has four segments.
  if (segments.size() != 4 || segments[0] != "v1" || segments[1] != "devices" ||
      segments[2].empty() || segments[3] != "tcp")
    return std::nullopt;
  return segments[2];
}

bool bearerMatches(std::string_view authorization, const std::vector<std::string>& keys) {
  constexpr std::string_view scheme = "bearer ";
  // Using <= also refuses a scheme with nothing after it, so an empty key can never match.
  if (authorization.size() <= scheme.size() ||
      !equalsIgnoreCase(authorization.substr(0, scheme.size()), scheme))
    return false;
  std::string_view given = authorization.substr(scheme.size());
  bool found = false;
  // Compare with every key in constant time, so timing says nothing about the keys.
  for (auto& k : keys)
    found |= k.size() == given.size() && CRYPTO_memcmp(k.data(), given.data(), k.size()) == 0;
  return found;
}

// Sets exactly one of "body" and "body_hex", so a reader can tell text from bytes. An empty body
// counts as text and is recorded as "".
void putBody(json::object& record, std::string_view body) {
  if (isUtf8(body)) {
    record["body"] = body;
  } else {
    record["body_hex"] = toHex({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  }
}

}  // namespace mwl
