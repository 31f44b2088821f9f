// The echo-worker program as a process on a private bus, with the
// dispatcher double and a watching client.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/bus/worker_fixture.h"

namespace tarnwick::worker {

class EchoProgramTest : public WorkerTest {
 protected:
  void TearDown() override {
    KillProgram();
    if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
    WorkerTest::TearDown();
  }

  // Starts the program with `args`; the bus address comes from `env` (the
  // session bus by default).
  void Start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    KillProgram();  // one that a failed check left running
    stderr_path_ = bus_->dir() + "/worker.stderr";
    std::vector<std::string> argv = {ECHO_WORKER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    if (env.empty()) env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address()};
    env.push_back("TZ=UTC");
    pid_ = SpawnProcess(std::move(argv), std::move(env), stderr_path_);
    ASSERT_GT(pid_, 0) << "cannot start " << ECHO_WORKER_PATH;
  }

  using FileActions = std::function<void(posix_spawn_file_actions_t*)>;

  // Starts argv[0] with the environment `env` and standard error written to
  // `err_path`, or with its descriptors set up by `actions` instead; its
  // pid, or -1 when it cannot be started.
  static pid_t SpawnProcess(std::vector<std::string> argv_s, std::vector<std::string> env,
                            const std::string& err_path, const FileActions& actions = {}) {
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (actions) {
      actions(&fa);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  void StartServing(std::vector<std::string> args, std::vector<std::string> env = {}) {
    Start(std::move(args), std::move(env));
    ASSERT_TRUE(
        client_->WaitFor([](const auto& r) { return CountEvents(r, kStartedCode) == 1; }, kLong))
        << Stderr();
  }

  // Waits for the process to end; its exit status, or -1 if it did not.
  int Wait(std::chrono::milliseconds deadline = kLong) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void KillProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Runs the program to its end.
  int Run(std::vector<std::string> args) {
    Start(std::move(args));
    return Wait();
  }

  std::string Stderr() const { return ReadFile(stderr_path_); }

  // The messages of the log lines, without their time stamps.
  std::vector<std::string> LogMessages() const { return SplitLog().messages; }

  // Lines of standard error that do not start with a time stamp.
  std::vector<std::string> LogLinesWithoutStamp() const { return SplitLog().unstamped; }

  struct Log {
    std::vector<std::string> messages;   // of the stamped lines, stamp removed
    std::vector<std::string> unstamped;  // whole lines without a stamp
  };
  Log SplitLog() const {
    Log log;
    std::istringstream in(Stderr());
    std::string line;
    // Only the stamp goes through the regex: std::regex recurses per character.
    const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} $)");
    while (std::getline(in, line)) {
      if (line.size() >= 20 && std::regex_match(line.substr(0, 20), stamp)) {
        log.messages.push_back(line.substr(20));
      } else {
        log.unstamped.push_back(line);
      }
    }
    return log;
  }

  bool Alive() {
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }

  // A field of the program's /proc/PID/status in kB (VmRSS, VmHWM).
  long ProcStatusKb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }

  bool WaitForStderr(const std::string& text, std::chrono::milliseconds deadline = kLong) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool WaitForEnds(size_t n, std::chrono::milliseconds deadline = kLong) {
    return WaitForEventCount(*client_, kEndCode, n, deadline);
  }

  pid_t pid_ = -1;
  std::string stderr_path_;
};

}  // namespace tarnwick::worker
