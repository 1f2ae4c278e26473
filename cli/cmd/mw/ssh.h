// ssh through the tunnel, and the ssh configuration block that does the same for plain ssh.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace mw {

// The ssh command: runs ssh with this program as its proxy command; ssh's exit status
// becomes ours.
Error sshCmd(const std::vector<std::string>& args);

// The ssh-config command: prints a block for ~/.ssh/config.
Error sshConfig();

}  // namespace mw
