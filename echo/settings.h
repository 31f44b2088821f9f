// What an echo job does for each dispatched message: how many times it sends
// the data back and how long it pauses before each send.
#pragma once

#include <cstdint>

#include "duration.h"

namespace tarnwick::echo {

// Plain values, copied into whatever serves the echo directive; set from the
// command line (see echo/options.h) before the worker serves.
struct EchoSettings {
  // The pause before each send; zero or less sends at once.
  Duration sleep{0};
  // The number of sends per message; zero or less sends nothing.
  int64_t loop = 1;
};

}  // namespace tarnwick::echo
