// bench-bus: a private bus for bench/run, started by the test bed (testing/bus_daemon.h), which
// is also dbus-broker's controller there. Prints "ADDRESS PID" (the bus process's pid, for its
// CPU figures) on one line, then runs the bus until SIGTERM or SIGINT.
//
//   bench-bus dbus-broker
//
// bench/run starts dbus-daemon with a configuration of its own; this program serves dbus-broker,
// which needs a controller that lives as long as the bus.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarnwick/testing/bus_daemon.h"

int main(int argc, char** argv) {
  if (argc != 2 ||
      (std::strcmp(argv[1], "dbus-broker") != 0 && std::strcmp(argv[1], "dbus-daemon") != 0)) {
    std::fprintf(stderr, "usage: bench-bus dbus-broker|dbus-daemon\n");
    return 2;
  }
  setenv("TARNWICK_TEST_BUS", argv[1], 1);
  // Wait for the stop signal synchronously; blocked before any thread starts, so that the
  // controller's thread never takes it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  tarnwick::testing::PrivateBus::Options options;
  // Room for 4 MiB payloads in flight and 100,000 calls awaiting replies at once, as bench/run
  // gives dbus-daemon (1 GiB of queues per connection); one user holds every connection here.
  options.max_bytes = uint64_t{1} << 30;
  auto [bus, err] = tarnwick::testing::PrivateBus::Start(options);
  if (err) {
    std::fprintf(stderr, "bench-bus: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("%s %d\n", bus->address().c_str(), static_cast<int>(bus->pid()));
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  return 0;  // the bus stops with `bus`
}
