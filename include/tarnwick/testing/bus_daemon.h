// A private bus for tests: its own socket and temp dir, never the machine's buses. The bus program
// is dbus-daemon, or dbus-broker when TARNWICK_TEST_BUS=dbus-broker is set in the environment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/base/error.h"

namespace tarnwick::testing {

// The bus programs a PrivateBus can run.
enum class BusKind { kDbusDaemon, kDbusBroker };

// The bus the environment selects: TARNWICK_TEST_BUS unset, empty or "dbus-daemon" gives
// dbus-daemon, "dbus-broker" gives dbus-broker. Any other value makes PrivateBus::Start fail,
// naming the value, rather than quietly run the default (this function answers dbus-daemon then).
BusKind SelectedBus();
// "dbus-daemon" or "dbus-broker".
const char* BusName(BusKind kind);

// How a PrivateBus is configured. Both buses get an allow-all session policy. The first three
// fields are dbus-daemon configuration: on dbus-broker, Start fails when one of them is set to
// something that bus cannot do, so a test that needs them has to skip there (see IsBroker).
struct PrivateBusOptions {
  // The bus program; unset: the one TARNWICK_TEST_BUS selects (SelectedBus).
  std::optional<BusKind> bus;
  // A stock system bus's limits instead of the test bed's generous ones: on dbus-daemon 128 calls
  // awaiting a reply per connection and 32 MiB per message (as its system.conf sets them). A
  // dbus-broker system bus has no such limits of its own (its quotas are per user, and the
  // message limit is the protocol's 128 MiB), so this changes nothing there.
  bool system_limits = false;
  // Largest message the daemon accepts, in bytes; 0 keeps the daemon's own default. When set,
  // the per-connection queue limits are raised too, so that several such messages fit.
  // dbus-broker's limit is fixed at the protocol's 128 MiB: only that value (or more) is accepted.
  uint64_t max_message_size = 0;
  // Raw XML placed inside <busconfig> after everything else (so it can override limits or add
  // <policy> blocks). dbus-daemon only.
  std::string extra_config;
  // Directories searched for .service files (bus activation). dbus-daemon only: dbus-broker
  // activates only through its controller (systemd units, in a deployment).
  std::vector<std::string> servicedirs;
  // A system-type bus instead of the allow-all session bus: a stock system bus's default policy
  // (nobody owns a name or calls a method unless a policy file allows it; signals and the bus's
  // own methods are allowed), its limits (as system_limits), the files of `policy_files` read
  // as the system bus reads its policy folder, and a socket every user may connect to, so that
  // a test can call the worker as a stranger and see the bus refuse it. dbus-daemon only: its
  // policy files are XML the broker reads only through dbus-broker-launch, under systemd.
  bool system_bus = false;
  // Bus policy files (<busconfig> XML, as in /usr/share/dbus-1/system.d), for system_bus.
  std::vector<std::string> policy_files;

  // dbus-broker's quotas, each shared by all connections of one user (uid); 0 keeps the test
  // bed's default, which is what dbus-broker-launch passes (512 MiB, 4,096 fds, 16,384 match
  // rules, 16,777,216 objects). dbus-daemon has no per-user equivalents and ignores them.
  uint64_t max_bytes = 0;
  uint64_t max_fds = 0;
  uint64_t max_matches = 0;
  // Names, connections, calls awaiting a reply and the like.
  uint64_t max_objects = 0;
};

class PrivateBus {
 public:
  using Options = PrivateBusOptions;

  // Starts the bus options.bus names (default: the selected one) in a fresh temp dir and waits (10
  // s at most) until it serves. dbus-daemon gets a config file and prints its address. dbus-broker
  // has no config of its own: this object is its controller, which hands it a listening socket and
  // the policy over a private connection and answers the broker's calls on a thread of its own for
  // as long as the bus runs. On failure the value is null and the error says why; nothing is left
  // behind then. Options the selected bus cannot follow (see above), and a TARNWICK_TEST_BUS that
  // names no bus, fail with ErrorCode::kInvalidArgument, naming them. The bus is killed when the
  // calling thread ends (that is how the kernel's parent-death signal works), so start it on a
  // thread that outlives it, e.g. the test's own. Also removes bus dirs left by test processes
  // that were killed before they could clean up.
  static Result<std::unique_ptr<PrivateBus>> Start(Options options = {});

  // True when the environment selects dbus-broker; for tests that need what only one bus does.
  static bool IsBroker() { return SelectedBus() == BusKind::kDbusBroker; }

  // Stops the bus (SIGTERM, SIGKILL after about 2 s), reaps it and removes the temp dir. A
  // dbus-broker that aborts on its way out (dbus-broker 33 does after an exhausted quota) is
  // reaped like one that exited.
  ~PrivateBus();

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Which program this bus runs.
  BusKind kind() const { return kind_; }
  // The address to connect to: "unix:path=<dir>/bus", followed by ",guid=..." on dbus-daemon,
  // which prints it.
  const std::string& address() const { return address_; }
  // The bus process's pid; it stays readable after the process was killed and reaped.
  pid_t pid() const { return pid_; }
  // The temp dir (/tmp/tarnwick-bus-*) holding the socket ("bus"), the log, the config file
  // (dbus-daemon) and an "owner" file with the test's pid; removed by the destructor. Tests may
  // keep their own files there.
  const std::string& dir() const { return dir_; }
  // The config file that was given to dbus-daemon; none exists for dbus-broker.
  std::string config_path() const { return dir_ + "/bus.conf"; }
  // Where the bus's stdout and stderr go (warnings, policy complaints), and on dbus-broker also
  // its log (start, stop, denied requests, exhausted quotas); read it when debugging.
  std::string log_path() const { return dir_ + "/daemon.log"; }

  // Kills the bus at once (SIGKILL) and reaps it, for fault tests. Idempotent.
  void Kill();
  // True until the bus has been reaped.
  bool running() const { return !reaped_; }

 private:
  class Controller;

  PrivateBus() = default;
  bool StartDaemon(const Options& options, std::string* error);
  bool StartBroker(const Options& options, std::string* error);

  BusKind kind_ = BusKind::kDbusDaemon;
  // dbus-broker's controller; null on dbus-daemon.
  std::unique_ptr<Controller> controller_;
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
  bool reaped_ = true;
};

}  // namespace tarnwick::testing
