// A private dbus-daemon for tests: its own config, socket and temp dir, never the machine's buses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::testing {

// How a PrivateBus is configured.
struct PrivateBusOptions {
  // Largest message the daemon accepts, in bytes; 0 keeps the daemon's own default. When set,
  // the per-connection queue limits are raised too, so that several such messages fit.
  uint64_t max_message_size = 0;
  // Raw XML placed inside <busconfig> after everything else (so it can override limits or add
  // <policy> blocks).
  std::string extra_config;
  // Directories searched for .service files (bus activation).
  std::vector<std::string> servicedirs;
};

class PrivateBus {
 public:
  using Options = PrivateBusOptions;

  // Writes the config into a fresh temp dir, starts dbus-daemon and waits (10 s at most) until it
  // printed its address. Returns null and fills *error on failure; nothing is left behind then.
  // The daemon is killed when the calling thread ends (that is how the kernel's parent-death
  // signal works), so start it on a thread that outlives it, e.g. the test's own. Also removes bus
  // dirs left by test processes that were killed before they could clean up.
  static std::unique_ptr<PrivateBus> Start(Options options = {}, std::string* error = nullptr);

  // Stops the daemon (SIGTERM, SIGKILL after about 2 s), reaps it and removes the temp dir.
  ~PrivateBus();

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The address to connect to, as printed by the daemon ("unix:path=...,guid=...").
  const std::string& address() const { return address_; }
  // The daemon's pid; it stays readable after the daemon was killed and reaped.
  pid_t pid() const { return pid_; }
  // The temp dir (/tmp/tarnwick-bus-*) holding the config file, the socket and an "owner" file
  // with the test's pid; removed by the destructor. Tests may keep their own files there.
  const std::string& dir() const { return dir_; }
  // The config file that was given to the daemon.
  std::string config_path() const { return dir_ + "/bus.conf"; }
  // Where the daemon's stdout and stderr go (warnings, policy complaints); read it when debugging.
  std::string log_path() const { return dir_ + "/daemon.log"; }

  // Kills the daemon at once (SIGKILL) and reaps it, for fault tests. Idempotent.
  void Kill();
  // True until the daemon has been reaped.
  bool running() const { return !reaped_; }

 private:
  PrivateBus() = default;

  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
  bool reaped_ = true;
};

}  // namespace tarnwick::testing
