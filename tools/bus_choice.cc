/*
 * Reads the bus options shared by the command-line tools into a BusChoice and settles which bus
 * address to connect to. TakeBusOption handles one argument per call and moves the caller's index
 * onto an option's value when it reads one. Address consults the environment only when no address
 * has been chosen.
 */
#include "tools/bus_choice.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>

namespace tarnwick::tools {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string BusChoice::Address() const {
  if (!address.empty()) return address;
  std::string a = Env("DBUS_SESSION_BUS_ADDRESS");
  if (a.empty()) a = Env("DBUS_SYSTEM_BUS_ADDRESS");
  if (a.empty()) a = kSystemBusSocket;
  return a;
}

// Writes *usec only on success. Fractions are cut to whole microseconds, then raised to at least
// 1: 0.25 gives 250000, and 1e-7 gives 1 rather than 0.
bool ParseTimeout(const std::string& text, uint64_t* usec) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // !(v > 0) also refuses NaN, which v <= 0 would let through.
  if (text.empty() || *end != '\0' || errno != 0 || !(v > 0) || v > kMaxTimeoutSeconds) {
    return false;
  }
  *usec = std::max<uint64_t>(1, static_cast<uint64_t>(v * 1e6));
  return true;
}

OptionOutcome TakeBusOption(int argc, char** argv, int* i, BusChoice* choice, std::string* error) {
  const std::string a = argv[*i];
  if (a == "--session") {
    choice->address = Env("DBUS_SESSION_BUS_ADDRESS");
    if (choice->address.empty()) {
      *error = "--session: DBUS_SESSION_BUS_ADDRESS is not set";
      return OptionOutcome::kBad;
    }
    return OptionOutcome::kTaken;
  }
  if (a == "--system") {
    choice->address = Env("DBUS_SYSTEM_BUS_ADDRESS");
    if (choice->address.empty()) choice->address = kSystemBusSocket;
    return OptionOutcome::kTaken;
  }
  if (a != "--address" && a != "--directive" && a != "--timeout") return OptionOutcome::kNotOurs;
  if (*i + 1 >= argc) return OptionOutcome::kMissingValue;
  // The index stops on the value, so the caller's own loop step moves past it.
  const std::string v = argv[++*i];
  if (a == "--address") {
    choice->address = v;
  } else if (a == "--directive") {
    choice->directive = v;
  } else {
    choice->timeout_text = v;
    if (!ParseTimeout(v, &choice->timeout_usec)) {
      *error = "--timeout " + v + ": expected seconds, a number above 0 and at most 1000000";
      return OptionOutcome::kBad;
    }
  }
  return OptionOutcome::kTaken;
}

}  // namespace tarnwick::tools
