#include "worker/service_notify.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tarnwick/log/log.h"
#include "worker/bus/bus_connection.h"
#include "worker/bus/timers.h"

namespace tarnwick::worker {

namespace {

// How often the status line is looked at: it changes with every message,
// and the manager needs no more than one line a second.
constexpr uint64_t kStatusEveryUsec = 1'000'000;
// A floor for the ping period, so that an absurdly short WATCHDOG_USEC
// cannot turn the loop into a busy loop.
constexpr uint64_t kMinPingEveryUsec = 1'000;

// "1 handler", "2 handlers".
std::string Count(uint64_t n, std::string_view one, std::string_view many) {
  std::string out = std::to_string(n);
  out.push_back(' ');
  out.append(n == 1 ? one : many);
  return out;
}

}  // namespace

std::string StatusLine(std::string_view state, const ServiceStatus& s) {
  std::string line(state);
  line += ": " + Count(s.running_handlers, "handler", "handlers") + " running, " +
          Count(s.calls_in_flight, "call", "calls") + " in flight";
  if (s.calls_on_former_owners > 0) {
    line += " (" + std::to_string(s.calls_on_former_owners) + " on a former dispatcher)";
  }
  line += ", " + std::to_string(s.calls_queued) + " waiting; " +
          Count(s.served_messages, "message", "messages") + " served";
  if (s.output_stalled_sec > 0) {
    line += "; the bus has read nothing for " + std::to_string(s.output_stalled_sec) +
            "s: " + Count(s.unsent_messages, "message", "messages") + " (" +
            std::to_string(s.unsent_bytes) + " bytes) unsent";
  }
  return line;
}

std::unique_ptr<ServiceNotifier> ServiceNotifier::FromEnvironment() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return nullptr;
  // A path, or an abstract address written with a leading '@'.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  if ((path[0] != '/' && path[0] != '@') || len > sizeof addr.sun_path - (path[0] == '/')) {
    log::Debug(std::string("cannot notify the service manager: unusable NOTIFY_SOCKET ") + path);
    return nullptr;
  }
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const auto addr_len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (path[0] == '/' ? 1 : 0));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    log::Debug(std::string("cannot notify the service manager: ") + std::strerror(errno));
    return nullptr;
  }
  std::unique_ptr<ServiceNotifier> n(new ServiceNotifier(fd, addr, addr_len));
  // Only when the manager expects pings from this very process
  // (WATCHDOG_PID), not from a parent it was meant for.
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    n->ping_every_usec_ = std::max(usec / 2, kMinPingEveryUsec);
    n->watchdog_usec_ = usec;
  }
  return n;
}

ServiceNotifier::ServiceNotifier(int fd, const sockaddr_un& addr, socklen_t addr_len)
    : fd_(fd), addr_(addr), addr_len_(addr_len) {}

ServiceNotifier::~ServiceNotifier() { close(fd_); }

void ServiceNotifier::Start(BusConnection& conn, std::function<ServiceStatus()> status) {
  conn_ = &conn;
  status_ = std::move(status);
  // The first ping and status line go out at once, but from the loop too:
  // no other thread ever speaks for it.
  const uint64_t now = MonotonicUsec();
  if (ping_every_usec_ > 0) PingAt(now);
  CheckStatusAt(now);
}

void ServiceNotifier::Stopping(std::chrono::steady_clock::time_point ends_by) {
  if (conn_ == nullptr) return;
  BusLock lock(conn_->Mutex());
  stopping_ = true;
  stop_ends_by_ = ends_by;
  try {
    const ServiceStatus now = status_();
    last_running_ = now.running_handlers;
    const std::string status = "STATUS=" + StatusLine("stopping", now);
    Send("STOPPING=1\n" + status);
    last_status_ = status;  // the checks that follow send only a change
  } catch (const std::bad_alloc&) {
    Send("STOPPING=1");
  }
}

void ServiceNotifier::PingAt(uint64_t deadline_usec) {
  conn_->AddTimer(deadline_usec, [this] {
    TimerHoldsLock();
    Ping();
  });
}

void ServiceNotifier::CheckStatusAt(uint64_t deadline_usec) {
  conn_->AddTimer(deadline_usec, [this] {
    TimerHoldsLock();
    CheckStatus();
  });
}

void ServiceNotifier::Send(const std::string& text) {
  // A datagram: the manager gets all of it or nothing. MSG_DONTWAIT keeps a
  // manager that is not reading from blocking the loop.
  const ssize_t n = sendto(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&addr_), addr_len_);
  if (n >= 0) {
    if (text.starts_with("STATUS=")) last_status_ = text;
    return;
  }
  const int err = errno;
  if (!failure_logged_) {
    failure_logged_ = true;
    log::Debug(std::string("cannot notify the service manager: ") + std::strerror(err));
  }
}

void ServiceNotifier::Ping() {
  try {
    Send("WATCHDOG=1");
    // From now, not from the last deadline: a loop that was held gets no
    // burst of catch-up pings.
    PingAt(MonotonicUsec() + ping_every_usec_);
  } catch (const std::bad_alloc&) {
    // No memory for the next timer: the pings stop, and the manager
    // restarts a worker that is in no state to serve.
  }
}

void ServiceNotifier::ExtendIfProgress(size_t running) {
  const bool progress = running < last_running_;
  last_running_ = running;
  if (!progress) return;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      stop_ends_by_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return;
  const auto extend = std::min<std::chrono::microseconds>(left, kExtendWindow);
  Send("EXTEND_TIMEOUT_USEC=" + std::to_string(extend.count()));
}

void ServiceNotifier::CheckStatus() {
  try {
    const ServiceStatus now = status_();
    if (stopping_) ExtendIfProgress(now.running_handlers);
    const std::string text = "STATUS=" + StatusLine(stopping_   ? "stopping"
                                                    : now.quiet ? "quiet"
                                                                : "serving",
                                                    now);
    if (text != last_status_) Send(text);
    CheckStatusAt(MonotonicUsec() + kStatusEveryUsec);
  } catch (const std::bad_alloc&) {
    // The status line is a courtesy; serving goes on without it.
  }
}

}  // namespace tarnwick::worker
