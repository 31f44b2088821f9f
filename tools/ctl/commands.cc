/*
 * Carries out one parsed tarnwickctl command against a worker over D-Bus and turns the outcome
 * into an exit status. Run connects a WorkerBus and passes it to the function for the command;
 * quiet, resume and cancel share one. Calls go through WorkerBus::Call, with a callback that
 * appends the arguments where there are any, and come back as a Failure that tests true when
 * something went wrong and holds both text and exit status. Results go to out only after the calls
 * they depend on have succeeded, and errors go to err through Fail.
 */
#include "tools/ctl/commands.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "client/message.h"
#include "ipc/control.h"
#include "ipc/jobs.h"
#include "ipc/metrics.h"
#include "tarnwick/ipc/interfaces.h"
#include "tools/ctl/jobs.h"
#include "tools/ctl/jobs_text.h"
#include "tools/ctl/status.h"
#include "tools/ctl/worker_bus.h"
#include "tools/metrics_reply.h"
#include "tools/openmetrics.h"
#include "tools/whole_file.h"

namespace tarnwick::ctl {
namespace {

using client::MessagePtr;

constexpr char kPrefix[] = "tarnwickctl: ";
constexpr const char* kLogControlPath = ipc::kLogControlPath.data();
// Passed on as variadic "s" arguments, which sd-bus reads as NUL-terminated C strings; a
// string_view object cannot go there.
constexpr const char* kLogControlInterface = ipc::kLogControlInterface.data();
constexpr char kLogLevel[] = "LogLevel";

// Returns the failure's own status, so a command can print and leave with a single return.
int Fail(std::ostream& err, const Failure& f) {
  err << kPrefix << f.text << "\n";
  return f.status;
}

// A reply that does not hold what it should.
int Unfit(std::ostream& err, const std::string& what, const std::string& why) {
  return Fail(err, {kExitFailed, what + ": " + why});
}

// The callback fetches the page that starts at cursor, and ListAll gathers the pages into listing.
// Nothing is printed before the listing is complete, so a failure halfway leaves no cut-off table
// or JSON document.
int Jobs(WorkerBus& bus, const Invocation& inv, std::ostream& out, std::ostream& err) {
  const std::string what = "cannot list the jobs of " + bus.name();
  Failure failure;
  JobsListing listing;
  Error e = ListAll(
      [&](uint64_t cursor, JobsPage* page) -> Error {
        MessagePtr reply;
        failure = bus.Call(
            "", bus.path(), ipc::kJobsInterface, ipc::kListJobsMember,
            [&](sd_bus_message* m) {
              // The variadic arguments are not checked by the compiler: cursor (64 bits) and limit
              // (32 bits) must keep the types and order that the signature names.
              return sd_bus_message_append(m, ipc::kListJobsInSignature.data(), cursor, inv.limit);
            },
            &reply, what);
        // ListAll understands only an Error, which has no exit status. The full Failure stays in
        // the captured variable for use after ListAll returns.
        if (failure) return Error::New(failure.text);
        return ReadJobsPage(reply.get(), page);
      },
      &listing);
  // The call's failure is tested before e, because e is then only its text; reporting e would turn
  // a status such as kExitNoWorker into kExitFailed. An e on its own means that a reply came but
  // could not be used.
  if (failure) return Fail(err, failure);
  if (e) return Unfit(err, what, e.Text());
  out << (inv.json ? JobsJson(listing) : JobsTable(listing));
  return kExitOk;
}

// Starts out set up for quiet and is changed for the other two. The append callback stays empty
// for quiet and resume, which send no arguments; only cancel sends one, the message id.
int Control(WorkerBus& bus, const Invocation& inv, std::ostream& err) {
  std::string_view member = ipc::kQuietMember;
  std::string what = "cannot quiet " + bus.name();
  WorkerBus::Append append;
  if (inv.command == Command::kResume) {
    member = ipc::kResumeMember;
    what = "cannot resume " + bus.name();
  } else if (inv.command == Command::kCancel) {
    member = ipc::kCancelJobMember;
    what = "cannot cancel the job " + inv.id + " of " + bus.name();
    append = [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", inv.id.c_str()); };
  }
  MessagePtr reply;
  if (Failure f = bus.Call("", bus.path(), ipc::kControlInterface, member, append, &reply, what)) {
    return Fail(err, f);
  }
  // The reply's contents are not read: that the call succeeded is the whole answer.
  return kExitOk;
}

// GetAll of the metrics interface at `destination`, read and checked.
Failure ReadMetrics(WorkerBus& bus, const std::string& destination, metrics::Values* values) {
  MessagePtr reply;
  Failure f = bus.Call(
      destination, bus.path(), ipc::kPropertiesInterface, "GetAll",
      [](sd_bus_message* m) {
        return sd_bus_message_append(m, "s", ipc::kMetricsInterface.data());
      },
      &reply, "cannot read the metrics of " + bus.name());
  if (f) return f;
  Error e = metrics::ReadValues(reply.get(), values);
  // Values are checked only if they were read in full; either error ends in the same message
  // below.
  if (!e) e = metrics::CheckValues(*values);
  if (e) return {kExitFailed, "cannot use the metrics of " + bus.name() + ": " + e.Text()};
  return {};
}

int Metrics(WorkerBus& bus, const Invocation& inv, std::ostream& out, std::ostream& err) {
  metrics::Values values;
  if (Failure f = ReadMetrics(bus, "", &values)) return Fail(err, f);
  const std::string text = metrics::RenderOpenMetrics(values, inv.bus.directive);
  if (inv.output.empty()) {
    // The flush makes a write error, such as a full disk, show in the stream's state now. Without
    // it the text could still be buffered when the test below passes and the command reports
    // success.
    out << text << std::flush;
    if (!out)
      return Fail(err,
                  {kExitFailed, "cannot write the metrics: " + std::string(std::strerror(errno))});
    return kExitOk;
  }
  std::string write_error;
  if (!tools::WriteWhole(inv.output, text, &write_error)) {
    return Fail(err, {kExitFailed, write_error});
  }
  return kExitOk;
}

// LogControl1's LogLevel at `destination`.
Failure ReadLogLevel(WorkerBus& bus, const std::string& destination, std::string* level) {
  MessagePtr reply;
  const std::string what = "cannot read the log level of " + bus.name();
  Failure f = bus.Call(
      destination, kLogControlPath, ipc::kPropertiesInterface, "Get",
      [](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", kLogControlInterface, kLogLevel);
      },
      &reply, what);
  if (f) return f;
  const char* text = nullptr;
  const int r = sd_bus_message_read(reply.get(), "v", "s", &text);
  // Zero means the message held nothing more to read and a negative value is an error, so both
  // count as a bad reply. On success text points into the message, which is why it is copied into
  // *level before reply goes away.
  if (r <= 0) return {kExitFailed, what + ": the reply is not a string"};
  *level = text;
  return {};
}

int LogLevel(WorkerBus& bus, const Invocation& inv, std::ostream& out, std::ostream& err) {
  if (!inv.level) {
    std::string level;
    if (Failure f = ReadLogLevel(bus, "", &level)) return Fail(err, f);
    out << level << "\n";
    return kExitOk;
  }
  MessagePtr reply;
  Failure f = bus.Call(
      "", kLogControlPath, ipc::kPropertiesInterface, "Set",
      [&](sd_bus_message* m) {
        // Set takes its value as a variant, so the "v" is followed by the type inside it, "s", and
        // then the string. The level was not checked while parsing, so an unknown name is sent to
        // the worker as it is.
        return sd_bus_message_append(m, "ssv", kLogControlInterface, kLogLevel, "s",
                                     inv.level->c_str());
      },
      &reply, "cannot set the log level of " + bus.name());
  return f ? Fail(err, f) : kExitOk;
}

int Status(WorkerBus& bus, std::ostream& out, std::ostream& err) {
  StatusReport report;
  report.name = bus.name();
  // The owner first: what follows asks that one connection, so that the
  // report is of one process even if the name changes hands meanwhile.
  MessagePtr reply;
  Failure f = bus.Call(
      std::string(ipc::kBusDriverName), std::string(ipc::kBusDriverPath), ipc::kBusDriverInterface,
      "GetNameOwner",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", bus.name().c_str()); }, &reply,
      "cannot find " + bus.name());
  if (f) return Fail(err, f);
  const char* owner = nullptr;
  if (sd_bus_message_read(reply.get(), "s", &owner) <= 0) {
    return Unfit(err, "cannot find " + bus.name(), "the bus's answer is not a name");
  }
  // Copied because owner points into reply, which is reused for the calls that follow.
  report.unique_name = owner;
  f = bus.Call(
      std::string(ipc::kBusDriverName), std::string(ipc::kBusDriverPath), ipc::kBusDriverInterface,
      "GetConnectionUnixProcessID",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", owner); }, &reply,
      "cannot find the process of " + bus.name());
  if (f) return Fail(err, f);
  // An answer that cannot be read leaves the pid at 0 and the report goes on, whereas a call that
  // fails ends the command.
  if (sd_bus_message_read(reply.get(), "u", &report.pid) <= 0) report.pid = 0;
  // Both reads go to the unique name, which the bus gives to one connection and does not use again
  // while it runs. If that process leaves, they fail instead of reaching its successor.
  if ((f = ReadMetrics(bus, report.unique_name, &report.values))) return Fail(err, f);
  if ((f = ReadLogLevel(bus, report.unique_name, &report.log_level))) return Fail(err, f);
  out << FormatStatus(report);
  return kExitOk;
}

}  // namespace

int Run(const Invocation& inv, std::ostream& out, std::ostream& err) {
  // Answered before connecting, so the help text needs neither a bus nor a worker.
  if (inv.command == Command::kHelp) {
    out << kUsage;
    return kExitOk;
  }
  Failure failure;
  std::unique_ptr<WorkerBus> bus = WorkerBus::Connect(inv.bus, &failure);
  if (!bus) return Fail(err, failure);
  switch (inv.command) {
    case Command::kJobs:
      return Jobs(*bus, inv, out, err);
    case Command::kQuiet:
    case Command::kResume:
    case Command::kCancel:
      return Control(*bus, inv, err);
    case Command::kMetrics:
      return Metrics(*bus, inv, out, err);
    case Command::kLogLevel:
      return LogLevel(*bus, inv, out, err);
    case Command::kStatus:
      return Status(*bus, out, err);
    // Already handled above; it is listed, with no default label, so that compilers can warn when
    // a new Command has no case here.
    case Command::kHelp:
      break;
  }
  return kExitOk;
}

}  // namespace tarnwick::ctl
