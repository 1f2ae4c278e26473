// The messages of failed system calls on POSIX systems, for the os/ files of those systems.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text.h"

namespace mw::os {

// "op path: reason" in the lower-case style of every other message.
inline Error sysError(std::string_view op, std::string_view path, int err) {
  std::string reason = lowerFirst(std::strerror(err));
  std::string msg(op);
  if (!path.empty()) msg.append(" ").append(path);
  return Error(msg + ": " + reason);
}

}  // namespace mw::os
