/*
 * Starts a program as a child process and later ends it while the bus stays served. Stop asks with
 * SIGTERM, pumps the bus in 20 ms slices until the child is reaped or 10 seconds pass, then falls
 * back to SIGKILL.
 */
#include "tools/stub/child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace tarnwick::stub {

using Clock = client::Connection::Clock;

bool Child::Start(char** argv) {
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    execvp(argv[0], argv);
    std::fprintf(stderr, "dispatcher-stub: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  name_ = argv[0];
  return true;
}

int Child::Stop(client::Connection& bus) {
  if (pid_ <= 0) return 0;
  kill(pid_, SIGTERM);
  int status = 0;
  bool ended = false;
  auto reaped = [&] {
    // Once reaped, the pid must not be waited for again: waitpid would fail and `ended` would turn
    // false.
    ended = ended || waitpid(pid_, &status, WNOHANG) == pid_;
    return ended;
  };
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (!reaped() && Clock::now() < give_up) {
    bus.Pump(reaped, Clock::now() + std::chrono::milliseconds(20));
  }
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // Signals sent just before the exit may still be on their way.
  bus.Pump({}, Clock::now() + std::chrono::milliseconds(200));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tarnwick::stub
