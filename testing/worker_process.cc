/*
 * Runs a worker program as a child process on a given bus, with its standard error captured in a
 * temporary file. Start builds the environment and spawns the child; Running, Wait, Signal and
 * Stop all go through Reap, which collects the exit status once and keeps it in status_. The
 * destructor kills a child that is still running and removes the file, so Stderr has to be read
 * before then.
 */
#include "tarnwick/testing/worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tarnwick::testing {

Result<std::unique_ptr<WorkerProcess>> WorkerProcess::Start(const std::vector<std::string>& argv,
                                                            const std::string& bus_address,
                                                            const std::vector<std::string>& env) {
  auto fail = [](std::string why) -> Result<std::unique_ptr<WorkerProcess>> {
    return {nullptr, Error::New(std::move(why))};
  };
  if (argv.empty()) {
    return {nullptr, Error::WithCode(ErrorCode::kInvalidArgument, "no program to start")};
  }
  std::unique_ptr<WorkerProcess> p(new WorkerProcess());
  char path[] = "/tmp/tarnwick-worker-stderr-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return fail(std::string("cannot make the standard error file: ") + strerror(errno));
  // Stored before anything else can fail, so the destructor of p removes the file on the error
  // paths as well.
  p->stderr_path_ = path;

  // The environment: the added entries, then the inherited ones they do not replace.
  std::vector<std::string> entries = env;
  entries.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
  auto replaced = [&entries](const char* e) {
    const char* eq = std::strchr(e, '=');
    // The compared length includes the '=': "PATH=/bin" gives 5, so it is replaced by an added
    // "PATH=..." but not by "PATHEXT=...".
    const size_t n = eq ? size_t(eq - e) + 1 : std::strlen(e);
    for (const auto& mine : entries) {
      if (mine.compare(0, n, e, n) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced(*e)) entries.push_back(*e);
  }
  std::vector<char*> envp, args;
  // Pointers are taken only once entries is complete, because a later push_back could move the
  // strings and leave them dangling.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard error becomes the file first, then the spare descriptor is closed.
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return fail("cannot start " + argv[0] + ": " + strerror(rc));
  p->pid_ = pid;
  return {std::move(p), Error()};
}

WorkerProcess::~WorkerProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    // Collects the killed child so that it does not remain as a zombie.
    Reap(true);
  }
  if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
}

bool WorkerProcess::Reap(bool block) {
  // A child can be waited for once; later calls rely on the stored status.
  if (status_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // Follows the shell convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool WorkerProcess::Running() { return pid_ > 0 && !Reap(false); }

std::optional<int> WorkerProcess::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // waitpid has no timeout, so this polls every 5 ms. The status is checked before the clock, so a
  // zero timeout still notices a finished child.
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

int WorkerProcess::Stop(std::chrono::milliseconds timeout) {
  // False if the child has already exited; Reap then returns at once and the stored status is the
  // result.
  if (Signal(SIGTERM)) {
    if (auto status = Wait(timeout)) return *status;
    kill(pid_, SIGKILL);
  }
  Reap(true);
  return *status_;
}

// Running comes first so that no signal goes to a pid already reaped, which the system may have
// given to another process.
bool WorkerProcess::Signal(int sig) { return Running() && kill(pid_, sig) == 0; }

// Can be called while the child runs and returns what it has written so far.
std::string WorkerProcess::Stderr() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarnwick::testing
