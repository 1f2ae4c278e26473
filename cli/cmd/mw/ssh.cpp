// The ssh and ssh-config commands: ssh through the tunnel, and the ssh configuration block that
// does the same for plain ssh.
#include <algorithm>
#include <string_view>

#include "cmd/mw/commands.h"
#include "cmd/mw/config.h"
#include "cmd/mw/devices.h"
#include "core/text.h"
#include "os/os.h"

namespace mw {
namespace {

// The proxy command line is handed to a shell by ssh, so the id must not be able to say more
// than an id.
bool safeForProxyCommand(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Whether the device's name can stand as it is for the host in ssh's destination and in
// HostKeyAlias: letters and digits of any script, ".", "_" and "-". Anything else could choose
// the login user ("@"), split or widen the known_hosts entry (",", "*", "?"), or be refused
// by ssh (blanks, quotes, ";"); marks are not letters, so a name that holds one is left out too,
// and so is one with a letter that shows as nothing (a Hangul filler), which looks like another.
bool usableAsHost(std::string_view name) {
  auto chars = codePoints(name);
  return chars && !chars->empty() && std::all_of(chars->begin(), chars->end(), [](char32_t c) {
           return (isLetterOrDigit(c) && !isDefaultIgnorable(c)) || c == '.' || c == '_' ||
                  c == '-';
         });
}

}  // namespace

Error sshCmd(const std::vector<std::string>& args) {
  if (args.empty()) return Error("usage: mw ssh [user@]DEVICE [ssh args]");

  std::string_view first = args[0];
  std::string_view user, devicePart = first;
  if (auto at = first.find('@'); at != std::string_view::npos) {
    user = first.substr(0, at);
    devicePart = first.substr(at + 1);
  }

  auto config = loadConfig();
  if (!config) return config.error();
  auto device = findDevice(*config, devicePart);
  if (!device) return device.error();
  // From here on only the record counts, not what the user typed.
  if (!safeForProxyCommand(device->ID)) {
    return Error("device " + quote(device->Name) +
                 " has an id that can't be used with ssh: " + quote(device->ID));
  }
  auto exe = os::executablePath();
  if (!exe) return exe.error();

  // A name ssh cannot take gives way to the id, which reaches the same device and says nothing
  // more than an id.
  const std::string& host = usableAsHost(device->Name) ? device->Name : device->ID;
  std::string destination = user.empty() ? host : std::string(user) + "@" + host;
  if (destination.starts_with('-')) {
    return Error("device name " + quote(device->Name) + " can't be used with ssh; rename it");
  }
  std::vector<std::string> argv = {
      "ssh",
      "-o",
      "ProxyCommand=" + os::proxyCommandPath(*exe) + " proxy " + device->ID + " 22",
      "-o",
      "HostKeyAlias=" + host + ".marrowick",
      destination,
  };
  argv.insert(argv.end(), args.begin() + 1, args.end());

  // ssh owns the terminal now; Ctrl-C is for it (and for the remote side), not for us.
  os::ignoreInterrupt();
  auto outcome = os::runProgram("ssh", argv);
  if (!outcome) return outcome.error();
  if (outcome->notFound) return Error("ssh isn't installed on this computer");
  if (outcome->status == 0) return {};
  return Error::exitCode(outcome->status);
}

Error sshConfig() {
  auto exe = os::executablePath();
  if (!exe) return exe.error();
  // The block is usually appended to ~/.ssh/config: a write that failed (a full disk, a closed
  // output) must not pass for a saved block.
  return os::writeStdout(
      "# Marrowick: ssh DEVICE.marrowick (also scp, rsync, VS Code Remote-SSH)\n"
      "Host *.marrowick\n"
      "    ProxyCommand " +
      os::proxyCommandPath(*exe) + " proxy %n 22\n");
}

}  // namespace mw
