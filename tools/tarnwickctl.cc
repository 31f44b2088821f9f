// tarnwickctl: the operators' command for a running Tarnwick worker. Its
// pieces are in ctl/ (one concern a file), a library the unit tests check.
#include <iostream>
#include <string>

#include "tools/ctl/command_line.h"
#include "tools/ctl/commands.h"

int main(int argc, char** argv) {
  std::string error;
  const auto inv = tarnwick::ctl::ParseCommandLine(argc, argv, &error);
  if (!inv) {
    std::cerr << "tarnwickctl: " << error << "\nTry 'tarnwickctl --help'.\n";
    return tarnwick::ctl::kExitUsage;
  }
  return tarnwick::ctl::Run(*inv, std::cout, std::cerr);
}
