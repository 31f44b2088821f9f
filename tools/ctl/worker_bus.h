// tarnwickctl's way to the worker: one client connection to the bus
// (client/connection.h) and blocking calls on it, each ending in a reply or
// in a Failure that carries the exit status it stands for.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/connection.h"
#include "tools/bus_choice.h"

namespace tarnwick::ctl {

// Why a step failed: the exit status (command_line.h) and one line to print.
struct Failure {
  int status = 0;
  std::string text;
  explicit operator bool() const { return status != 0; }
};

class WorkerBus {
 public:
  // Connects to the bus `choice` names, waiting at most its timeout for the
  // bus's Hello; kExitNoBus when that fails.
  static std::unique_ptr<WorkerBus> Connect(const tools::BusChoice& choice, Failure* failure);

  // The worker's well-known name and object path for the chosen directive.
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

  // Calls `member` of `iface` at `path` of `destination` (the worker's name
  // when empty); `append` (may be empty) adds the arguments. The reply in
  // *reply, else a Failure whose text is `what` (say "cannot quiet NAME"),
  // ": " and why: an error reply by its name and text, kExitNoWorker for a
  // destination nobody owns (ServiceUnknown, NameHasNoOwner) and kExitFailed
  // for any other; no answer within the timeout (kExitFailed); the
  // connection lost (kExitNoBus).
  using Append = std::function<int(sd_bus_message*)>;
  Failure Call(const std::string& destination, const std::string& path, std::string_view iface,
               std::string_view member, const Append& append, client::MessagePtr* reply,
               const std::string& what);

 private:
  WorkerBus(std::unique_ptr<client::Connection> conn, const tools::BusChoice& choice);

  std::unique_ptr<client::Connection> conn_;
  tools::BusChoice choice_;
  std::string name_, path_;
};

}  // namespace tarnwick::ctl
