// The control API the tests drive (plain HTTP on its own listener, behind the control key):
// rules, the record, the devices. README.md lists its calls.
#pragma once

#include <string_view>

#include "answer.h"
#include "service.h"

namespace mwl {

Answer control(Service& service, std::string_view method, std::string_view target,
               std::string_view authorization, std::string_view body);

}  // namespace mwl
