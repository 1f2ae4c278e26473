/*
 * Answers every plain API call with a fixed error, sending nothing.
 */
#include "cmd/mw/service.h"

namespace mw {

Error call(const Config&, std::string_view, std::string_view, const std::optional<std::string>&,
           json::Target*) {
  return Error("call: not built yet");
}

}  // namespace mw
