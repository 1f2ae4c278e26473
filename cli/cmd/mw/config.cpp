// The configuration file: where it is, reading it under the environment, and its text.
#include "cmd/mw/config.h"

#include <filesystem>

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

Result<Config> loadConfig() {
  Config config{std::string(kDefaultAPI), ""};
  if (auto path = configPath()) {
    if (auto text = os::readFile(*path)) {
      // A damaged file is as good as none: whatever it held correctly still counts.
      (void)json::decodeInto(*text, config);
    }
  }
  if (auto api = os::getEnv("MARROWICK_API"); !api.empty()) config.API = api;
  if (auto token = os::getEnv("MARROWICK_TOKEN"); !token.empty()) config.Token = token;
  config.API = trimTrailingSlashes(config.API);
  if (config.Token.empty()) return Error(std::string(kNotSignedIn));
  return config;
}

std::string encodeConfigFile(const Config& config) {
  return "{\n  \"api\": " + json::encodeString(config.API) +
         ",\n  \"token\": " + json::encodeString(config.Token) + "\n}";
}

}  // namespace mw
