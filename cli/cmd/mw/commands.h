// The commands main.cpp dispatches to, each in the file of its name. Each returns an Error
// and prints no failure of its own.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace mw {

// The login command (login.cpp): reads a token, has the service confirm it, saves it.
Error login();

// The devices and ls commands (devices.cpp): prints the device table on standard output.
Error listDevices();

// The ssh command (ssh.cpp): runs ssh with this program as its proxy command; ssh's exit
// status becomes ours.
Error sshCmd(const std::vector<std::string>& args);

// The ssh-config command (ssh.cpp): prints a block for ~/.ssh/config.
Error sshConfig();

// The proxy command (proxy.cpp): joins standard input and output to a port on a device.
Error proxy(const std::vector<std::string>& args);

// The forward command (forward.cpp): carries connections to a local port through tunnels.
Error forward(const std::vector<std::string>& args);

}  // namespace mw
