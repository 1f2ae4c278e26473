#include "cmd/mw/service.h"

namespace mw {

Error login() { return Error("login: not built yet"); }

}  // namespace mw
