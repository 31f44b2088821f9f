// tarnwick-run-session: runs a command on a private bus of its own, like
// dbus-run-session, but on either bus program: dbus-daemon, or dbus-broker
// driven through the test bed's controller (dbus-broker-launch needs
// systemd). The bus lives exactly as long as the command; the exit status is
// the command's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

const char kUsage[] =
    "Usage: tarnwick-run-session [--bus dbus-daemon|dbus-broker] [--system-limits]\n"
    "                            -- COMMAND [ARG...]\n"
    "\n"
    "Starts a private bus, runs COMMAND with DBUS_SESSION_BUS_ADDRESS set to it,\n"
    "and ends the bus when COMMAND ends. SIGTERM, SIGINT and SIGHUP are passed on\n"
    "to COMMAND.\n"
    "\n"
    "  --bus NAME       the bus program; default $TARNWICK_TEST_BUS, else dbus-daemon\n"
    "  --system-limits  a stock system bus's limits (dbus-daemon: 128 calls awaiting\n"
    "                   a reply per connection, 32 MiB per message; dbus-broker has\n"
    "                   none of its own, so nothing changes there)\n"
    "\n"
    "The bus lets every connection own any name and call anyone. Its log is in\n"
    "the file $TARNWICK_BUS_LOG while COMMAND runs.\n"
    "\n"
    "Exit status: COMMAND's (128 + N if signal N ended it); 125 when the bus\n"
    "cannot be started, 126 when COMMAND cannot be run, 127 when it is not\n"
    "found, 2 for a wrong command line.\n";

pid_t child = -1;

void Forward(int sig) {
  if (child > 0) kill(child, sig);
}

}  // namespace

int main(int argc, char** argv) {
  PrivateBus::Options options;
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

  std::string error;
  auto bus = PrivateBus::Start(options, &error);
  if (bus == nullptr) {
    std::cerr << "tarnwick-run-session: cannot start the bus: " << error << "\n";
    return 125;
  }

  // Signals that arrive before the child exists end nothing: they are held
  // until the handlers are in place.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  // The command's environment is made before fork: the child of a process
  // with threads (dbus-broker's controller has one) may only call what is
  // async-signal-safe.
  std::vector<std::string> env_strings = {"DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
                                          "TARNWICK_BUS_LOG=" + bus->log_path()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0 &&
        std::strncmp(*e, "TARNWICK_BUS_LOG=", 17) != 0) {
      env_strings.push_back(*e);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cannot_run = std::string("tarnwick-run-session: cannot run ") + argv[i] + "\n";

  child = fork();
  if (child < 0) {
    std::cerr << "tarnwick-run-session: fork: " << std::strerror(errno) << "\n";
    return 125;
  }
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    execvpe(argv[i], argv + i, envp.data());
    const int err = errno;
    if (write(STDERR_FILENO, cannot_run.data(), cannot_run.size()) < 0) _exit(126);
    _exit(err == ENOENT ? 127 : 126);
  }
  struct sigaction sa {};
  sa.sa_handler = Forward;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
  sigprocmask(SIG_SETMASK, &old, nullptr);

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::cerr << "tarnwick-run-session: waitpid: " << std::strerror(errno) << "\n";
      return 125;
    }
  }
  child = -1;
  bus.reset();  // Stops the bus and removes its directory.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
