// tarnwick-run-session: runs a command on a private bus of its own, like
// dbus-run-session, but on either bus program: dbus-daemon, or dbus-broker
// driven through the test bed's controller (dbus-broker-launch needs
// systemd). The bus lives exactly as long as the command; the exit status is
// the command's.
//
// The command runs in a process group of its own, so that a signal passed on
// reaches the processes it started too, and a group-wide signal (a ^C on the
// terminal) reaches it without taking the bus down under it. One thread
// waits for everything (the signals, the command's end, the grace period's)
// with sigtimedwait: the signals are blocked from the start, in every thread.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tarnwick/testing/bus_daemon.h"

namespace {

using tarnwick::testing::BusKind;
using tarnwick::testing::PrivateBus;
using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "Usage: tarnwick-run-session [--bus dbus-daemon|dbus-broker] [--system-limits]\n"
    "                            [--system [--policy FILE]...] [--grace SECONDS]\n"
    "                            -- COMMAND [ARG...]\n"
    "\n"
    "Starts a private bus, runs COMMAND with DBUS_SESSION_BUS_ADDRESS set to it,\n"
    "and ends the bus when COMMAND ends. COMMAND runs in a process group of its\n"
    "own, which gets the terminal while it runs if tarnwick-run-session had it.\n"
    "SIGTERM, SIGINT and SIGHUP are passed on to that group (COMMAND starts with\n"
    "their default actions; a SIGHUP ignored by nohup stays ignored); when\n"
    "COMMAND has not ended SECONDS after the first of them, the group is killed\n"
    "(SIGKILL).\n"
    "\n"
    "  --bus NAME       the bus program; default $TARNWICK_TEST_BUS, else dbus-daemon\n"
    "  --system-limits  a stock system bus's limits (dbus-daemon: 128 calls awaiting\n"
    "                   a reply per connection, 32 MiB per message; dbus-broker has\n"
    "                   none of its own, so nothing changes there)\n"
    "  --system         a system-type bus (dbus-daemon only): a stock system bus's\n"
    "                   default policy and limits, so that nobody owns a name or\n"
    "                   calls a method unless a policy file allows it, and a\n"
    "                   socket every user may reach; its address is also in\n"
    "                   DBUS_SYSTEM_BUS_ADDRESS\n"
    "  --policy FILE    with --system, a bus policy file read as the system bus\n"
    "                   reads its policy folder (repeatable), such as a worker's\n"
    "                   share/dbus-1/system.d/com.orvane.Tarnwick1.Worker1.D.conf\n"
    "  --grace SECONDS  how long COMMAND has to end after a signal was passed on\n"
    "                   (default 10; 0 kills it at once)\n"
    "\n"
    "Without --system the bus lets every connection own any name and call anyone,\n"
    "and only this user may reach it. Its log is in the file $TARNWICK_BUS_LOG\n"
    "while COMMAND runs.\n"
    "\n"
    "Exit status: COMMAND's (128 + N if signal N ended it: 137 when it was killed\n"
    "after the grace period); 125 when the bus cannot be started, 126 when\n"
    "COMMAND cannot be run, 127 when it is not found, 2 for a wrong command line.\n";

// The signals passed on to the command.
constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP};

// Sends `sig` to the command's process group, and to the command itself if
// it has left that group (a shell with job control moves to a group of its
// own, a daemon to a session of its own).
void SignalCommand(pid_t child, int sig) {
  kill(-child, sig);
  if (getpgid(child) != child) kill(child, sig);
}

// Standard input when it is the controlling terminal, else -1: where a
// person types the command's input, and its ^C and ^Z. (A script without
// job control gives a background job /dev/null, so such a job never takes
// the terminal from the script.)
int Terminal() { return isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) >= 0 ? STDIN_FILENO : -1; }

// True when this process's group is the terminal's foreground, where a shell
// puts the job it waits for.
bool Foreground(int tty) { return tty >= 0 && tcgetpgrp(tty) == getpgrp(); }

// Makes `pgid` the terminal's foreground group. Async-signal-safe, for the
// child too. A process outside the foreground group that does this is sent
// SIGTTOU (which would stop it) unless it blocks that.
void GiveTerminal(int tty, pid_t pgid) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &old);
  tcsetpgrp(tty, pgid);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Waits until the command has ended and returns its wait status, passing
// the signals on meanwhile. `waited` holds them and SIGCHLD, all blocked.
int Supervise(pid_t child, const sigset_t& waited, Clock::duration grace, int tty) {
  // Set by the first signal passed on; max again once SIGKILL was sent.
  Clock::time_point kill_at = Clock::time_point::max();
  bool passed_on = false;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(child, &status, WNOHANG | WUNTRACED);
    if (r == child && WIFSTOPPED(status)) {
      // A stop on the terminal (^Z): this job stops as a whole, by the same
      // signal, as its shell expects, and goes on when the shell continues
      // it; with the terminal again if that was fg. Without a terminal, a
      // stop is left to whoever stopped the command.
      if (tty >= 0) {
        raise(WSTOPSIG(status));
        if (Foreground(tty)) GiveTerminal(tty, child);
        SignalCommand(child, SIGCONT);
      }
      continue;
    }
    if (r == child) return status;
    if (r < 0 && errno != EINTR) return -1;

    const bool timed = kill_at != Clock::time_point::max();
    timespec timeout{};
    if (timed) {
      const auto left = std::max(kill_at - Clock::now(), Clock::duration::zero());
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      timeout.tv_sec = static_cast<time_t>(secs.count());
      timeout.tv_nsec = static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count());
    }
    const int sig = sigtimedwait(&waited, nullptr, timed ? &timeout : nullptr);
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
      SignalCommand(child, sig);
      if (!passed_on) kill_at = Clock::now() + grace;
      passed_on = true;
    } else if (timed && Clock::now() >= kill_at) {
      // The command had its time to end: SIGKILL ends it and its group.
      SignalCommand(child, SIGKILL);
      kill_at = Clock::time_point::max();
    }
    // SIGCHLD: the loop looks at the command again.
  }
}

}  // namespace

int main(int argc, char** argv) {
  PrivateBus::Options options;
  Clock::duration grace = std::chrono::seconds(10);
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--system-limits") {
      options.system_limits = true;
    } else if (a == "--system") {
      options.system_bus = true;
    } else if (a == "--policy" && i + 1 < argc) {
      const std::string v = argv[++i];
      // The bus reads it as root may: it must name a file that is there now.
      if (access(v.c_str(), R_OK) != 0) {
        std::cerr << "tarnwick-run-session: --policy " << v << ": " << std::strerror(errno) << "\n";
        return 2;
      }
      options.policy_files.push_back(v);
    } else if (a == "--grace" && i + 1 < argc) {
      const std::string v = argv[++i];
      char* end = nullptr;
      errno = 0;
      const double secs = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || errno != 0 || !(secs >= 0) || secs > 1e6) {
        std::cerr << "tarnwick-run-session: --grace " << v << ": not a number of seconds\n";
        return 2;
      }
      grace = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    } else if (a == "--bus" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v == "dbus-daemon") {
        options.bus = BusKind::kDbusDaemon;
      } else if (v == "dbus-broker") {
        options.bus = BusKind::kDbusBroker;
      } else {
        std::cerr << "tarnwick-run-session: --bus " << v
                  << ": no such bus (dbus-daemon or dbus-broker)\n";
        return 2;
      }
    } else {
      std::cerr << "tarnwick-run-session: unknown argument: " << a << "\n" << kUsage;
      return 2;
    }
  }
  if (i >= argc) {
    std::cerr << "tarnwick-run-session: no COMMAND after --\n" << kUsage;
    return 2;
  }
  if (!options.policy_files.empty() && !options.system_bus) {
    std::cerr << "tarnwick-run-session: --policy needs --system\n";
    return 2;
  }

  // The signals passed on are blocked before the bus starts, so that the
  // broker controller's thread blocks them too and each waits for
  // sigtimedwait here from the first moment on: one sent while the bus
  // starts is neither lost nor ends this process with the bus left behind.
  // They are passed on even when they were ignored at the start (a script
  // starts a background job with SIGINT ignored), and COMMAND starts with
  // their default actions; only a SIGHUP that nohup ignored stays ignored,
  // and is left unblocked (the kernel keeps even an ignored signal pending
  // while it is blocked). SIGCHLD, the command's end, is waited for with
  // them; an ignored one would have the kernel reap the command and waitpid
  // fail, so it gets its default handling here, and COMMAND the original.
  sigset_t passed_on, waited, old_mask;
  sigemptyset(&passed_on);
  for (const int sig : kPassedOn) sigaddset(&passed_on, sig);
  struct sigaction hup = {};
  if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_IGN) {
    sigdelset(&passed_on, SIGHUP);
  }
  waited = passed_on;
  sigaddset(&waited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waited, &old_mask);
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  struct sigaction old_chld = {};
  sigaction(SIGCHLD, &default_action, &old_chld);

  auto [bus, err] = PrivateBus::Start(options);
  if (err) {
    std::cerr << "tarnwick-run-session: cannot start the bus: " << err.Text() << "\n";
    return 125;
  }
  // A signal sent while the bus started: the command is not started at all.
  const timespec zero{};
  const int early = sigtimedwait(&passed_on, nullptr, &zero);
  if (early > 0) return 128 + early;  // `bus` is stopped on the way out

  // The command's environment is made before fork: the child of a process
  // with threads (dbus-broker's controller has one) may only call what is
  // async-signal-safe.
  std::vector<std::string> env_strings = {"DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
                                          "TARNWICK_BUS_LOG=" + bus->log_path()};
  if (options.system_bus) env_strings.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus->address());
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0 &&
        std::strncmp(*e, "TARNWICK_BUS_LOG=", 17) != 0 &&
        !(options.system_bus && std::strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) == 0)) {
      env_strings.push_back(*e);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cannot_run = std::string("tarnwick-run-session: cannot run ") + argv[i] + "\n";
  // A command in a group of its own can read the terminal only when that
  // group is the terminal's foreground: it gets it if this process has it.
  const int tty = Terminal();
  const bool foreground = Foreground(tty);

  const pid_t child = fork();
  if (child < 0) {
    std::cerr << "tarnwick-run-session: fork: " << std::strerror(errno) << "\n";
    return 125;
  }
  if (child == 0) {
    setpgid(0, 0);
    if (foreground) GiveTerminal(tty, getpid());
    for (const int sig : kPassedOn) {
      if (sigismember(&passed_on, sig)) sigaction(sig, &default_action, nullptr);
    }
    sigaction(SIGCHLD, &old_chld, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    execvpe(argv[i], argv + i, envp.data());
    const int err = errno;
    if (write(STDERR_FILENO, cannot_run.data(), cannot_run.size()) < 0) _exit(126);
    _exit(err == ENOENT ? 127 : 126);
  }
  // Here too, so that the group exists before a signal is passed on to it,
  // whichever of the two runs first.
  setpgid(child, child);

  const int status = Supervise(child, waited, grace, tty);
  const int wait_error = errno;
  // The terminal back to this job, if the command had it (not when this job
  // is in the background: it would take the terminal from the shell).
  if (tty >= 0 && tcgetpgrp(tty) == child) GiveTerminal(tty, getpgrp());
  bus.reset();  // Stops the bus and removes its directory.
  if (status < 0) {
    std::cerr << "tarnwick-run-session: waitpid: " << std::strerror(wait_error) << "\n";
    return 125;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
