// The Marrowick service's API: authenticated calls, their answers read into records, and
// failed answers turned into errors fit to show.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cmd/mw/config.h"
#include "core/error.h"
#include "core/json.h"

namespace mw {

// One authenticated request to the API: `method` `config.API + path`, with `body` (encoded
// JSON) when given. A success answer is read into `result` when given, as it arrives: on an
// error, discard what `result` got. A failed answer becomes an error fit to show.
Error call(const Config& config, std::string_view method, std::string_view path,
           const std::optional<std::string>& body, json::Target* result);

// The same, as a task on the event loop; for callers that run many at once. The arguments are
// taken by value, so they outlive the caller's frame.
boost::asio::awaitable<Error> callAsync(Config config, std::string method, std::string path,
                                        std::optional<std::string> body, json::Target* result);

template <class T>
Error call(const Config& config, std::string_view method, std::string_view path,
           const std::optional<std::string>& body, T& result) {
  auto target = json::bind(result);
  return call(config, method, path, body, target.get());
}

}  // namespace mw
