// dispatcher-stub's child process: the worker program given after "--", run once the dispatcher
// is ready and stopped at the end.
#pragma once

#include <sys/types.h>

#include <string>

#include "client/connection.h"

namespace tarnwick::stub {

class Child {
 public:
  // Starts argv[0] (searched in PATH) with the stub's environment. False if it cannot fork; a
  // program that cannot be run exits with 127.
  bool Start(char** argv);
  // Sends SIGTERM and handles the bus until the child ended (so that its last signals are
  // printed), SIGKILL after 10 s. Returns its exit status (128 plus the signal's number if a
  // signal ended it); 0 if none was started.
  int Stop(client::Connection& bus);

  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = 0;
  std::string name_;
};

}  // namespace tarnwick::stub
