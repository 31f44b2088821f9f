// The text of an errno value for the operators' commands' messages, of either
// sign (sd-bus returns them negated).
#pragma once

#include <cstring>
#include <string>

namespace tarnwick::tools {

inline std::string ErrnoText(int r) { return std::strerror(r < 0 ? -r : r); }

}  // namespace tarnwick::tools
