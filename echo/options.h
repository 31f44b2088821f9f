// The echo program's command line: its options, defined once here for the
// program, its tests and its fuzzer alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "settings.h"

namespace tarnwick::echo {

// What the command line sets; CommandLine stores the options' defaults.
struct Options {
  std::string log_level;
  bool remote_content = false;
  EchoSettings echo;
};

// The program's option set bound to an Options of its own: Parse fills
// options(), Usage prints the help text. Not copyable nor movable (the
// option set points into its own Options). One thread at a time.
class CommandLine {
 public:
  CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Reads `args` (the arguments after the program name); see FlagSet::Parse.
  FlagSet::ParseResult Parse(const std::vector<std::string>& args) { return flags_.Parse(args); }
  // The help text for the program invoked as `program_name`.
  std::string Usage(std::string_view program_name) const { return flags_.Usage(program_name); }

  // The defaults, then whatever Parse has read.
  const Options& options() const { return options_; }

 private:
  Options options_;  // written by flags_ only
  FlagSet flags_;    // its targets are the members of options_
};

}  // namespace tarnwick::echo
