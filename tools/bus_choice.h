// How the operators' commands (tarnwick-metrics, tarnwickctl) find the bus and
// the worker on it, and how long they wait for its answers: the options they
// share, read the same way by both, so that one command line names the same
// worker to either.
//
//   --directive NAME   the worker's directive (default echo)
//   --address ADDRESS  the bus at ADDRESS
//   --session          $DBUS_SESSION_BUS_ADDRESS (an error when it is not set)
//   --system           $DBUS_SYSTEM_BUS_ADDRESS, else the standard socket
//   --timeout SECONDS  above 0 and at most 1000000 (default 5)
//
// Without a bus option the bus is found as the worker finds it:
// $DBUS_SESSION_BUS_ADDRESS when set, else the system bus.
#pragma once

#include <cstdint>
#include <string>

// The help lines of the bus options, for a program's usage text (a string
// literal, to be joined with the text around it; --timeout's line says what
// the program waits for, so it is the program's own).
#define TARNWICK_BUS_OPTIONS_HELP                                             \
  "  --directive NAME   the worker's directive (default echo)\n"              \
  "  --address ADDRESS  the bus at ADDRESS\n"                                 \
  "  --session          the session bus ($DBUS_SESSION_BUS_ADDRESS)\n"        \
  "  --system           the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the\n" \
  "                     standard socket)\n"

namespace tarnwick::tools {

inline constexpr char kSystemBusSocket[] = "unix:path=/var/run/dbus/system_bus_socket";
inline constexpr double kMaxTimeoutSeconds = 1e6;

struct BusChoice {
  std::string directive = "echo";
  std::string address;  // empty: as the worker finds its bus (Address())
  std::string timeout_text = "5";
  uint64_t timeout_usec = 5'000'000;

  // The address to connect to: the one chosen, else the worker's default.
  std::string Address() const;
};

// What TakeBusOption made of argv[*i].
enum class OptionOutcome {
  kNotOurs,       // not one of the shared options: the caller's to read
  kTaken,         // read (with its value, *i then points at the value)
  kMissingValue,  // one of ours, but the value that must follow is not there
  kBad,           // one of ours with a value that cannot be used: *error says why
};
// Reads argv[*i] into *choice when it is one of the shared options. *error
// gets a one-line text without a program prefix ("--timeout 0: expected
// seconds, ...").
OptionOutcome TakeBusOption(int argc, char** argv, int* i, BusChoice* choice, std::string* error);

// --timeout's seconds as microseconds for a bus call: above 0 (sd-bus takes 0
// for its own 25 s) and at most kMaxTimeoutSeconds; false for anything else.
bool ParseTimeout(const std::string& text, uint64_t* usec);

// The environment's value of `name`; empty when unset.
std::string Env(const char* name);

}  // namespace tarnwick::tools
