#include "rules.h"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>

#include "response.h"
#include "text.h"

namespace mwl {

namespace {

// The kinds of value rule members take; checked when a rule is added so that a typo fails
// loudly in the test that made it instead of being ignored.
enum class Kind { kInt, kNonNegInt, kString, kBool, kObject, kHeaders, kStringOrNull, kScript };

std::optional<std::string> checkKind(const json::value& v, Kind kind) {
  switch (kind) {
    case Kind::kInt:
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
      if (v.is_array()) return {};
      return "an array";
  }
  return {};
}

using Member = std::pair<std::string_view, Kind>;
using Members = std::span<const Member>;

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
                                   {"fin_next", Kind::kBool},
                                   {"redirect", Kind::kString},
                                   {"relay_url", Kind::kString},
                                   {"websocket", Kind::kObject},
                                   {"comment", Kind::kString}};
constexpr Member kMatchMembers[] = {{"method", Kind::kString},
                                    {"path", Kind::kString},
                                    {"device", Kind::kString},
                                    {"listener", Kind::kString}};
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
                                        {"cut", Kind::kString},
                                        {"read_rate", Kind::kNonNegInt}};
constexpr Member kEndCloseMembers[] = {{"code", Kind::kNonNegInt}, {"reason", Kind::kString}};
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
      if (auto* c = copy.if_contains("close"); c && c->is_null()) copy.erase("close");
      if (auto why = checkMembers(copy, kActionMembers, "script")) return why;
      std::size_t actions = a.size() - (a.contains("reason") ? 1 : 0);
      if (actions != 1)
        return std::string("script: each action must have exactly one action member");
      if (auto* c = a.if_contains("cut"); c && !isCut(c->as_string()))
        return std::string("script: cut must be \"close\" or \"reset\"");
      for (auto hex : {"ping_hex", "binary_hex", "raw_hex"})
        if (auto* h = a.if_contains(hex); h && !fromHex(h->as_string()))
          return std::string("script: ") + hex + " is not hexadecimal";
    }
  }
  return {};
}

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

std::string padded(std::string body, std::uint64_t size) {
  if (body.empty()) body = "{}";
  auto brace = body.rfind('}');
  bool empty = body.find_first_not_of(" \t\r\n{") == brace;
  std::string head = body.substr(0, brace) + (empty ? "" : ",") + "\"pad\":\"";
  std::string tail = "\"" + body.substr(brace);
  std::size_t fixed = head.size() + tail.size();
  return head + std::string(size > fixed ? size - fixed : 0, 'x') + tail;
}

}  // namespace

Outcome<json::array> Rules::add(const json::value& doc) {
  json::array list = doc.is_array() ? doc.as_array() : json::array{doc};
  for (auto& r : list) {
    if (!r.is_object()) return Outcome<json::array>::failure("rule: expected an object");
    if (auto why = checkRule(r.as_object())) return Outcome<json::array>::failure(*why);
  }
  json::array ids;
  for (auto& r : list) {
    Rule rule{nextId_++, 1, r.as_object()};
    if (auto* t = rule.doc.if_contains("times")) rule.remaining = t->as_int64();
    ids.push_back(rule.id);
    rules_.push_back(std::move(rule));
  }
  return ids;
}

std::optional<Rule> Rules::take(const RequestFacts& facts) {
  static const json::object kEmpty;
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    auto* m = it->doc.if_contains("match");
    if (!matches(m ? m->as_object() : kEmpty, facts)) continue;
    Rule rule = *it;
    if (it->remaining > 0 && --it->remaining == 0) rules_.erase(it);
    return rule;
  }
  return std::nullopt;
}

Response ruleResponse(const json::object& rule, std::string_view target) {
  Response r;
  auto num = [&](std::string_view k) { return rule.at(k).as_int64(); };
  auto has = [&](std::string_view k) { return rule.contains(k); };
  r.status = has("status") ? static_cast<int>(num("status")) : has("redirect") ? 302 : 200;
  if (has("reason")) r.reason = std::string(rule.at("reason").as_string());
  if (auto* h = rule.if_contains("headers")) r.headers = ruleHeaders(*h);
  if (has("redirect")) {
    std::string location(rule.at("redirect").as_string());
    for (auto at = location.find("{target}"); at != std::string::npos;
         at = location.find("{target}", at + target.size()))
      location.replace(at, 8, target);
    r.headers.emplace_back("Location", std::move(location));
  }
  if (has("body")) r.body = rule.at("body").as_string();
  if (has("pad_to")) r.body = padded(r.body, static_cast<std::uint64_t>(num("pad_to")));
  if (has("body_bytes")) r.generatedLength = static_cast<std::uint64_t>(num("body_bytes"));
  r.endless = has("endless") && rule.at("endless").as_bool();
  r.chunked = (has("chunked") && rule.at("chunked").as_bool()) ||
              (r.endless && !r.hasHeader("Content-Length"));
  r.close = has("close") && rule.at("close").as_bool();
  if (has("chunk_size")) r.chunkSize = static_cast<std::size_t>(num("chunk_size"));
  if (has("chunk_delay_ms")) r.chunkDelay = std::chrono::milliseconds(num("chunk_delay_ms"));
  if (has("stall_after")) r.stallAfter = static_cast<std::uint64_t>(num("stall_after"));
  bool json = !r.body.empty() && (r.body.front() == '{' || r.body.front() == '[');
  r.contentType = json ? "application/json" : "text/plain; charset=utf-8";
  return r;
}

Headers ruleHeaders(const json::value& headers) {
  Headers list;
  if (headers.is_object())
    for (auto& kv : headers.as_object()) list.emplace_back(kv.key(), kv.value().as_string());
  else
    for (auto& p : headers.as_array())
      list.emplace_back(p.as_array()[0].as_string(), p.as_array()[1].as_string());
  return list;
}

}  // namespace mwl
