// A worker program under test, run as a child process on a private bus: started with the bus's
// address in DBUS_SESSION_BUS_ADDRESS and its standard error kept in a file, stopped with SIGTERM
// as a service manager stops it, and reaped, with its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/base/error.h"

namespace tarnwick::testing {

class WorkerProcess {
 public:
  // Runs argv[0] (looked up on PATH when it has no slash) with argv as its arguments, this
  // process's environment with DBUS_SESSION_BUS_ADDRESS=bus_address, and `env` ("NAME=value"
  // entries that are added or replace the inherited ones). Standard output is inherited; standard
  // error goes to a file (see Stderr). The value is null, and the error says why, when it cannot
  // be started (an empty argv: ErrorCode::kInvalidArgument).
  static Result<std::unique_ptr<WorkerProcess>> Start(const std::vector<std::string>& argv,
                                                      const std::string& bus_address,
                                                      const std::vector<std::string>& env = {});
  // Kills a process still running (SIGKILL), reaps it and removes the standard error file.
  ~WorkerProcess();

  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True until the process has ended (it is reaped here when it has).
  bool Running();

  // Sends SIGTERM and waits for the end; the exit status (128 + N when signal N ended it). A
  // process still there after `timeout` is killed with SIGKILL, giving 137. A process that had
  // ended already gives its status without a signal.
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the end without a signal; the exit status, or nothing when the process is still
  // running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends a signal (e.g. SIGINT, SIGKILL); false when the process is gone.
  bool Signal(int sig);
  // The exit status once the process has ended and was reaped.
  std::optional<int> exit_status() const { return status_; }

  // Everything the program wrote to standard error so far.
  std::string Stderr() const;
  const std::string& stderr_path() const { return stderr_path_; }

 private:
  WorkerProcess() = default;
  bool Reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stderr_path_;
};

}  // namespace tarnwick::testing
