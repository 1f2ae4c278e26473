// The login command: a token read without echo, confirmed by the service, saved.
#include <filesystem>

#include "cmd/mw/api.h"
#include "cmd/mw/commands.h"
#include "cmd/mw/config.h"
#include "core/text.h"
#include "os/os.h"

namespace mw {
namespace {

// Every API token starts with this.
constexpr std::string_view kTokenPrefix = "mwk_";

struct Named {
  std::string name;
};
inline void bindFields(json::Fields& f, Named& n) { f.add("name", n.name); }

struct User {
  std::string email;
};
inline void bindFields(json::Fields& f, User& u) { f.add("email", u.email); }

// Who a token belongs to, as GET /v1/me answers.
struct Identity {
  User user;
  Named org;
};
inline void bindFields(json::Fields& f, Identity& i) {
  f.add("user", i.user);
  f.add("org", i.org);
}

// One line of standard input, up to and including its line feed (or the end of input), read
// 4096 bytes at a time. Fails only when nothing at all arrived.
Result<std::string> readLine() {
  std::string line;
  char buf[4096];
  for (;;) {
    auto n = os::readStdin(buf);
    if (!n || *n == 0) {
      if (!line.empty()) return line;
      return n ? Error("EOF") : n.error();
    }
    std::string_view got(buf, *n);
    if (auto eol = got.find('\n'); eol != std::string_view::npos) {
      return line.append(got.substr(0, eol + 1));  // a piped second line is not part of it
    }
    line.append(got);
  }
}

// Writes `prompt` on standard error and reads the answer; at a terminal the answer is not
// echoed. Echo goes off before the prompt shows, so a quick paste is hidden too.
Result<std::string> promptHidden(const std::string& prompt) {
  if (!os::stdinIsTerminal()) {
    (void)os::writeStderr(prompt);
    return readLine();
  }
  Result<std::string> line = [&] {
    os::EchoOff hidden;
    (void)os::writeStderr(prompt);
    return readLine();
  }();
  // The typed line feed was not echoed either.
  (void)os::writeStderr("\n");
  return line;
}

}  // namespace

Error login() {
  Config config;
  std::string api = os::getEnv("MARROWICK_API");
  if (auto err = checkBaseURL(api, "MARROWICK_API")) return err;
  config.API = api.empty() ? std::string(kDefaultAPI) : trimTrailingSlashes(api);

  auto line = promptHidden("API token (" + std::string(kTokenPrefix) +
                           "\u2026, from Settings \u2192 API tokens in the dashboard): ");
  if (!line) return line.error();
  config.Token = trimSpace(*line);
  if (!config.Token.starts_with(kTokenPrefix)) {
    return Error("that isn't an API token; they start with " + std::string(kTokenPrefix));
  }

  Identity who;
  if (auto err = call(config, "GET", "/v1/me", std::nullopt, who)) return err;

  auto path = configPath();
  if (!path) return path.error();
  // The path is UTF-8 (see configPath), and so is its parent.
  auto parent =
      std::filesystem::path(std::u8string(path->begin(), path->end())).parent_path().u8string();
  std::string dir(parent.begin(), parent.end());
  if (auto err = os::createDirectories(dir, 0700)) return err;
  if (auto err = os::replaceFile(*path, encodeConfigFile(config), 0600)) return err;

  // The service's words, shown as the device table shows them.
  (void)os::writeStderr("Signed in as " + escapeControls(who.user.email) + " (" +
                        escapeControls(who.org.name) + "). Saved to " + *path + "\n");
  return {};
}

}  // namespace mw
