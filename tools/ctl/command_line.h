// tarnwickctl's command line: the shared bus options (tools/bus_choice.h),
// one command and what that command takes, read into an Invocation; and the
// exit statuses the program ends with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/bus_choice.h"

namespace tarnwick::ctl {

// What tarnwickctl exits with.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;    // the worker refused or failed: an error reply
inline constexpr int kExitUsage = 2;     // a bad command line
inline constexpr int kExitNoBus = 3;     // the bus could not be reached
inline constexpr int kExitNoWorker = 4;  // no worker of that directive on the bus

enum class Command { kHelp, kJobs, kQuiet, kResume, kCancel, kMetrics, kLogLevel, kStatus };

struct Invocation {
  tools::BusChoice bus;
  Command command = Command::kHelp;
  bool json = false;                 // jobs --json
  uint32_t limit = 0;                // jobs --limit: jobs a page; 0 leaves it to the worker
  std::string id;                    // cancel ID
  std::string output;                // metrics --output FILE; empty: standard output
  std::optional<std::string> level;  // log-level LEVEL; unset: print the level
};

// Reads argv. The bus options may stand before or after the command; a
// command's own options only after it. On a bad command line, *error holds
// one line (without the program's name) and the result is unset.
std::optional<Invocation> ParseCommandLine(int argc, char** argv, std::string* error);

// The text of --help.
extern const char kUsage[];

}  // namespace tarnwick::ctl
