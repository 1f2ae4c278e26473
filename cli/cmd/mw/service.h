// The Marrowick service's API: client configuration, authenticated calls, sign-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/json.h"

namespace mw {

// Where the API is and who we are to it. After loadConfig, API never ends in "/" and Token is
// never empty.
struct Config {
  std::string API;
  std::string Token;
};

inline void bindFields(json::Fields& f, Config& c) {
  f.add("api", c.API);
  f.add("token", c.Token);
}

inline constexpr std::string_view kDefaultAPI = MW_DEFAULT_API;
// Every API token starts with this.
inline constexpr std::string_view kTokenPrefix = "mwk_";
inline constexpr std::string_view kNotSignedIn =
    "not signed in: run mw login (or set MARROWICK_TOKEN)";

// The path of the configuration file; touches no files.
Result<std::string> configPath();

// The configuration from the built-in default, the file, then the environment; fails only
// with the not-signed-in error.
Result<Config> loadConfig();

// `api` without any "/" at its end.
std::string trimTrailingSlashes(std::string_view api);

// The configuration file's text for `config`, in the layout sign-in writes.
std::string encodeConfigFile(const Config& config);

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

// The login command: reads a token, has the service confirm it, saves it.
Error login();

}  // namespace mw
