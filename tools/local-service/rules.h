// Rules: how the control API makes the service misbehave. A rule matches requests on the API
// listeners and says how to answer them; its members are checked when it is added, so that a
// typo fails loudly in the test that made it instead of being ignored.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "answer.h"
#include "outcome.h"

namespace mwl {

namespace json = boost::json;

// What a rule is matched against.
struct RequestFacts {
  std::string_view listener, method, path, device;
};

struct Rule {
  std::int64_t id = 0;
  std::int64_t remaining = 1;  // 0: until removed
  json::object doc;            // the rule as given; its action members are read where used
};

class Rules {
 public:
  // Adds one rule object or an array of them, all or none; returns their IDs.
  Outcome<json::array> add(const json::value& doc);
  // The first rule that matches, counted (and gone when its count reaches 0); nullopt when
  // none does.
  std::optional<Rule> take(const RequestFacts& facts);
  void clear() { rules_.clear(); }

 private:
  std::deque<Rule> rules_;
  std::int64_t nextId_ = 1;
};

struct Response;

// The answer a rule makes instead of the real handler's (it has a "status" or a "redirect").
// `target`: the request's, put in for "{target}" in a redirect's location.
Response ruleResponse(const json::object& rule, std::string_view target);
// A rule's "headers" member, in either of its forms.
Headers ruleHeaders(const json::value& headers);

}  // namespace mwl
