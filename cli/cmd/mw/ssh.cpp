#include "cmd/mw/ssh.h"

#include "cmd/mw/service.h"

namespace mw {

Error sshCmd(const std::vector<std::string>& args) {
  if (args.empty()) return Error("usage: mw ssh [user@]DEVICE [ssh args]");
  if (auto config = loadConfig(); !config) return config.error();
  return Error("ssh: not built yet");
}
Error sshConfig() { return Error("ssh-config: not built yet"); }

}  // namespace mw
