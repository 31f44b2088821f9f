// echo-worker: serves the directive "echo" on the bus until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "worker/echo/echo.h"
#include "worker/echo/flags.h"
#include "worker/worker.h"

namespace {

using namespace tarnwick;

// The dispatcher's event code 1 ends the worker at once.
void events(ipc::DispatcherEvent code) {
  if (code == 1) _exit(1);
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
  // A closed standard error must not kill a serving worker.
  signal(SIGPIPE, SIG_IGN);

  std::string logLevel;
  bool remoteContent = false;
  echo::FlagSet flags;
  flags.String("log-level", &logLevel, "error", "set log level");
  flags.Bool("remote-content", &remoteContent, false, "connect as a remote content worker");
  flags.Duration("sleep", &echo::sleep, echo::Duration::zero(),
                 "sleep time in seconds before echoing the response");
  flags.Int64("loop", &echo::loop, 1, "number of loop echoes before finish echoing.");

  const std::string program = argc > 0 ? argv[0] : "echo-worker";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = flags.Parse(args);
  if (parsed.outcome == echo::FlagSet::Outcome::kHelp) {
    WriteStderr(flags.Usage(program));
    return 0;
  }
  if (parsed.outcome == echo::FlagSet::Outcome::kError) {
    WriteStderr(parsed.error + "\n" + flags.Usage(program));
    return 2;
  }

  auto [level, levelErr] = log::ParseLevel(logLevel);
  if (levelErr) log::Fatal("error: cannot parse log level: " + levelErr.Text());
  log::SetLevel(level);

  StringMap features = {{"DispatchedAt", ""}, {"Version", "1"}};
  auto [worker, err] = worker::NewWorker("echo", remoteContent, std::move(features),
                                         echo::cancelEcho, echo::echo, events);
  if (err) log::Fatal("error: cannot create worker: " + err.Text());

  worker::SignalQueue quit;
  if (Error e = quit.Deliver({SIGTERM, SIGINT})) {
    log::Fatal("error: cannot handle signals: " + e.Text());
  }

  if (Error e = worker->Connect(quit)) {
    // End the connection's threads before the process ends; nothing more
    // can reach the bus that matters here.
    worker->Disconnect();
    log::Fatal("error: cannot connect: " + e.Text());
  }

  // Make sure STOPPED reaches the bus even when calls are still queued for
  // us; jobs still running end with the process, nothing waits for them.
  worker->Disconnect();
  _exit(0);
}
