// echo-worker: serves the directive "echo" on the bus until SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <string>
#include <vector>

#include "duration.h"
#include "echo.h"
#include "flags.h"
#include "options.h"
#include "tarnwick/base/format.h"
#include "tarnwick/log/log.h"
#include "tarnwick/log/message_ids.h"
#include "tarnwick/worker/worker.h"

namespace {

using namespace tarnwick;

// The dispatcher's event code 1 ends the worker at once: the lines already
// logged get a short moment to reach the output, nothing else waits. It
// writes no line; the journal alone gets an entry, which an operator can
// find by its id.
void events(ipc::DispatcherEvent code) {
  if (code == 1) {
    log::JournalOnly(log::Level::kError,
                     "the dispatcher's event 1 ends the worker at once, with status 1",
                     log::kDispatcherStop);
    log::Flush(std::chrono::milliseconds(500));
    _exit(1);
  }
}

// Started with one of the standard descriptors closed, the process would
// hand that number to the first descriptor it opens (the signal queue's
// pipe, the bus socket), and log lines would be written into it. As daemons
// do, each closed one is opened on /dev/null before anything else is opened.
void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR);
    // Nothing can be reported without these descriptors, and going on
    // would bring back the fault this guards against.
    if (null < 0) _exit(1);
    if (null != fd) {
      if (dup2(null, fd) < 0) _exit(1);
      close(null);
    }
  }
}

// Settings that the option set does not carry, from the environment (the
// packaged unit's EnvironmentFile sets them): an empty or absent variable
// keeps the library's default.
constexpr char kStopTimeoutVar[] = "ECHO_WORKER_STOP_TIMEOUT";
constexpr char kMaxJobsVar[] = "ECHO_WORKER_MAX_JOBS";
constexpr char kMaxJobMemoryVar[] = "ECHO_WORKER_MAX_JOB_MEMORY";

// A setting's refusal: the settings are applied before Connect, so one
// would be a fault of this program.
void Applied(const char* var, const Error& err) {
  if (err) log::Fatal(std::string("error: cannot apply ") + var + ": " + err.Text());
}

void ApplyEnvironment(worker::Worker& w) {
  if (const char* v = std::getenv(kStopTimeoutVar); v != nullptr && *v != '\0') {
    auto [d, err] = echo::ParseDuration(v);
    if (err) {
      log::Fatal(
          std::string("error: invalid ") + kStopTimeoutVar + " " + Quote(v) + ": " + err.Text(),
          log::kStartupFailed);
    }
    Applied(kStopTimeoutVar,
            w.SetStopDeadline(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(d),
                                       std::chrono::milliseconds(0))));
  }
  if (const char* v = std::getenv(kMaxJobsVar); v != nullptr && *v != '\0') {
    auto [n, err] = echo::ParseInt64(v);
    if (!err && n < 1) err = Error::WithCode(ErrorCode::kInvalidArgument, "must be at least 1");
    if (err) {
      log::Fatal(std::string("error: invalid ") + kMaxJobsVar + " " + Quote(v) + ": " + err.Text(),
                 log::kStartupFailed);
    }
    Applied(kMaxJobsVar, w.SetMaxJobs(static_cast<size_t>(n)));
  }
  if (const char* v = std::getenv(kMaxJobMemoryVar); v != nullptr && *v != '\0') {
    auto [n, err] = echo::ParseByteSize(v);
    if (!err && n < 1) err = Error::WithCode(ErrorCode::kInvalidArgument, "must be at least 1");
    if (err) {
      log::Fatal(
          std::string("error: invalid ") + kMaxJobMemoryVar + " " + Quote(v) + ": " + err.Text(),
          log::kStartupFailed);
    }
    Applied(kMaxJobMemoryVar, w.SetMaxJobMemory(static_cast<size_t>(n)));
  }
}

void WriteStderr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  OpenClosedStandardDescriptors();
  // A closed standard error must not kill a serving worker.
  signal(SIGPIPE, SIG_IGN);

  echo::CommandLine command_line;
  const std::string program = argc > 0 ? argv[0] : "echo-worker";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = command_line.Parse(args);
  if (parsed.outcome == echo::FlagSet::Outcome::kHelp) {
    WriteStderr(command_line.Usage(program));
    return 0;
  }
  if (parsed.outcome == echo::FlagSet::Outcome::kError) {
    WriteStderr(parsed.error + "\n" + command_line.Usage(program));
    return 2;
  }
  const echo::Options& options = command_line.options();

  auto [level, level_err] = log::ParseLevel(options.log_level);
  if (level_err) {
    log::Fatal("error: cannot parse log level: " + level_err.Text(), log::kStartupFailed);
  }
  log::SetLevel(level);
  // The log writer is made now: later, when a burst has taken every thread
  // the process may have, a line must not need one.
  if (!log::StartWriter()) log::Fatal("error: cannot start the log writer", log::kStartupFailed);

  // Made before the worker, whose jobs refer to it: the process ends with
  // _exit below, so neither is ever destroyed under a running job.
  echo::EchoService service(options.echo);
  StringMap features = {{"DispatchedAt", ""}, {"Version", "1"}};
  auto [worker, err] = worker::NewWorker("echo", options.remote_content, std::move(features),
                                         service.CancelHandler(), service.Handler(), events);
  if (err) log::Fatal("error: cannot create worker: " + err.Text(), log::kStartupFailed);
  ApplyEnvironment(*worker);
  // Operators cancel an echo as a Cancel does: through the running echoes.
  if (Error e = worker->CancelThrough(service.runningEchoes())) {
    log::Fatal("error: cannot create worker: " + e.Text(), log::kStartupFailed);
  }

  worker::SignalQueue quit;
  if (Error e = quit.Deliver({SIGTERM, SIGINT})) {
    log::Fatal("error: cannot handle signals: " + e.Text(), log::kStartupFailed);
  }

  if (Error e = worker->Connect(quit)) {
    // End the connection's threads before the process ends; nothing more
    // can reach the bus that matters here, so how the ending went does not
    // matter either.
    (void)worker->Disconnect();
    log::Fatal("error: cannot connect: " + e.Text(), log::kStartupFailed);
  }

  // Make sure STOPPED reaches the bus even when calls are still queued for
  // us; jobs that the stop deadline cut short end with the process.
  // The stop was clean whatever this returns: a bus too slow to take the
  // rest within the deadline, or one already gone, has no one to hear of it,
  // and the bus drops the connection when the process ends.
  (void)worker->Disconnect();
  log::Flush(std::chrono::seconds(2));
  _exit(0);
}
