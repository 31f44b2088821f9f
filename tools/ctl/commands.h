// tarnwickctl's commands, each on the worker the invocation names: what it
// prints goes to `out`, a failure's line (with the program's prefix) to
// `err`; the result is the exit status.
#pragma once

#include <ostream>

#include "tools/ctl/command_line.h"

namespace tarnwick::ctl {

int Run(const Invocation& inv, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::ctl
