// mw: the Marrowick CLI. Dispatches the command word and turns the command's result into
// output and an exit status; no command prints its own failure.
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mw/commands.h"
#include "cmd/mw/config.h"
#include "core/text.h"
#include "os/os.h"

namespace mw {
// Looks the first argument up in a table of commands, runs the match with the remaining arguments,
// and maps the returned Error to an exit status. An empty Error gives 0, a failure with a message
// gives 1, and a missing or unknown command prints the usage and gives 2. An Error that carries an
// exit code of its own ends the program with that code.
extern const char* const kVersion;
}

namespace {

using Args = std::vector<std::string>;

// Returned rather than printed, because asked-for help goes to standard output and a wrong command
// gets the same text on standard error.
std::string usage() {
  return "mw: the Marrowick CLI\n"
         "\n"
         "  mw login                         save an API token (Settings \u2192 API tokens)\n"
         "  mw devices                       list devices\n"
         "  mw ssh [user@]DEVICE [ssh args]  ssh into a device through Marrowick\n"
         "  mw forward DEVICE [LOCAL:][HOST:]PORT\n"
         "                                   forward a local port to HOST:PORT on the device\n"
         "                                   (HOST defaults to the device itself; it may be\n"
         "                                   another machine on the device's network)\n"
         "  mw proxy DEVICE [PORT]           connect stdin/stdout to a port (for ProxyCommand)\n"
         "  mw ssh-config                    print an ~/.ssh/config block: ssh DEVICE.marrowick\n"
         "\n"
         "DEVICE is a name or an id (or the first characters of one).\n"
         "Environment: MARROWICK_TOKEN, MARROWICK_API (default " +
         std::string(mw::kDefaultAPI) + ").\n";
}

mw::Error showUsage(const Args&) {
  (void)mw::os::writeStdout(usage());
  return {};
}

mw::Error showVersion(const Args&) {
  (void)mw::os::writeStdout(std::string(mw::kVersion) + "\n");
  return {};
}

// `run` gets only what follows the command word, and an empty Error from it means success.
struct Command {
  std::string_view word;
  mw::Error (*run)(const Args& rest);
};

// Commands that take no arguments ignore whatever follows their word.
const Command kCommands[] = {
    {"login", [](const Args&) { return mw::login(); }},
    {"devices", [](const Args&) { return mw::listDevices(); }},
    {"ls", [](const Args&) { return mw::listDevices(); }},
    {"ssh", mw::sshCmd},
    {"proxy", mw::proxy},
    {"forward", mw::forward},
    {"ssh-config", [](const Args&) { return mw::sshConfig(); }},
    {"version", showVersion},
    {"--version", showVersion},
    {"help", showUsage},
    {"-h", showUsage},
    {"--help", showUsage},
};

}  // namespace

int main(int argc, char** argv) {
  mw::os::initStdio();
  mw::os::tuneAllocator();
  const Args args = mw::os::arguments(argc, argv);
  const Command* command = nullptr;
  if (!args.empty()) {
    for (const auto& c : kCommands) {
      if (c.word == args[0]) command = &c;
    }
  }
  if (!command) {
    (void)mw::os::writeStderr(usage());
    return 2;
  }
  mw::Error err;
  try {
    err = command->run(Args(args.begin() + 1, args.end()));
  } catch (const std::exception& e) {
    // What a task threw and runSync passed on (no thread or memory to be had, say) still ends
    // in an error line, not in an abort.
    err = mw::Error(mw::lowerFirst(e.what()));
  }
  if (auto status = err.findExitCode()) std::exit(static_cast<int>(*status));
  if (!err) return 0;
  // A message may hold the service's own words or a relay's reason: shown with its own lines,
  // never obeyed.
  (void)mw::os::writeStderr("mw: " + mw::escapeMessage(err.message()) + "\n");
  return 1;
}
