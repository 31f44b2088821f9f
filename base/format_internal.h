// Text checks the library uses on its own hot paths: not installed, not for
// programs.
#pragma once

#include <string_view>

namespace tarnwick {

// True when `s` holds only ASCII characters other than NUL: text that is
// valid UTF-8 and a valid D-Bus string as it stands. Fast on long texts.
bool IsPlainAscii(std::string_view s);

}  // namespace tarnwick
