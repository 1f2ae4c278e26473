// The configuration file: where it is, reading it under the environment, and its text.
#include "cmd/mw/config.h"

#include <filesystem>

#include "http/url.h"
#include "os/os.h"

namespace mw {

Result<std::string> configPath() {
  auto dir = os::userConfigDir();
  if (!dir) return dir.error();
  // Through UTF-8 on every platform: a plain string path is in the ANSI code page on Windows.
  auto path =
      (std::filesystem::path(std::u8string(dir->begin(), dir->end())) / "marrowick" / "cli.json")
          .lexically_normal()
          .u8string();
  return std::string(path.begin(), path.end());
}

std::string trimTrailingSlashes(std::string_view api) {
  while (!api.empty() && api.back() == '/') api.remove_suffix(1);
  return std::string(api);
}

Error checkBaseURL(std::string_view api, std::string_view source) {
  const std::size_t at = api.find_first_of("?#");
  if (at == std::string_view::npos) return {};
  const std::string why =
      api[at] == '?' ? "\"?\" would put the request paths in its query"
                     : "\"#\" would put the request paths in its fragment, which is never sent";
  return Error(std::string(source) + ": invalid API base URL " + http::quoteUrl(api) + ": " + why);
}

Result<Config> loadConfig() {
  Config config{std::string(kDefaultAPI), ""};
  std::string source;  // of the API URL, for checkBaseURL's message; the default needs none
  if (auto path = configPath()) {
    if (auto text = os::readFile(*path)) {
      // A damaged file is as good as none: whatever it held correctly still counts.
      (void)json::decodeInto(*text, config);
      if (config.API != kDefaultAPI) source = *path;
    }
  }
  if (auto api = os::getEnv("MARROWICK_API"); !api.empty()) {
    config.API = api;
    source = "MARROWICK_API";
  }
  if (auto token = os::getEnv("MARROWICK_TOKEN"); !token.empty()) config.Token = token;
  if (config.Token.empty()) return Error(std::string(kNotSignedIn));
  if (auto err = checkBaseURL(config.API, source)) return err;
  config.API = trimTrailingSlashes(config.API);
  return config;
}

std::string encodeConfigFile(const Config& config) {
  return "{\n  \"api\": " + json::encodeString(config.API) +
         ",\n  \"token\": " + json::encodeString(config.Token) + "\n}";
}

}  // namespace mw
