// What the worker tells a service manager (systemd) that supervises it:
// watchdog keep-alive pings, a one-line status, that it is stopping, and, while
// a stop's wait for its jobs makes progress, that the stop needs more time.
//
// All of it travels as datagrams to the socket named in NOTIFY_SOCKET. The
// watchdog pings come from a timer of the bus connection's I/O loop and from
// nowhere else: when that loop stops turning (a stuck write, a handler that
// blocks where it must not), the pings stop and the manager restarts the
// worker. The status line is looked at once a second, also from the loop, and
// sent only when it changed, so no message ever pays for it.
//
// Every send is non-blocking: a manager that does not read its socket, or a
// socket that is gone, costs a dropped datagram, never a stalled loop. The
// first failure is logged at debug level, later ones are not logged.
//
// Library-private. Ownership and thread-safety: the Worker owns the notifier,
// which owns its socket. Start and Stopping are called from the thread that
// runs Worker::Connect; the timers run on the I/O thread; the state they share
// is guarded by the connection's bus lock.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/thread_annotations.h"
#include "worker/bus/bus_connection.h"

namespace tarnwick::worker {

// What the status line reports.
struct ServiceStatus {
  size_t running_handlers = 0;
  size_t calls_in_flight = 0;
  size_t calls_queued = 0;
  uint64_t served_messages = 0;
  // Calls in flight that wait for a dispatcher that has left its name.
  size_t calls_on_former_owners = 0;
  // How long the bus has read nothing of the output that waits (0: it
  // reads, or nothing waits), and what waits.
  uint64_t output_stalled_sec = 0;
  size_t unsent_messages = 0;
  size_t unsent_bytes = 0;
  // An operator keeps the worker quiet: the state shown is "quiet".
  bool quiet = false;
};

// "serving: 1 handler running, 2 calls in flight, 0 waiting; 1520 messages
// served", with `state` in place of "serving"; calls that wait for a former
// dispatcher are added ("2 calls in flight (2 on a former dispatcher)") when
// there are any; output that the bus has not read for a while is added
// ("; the bus has read nothing for 40s: 12 messages (50331648 bytes) unsent").
std::string StatusLine(std::string_view state, const ServiceStatus& status);

class ServiceNotifier {
 public:
  // A notifier for the service manager named in the environment, or null
  // when there is none (no NOTIFY_SOCKET): then nothing is sent, no timer
  // armed and no descriptor opened.
  static std::unique_ptr<ServiceNotifier> FromEnvironment();

  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Starts the watchdog pings (when the manager asked this process for them)
  // and the status line on `conn`'s I/O loop. `status` is called there, with
  // the bus lock held. The notifier must outlive the connection's timers:
  // close or shut down the connection before destroying it.
  void Start(BusConnection& conn, std::function<ServiceStatus()> status);

  // Tells the manager that a stop was asked for (STOPPING=1, with a status
  // line); the status line goes on being kept, as "stopping: ...", while
  // the worker waits for its jobs. Pings go on while the loop turns.
  //
  // The stop may need more time than the unit's TimeoutStopSec gives it
  // (the worker's own stop deadline is set apart from the unit's). Whenever
  // the status check sees fewer handlers running than the check before, the
  // wait is making progress and the manager is asked for more time
  // (EXTEND_TIMEOUT_USEC): kExtendWindow from now, but no further than
  // `ends_by`, when the stop will be over whatever happens. A wait in which
  // no job ends asks for nothing, and the unit's timeout holds; so does it
  // once the jobs stop ending for longer than the window.
  void Stopping(std::chrono::steady_clock::time_point ends_by);

  // How long one sign of progress lets a stop go on past the unit's timeout.
  static constexpr std::chrono::seconds kExtendWindow{30};

  // The watchdog interval the manager asked for; 0 when it asked for none.
  uint64_t WatchdogUsec() const { return watchdog_usec_; }

 private:
  ServiceNotifier(int fd, const sockaddr_un& addr, socklen_t addr_len);
  // In a timer of the connection: the I/O thread runs its timers with the
  // bus lock held.
  void TimerHoldsLock() ASSERT_CAPABILITY(conn_->Mutex()) { conn_->Mutex().AssertHeld(); }
  // Arm a timer of the connection for the next ping or status check.
  void PingAt(uint64_t deadline_usec);
  void CheckStatusAt(uint64_t deadline_usec);
  // The timers' work, on the I/O thread with the bus lock held.
  void Send(const std::string& text) REQUIRES(conn_->Mutex());
  void Ping() REQUIRES(conn_->Mutex());
  void CheckStatus() REQUIRES(conn_->Mutex());
  void ExtendIfProgress(size_t running) REQUIRES(conn_->Mutex());  // while stopping

  // Constant after construction.
  const int fd_;
  const sockaddr_un addr_;
  const socklen_t addr_len_;
  // Set by FromEnvironment, before anyone else sees the notifier; constant after.
  uint64_t ping_every_usec_ = 0;  // 0: no watchdog
  uint64_t watchdog_usec_ = 0;
  // Set by Start, before the timers that use them exist; constant after.
  BusConnection* conn_ = nullptr;
  std::function<ServiceStatus()> status_;

  std::string last_status_ GUARDED_BY(conn_->Mutex());  // the last line the manager accepted
  bool stopping_ GUARDED_BY(conn_->Mutex()) = false;
  std::chrono::steady_clock::time_point stop_ends_by_ GUARDED_BY(conn_->Mutex());
  // Handlers running at the last check of a stop.
  size_t last_running_ GUARDED_BY(conn_->Mutex()) = 0;
  bool failure_logged_ GUARDED_BY(conn_->Mutex()) = false;
};

}  // namespace tarnwick::worker
