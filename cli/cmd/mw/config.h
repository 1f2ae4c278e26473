// The client's configuration: where the API is and the token, from the built-in default, the
// configuration file and the environment.
#pragma once

#include <string>
#include <string_view>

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
inline constexpr std::string_view kNotSignedIn =
    "not signed in: run mw login (or set MARROWICK_TOKEN)";

// The path of the configuration file; touches no files.
Result<std::string> configPath();

// The configuration from the built-in default, the file, then the environment; fails with the
// not-signed-in error, or else checkBaseURL's.
Result<Config> loadConfig();

// An error when `api`, from `source` (the variable or the file that gave it), can't take request
// paths after it: a "?" or "#" would put them in a query or a fragment, and the token would go
// to some other resource. Before anything is sent.
Error checkBaseURL(std::string_view api, std::string_view source);

// `api` without any "/" at its end.
std::string trimTrailingSlashes(std::string_view api);

// The configuration file's text for `config`, in the layout sign-in writes.
std::string encodeConfigFile(const Config& config);

}  // namespace mw
