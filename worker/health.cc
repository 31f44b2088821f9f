// What keeps the worker from serving, said in the log at error level: the
// default threshold shows it, and an operator learns why messages are refused
// or why nothing moves without reading the status line. Each kind of line is
// written at once when its cause first shows, then at most once a minute.
#include <string>

#include "log/log.h"
#include "worker/bus_connection.h"
#include "worker/service_notify.h"
#include "worker/timers.h"
#include "worker/worker_impl.h"

namespace tarnwick::worker {

namespace {

constexpr uint64_t kLineEveryUsec = 60'000'000;
// Calls on a former dispatcher are normal for the moment between an owner
// change and the bus's errors for the old owner's calls: only calls that
// stay are worth a line.
constexpr uint64_t kFormerGraceUsec = 10'000'000;
// Without a watchdog interval to go by, output that has not moved for this
// long is a bus that does not read us.
constexpr uint64_t kStalledAfterUsec = 30'000'000;

// Whether a line written last at `*last` may be written again now; notes it.
bool Due(uint64_t* last, uint64_t now) {
  if (*last != 0 && now - *last < kLineEveryUsec) return false;
  *last = now;
  return true;
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void Worker::Impl::noteRefused(const std::string& why) {
  ++refusals;
  metrics.Count(ipc::Metric::kDispatchesRefusedAtBound);
  if (!Due(&refusingLineUsec, MonotonicUsec())) return;
  std::string line = "refusing new messages: " + why + "; held by " +
                     Plural(running.load(std::memory_order_relaxed), "handler", "handlers") +
                     " running, " + Plural(conn->CallsInFlight(), "call", "calls") +
                     " to the dispatcher in flight";
  if (const size_t former = conn->CallsOnFormerOwners(); former > 0) {
    line += " (" + std::to_string(former) + " waiting on a dispatcher that has left its name)";
  }
  line += ", " + std::to_string(conn->CallsQueued()) + " waiting for a place on the bus, " +
          std::to_string(conn->UnsentBytes()) + " bytes unsent";
  if (refusals > 1) line += "; " + std::to_string(refusals) + " refused since the last such line";
  refusals = 0;
  log::Err(line);
}

void Worker::Impl::checkHealth() {
  const uint64_t now = MonotonicUsec();
  const size_t former = conn->CallsOnFormerOwners();
  if (former == 0) {
    formerSinceUsec = 0;
  } else {
    if (formerSinceUsec == 0) formerSinceUsec = now;
    if (now - formerSinceUsec >= kFormerGraceUsec && Due(&formerLineUsec, now)) {
      log::Err(Plural(former, "call", "calls") +
               " to the dispatcher wait for a reply from an owner that has left its name; "
               "their jobs hold their places until it answers (" +
               std::to_string(running.load(std::memory_order_relaxed)) +
               " handlers running, at most " + std::to_string(maxJobs) + ")");
    }
  }

  const BusConnection::Output out = conn->UnsentOutput();
  unsentMessages = out.messages;
  unsentBytes = out.bytes;
  const uint64_t watchdog = notifier ? notifier->WatchdogUsec() : 0;
  const uint64_t stalledAfter = watchdog > 0 ? watchdog : kStalledAfterUsec;
  outputStalledUsec = out.stalledUsec >= stalledAfter ? out.stalledUsec : 0;
  if (outputStalledUsec > 0 && Due(&stalledLineUsec, now)) {
    log::Err("the bus has read nothing from the worker for " +
             std::to_string(outputStalledUsec / 1'000'000) + "s: " +
             Plural(out.messages, "message", "messages") + " (" + std::to_string(out.bytes) +
             " bytes) wait to be sent; events, replies and calls to the dispatcher are held up");
  }
  try {
    conn->AddTimer(now + kHealthEveryUsec, [this] { checkHealth(); });
  } catch (const std::bad_alloc&) {
    // No memory for the next check: the worker serves on without it.
  }
}

}  // namespace tarnwick::worker
