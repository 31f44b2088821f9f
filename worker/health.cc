// What keeps the worker from serving, said in the log at error level: the
// default threshold shows it, and an operator learns why messages are refused
// or why nothing moves without reading the status line. Each kind of line is
// written at once when its cause first shows, then at most once a minute.
#include <malloc.h>

#include <algorithm>
#include <string>

#include "tarnwick/log/log.h"
#include "tarnwick/log/message_ids.h"
#include "worker/bus/bus_connection.h"
#include "worker/bus/timers.h"
#include "worker/frame_pool.h"
#include "worker/service_notify.h"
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
// A probe of the bus unanswered this long, while none of our output moves,
// is a bus that does not read us. A bus answers the call in microseconds
// once it reads it; several seconds leave room for a bus busy with others.
constexpr uint64_t kProbeUnansweredUsec = 5'000'000;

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

void Worker::Impl::NoteRefused(const std::string& why, bool cancel) {
  uint64_t& count = cancel ? cancel_refusals : refusals;
  ++count;
  if (!cancel) metrics.Count(ipc::Metric::kDispatchesRefusedAtBound);
  if (!Due(cancel ? &refusing_cancels_line_usec : &refusing_line_usec, MonotonicUsec())) return;
  std::string line =
      std::string(cancel ? "refusing cancel requests: " : "refusing new messages: ") + why +
      "; held by " + Plural(running.load(std::memory_order_relaxed), "handler", "handlers") +
      " running, " + Plural(conn->CallsInFlight(), "call", "calls") +
      " to the dispatcher in flight";
  if (const size_t former = conn->CallsOnFormerOwners(); former > 0) {
    line += " (" + std::to_string(former) + " waiting on a dispatcher that has left its name)";
  }
  line += ", " + std::to_string(conn->CallsQueued()) + " waiting for a place on the bus, " +
          std::to_string(conn->UnsentBytes()) + " bytes unsent";
  if (count > 1) line += "; " + std::to_string(count) + " refused since the last such line";
  count = 0;
  log::Err(line, log::kRefusedAtBound);
}

void Worker::Impl::CheckHealth() {
  const uint64_t now = MonotonicUsec();
  const size_t former = conn->CallsOnFormerOwners();
  if (former == 0) {
    former_since_usec = 0;
  } else {
    if (former_since_usec == 0) former_since_usec = now;
    if (now - former_since_usec >= kFormerGraceUsec && Due(&former_line_usec, now)) {
      log::Err(Plural(former, "call", "calls") +
                   " to the dispatcher wait for a reply from an owner that has left its name; "
                   "their jobs hold their places until it answers (" +
                   std::to_string(running.load(std::memory_order_relaxed)) +
                   " handlers running, at most " + std::to_string(max_jobs) + ")",
               log::kCallsOnFormerDispatcher);
    }
  }

  const BusConnection::Output out = conn->UnsentOutput();
  unsent_messages = out.messages;
  unsent_bytes = out.bytes;
  const uint64_t watchdog = notifier ? notifier->WatchdogUsec() : 0;
  uint64_t stalled_after = watchdog > 0 ? watchdog : kStalledAfterUsec;
  // The probe: one call to the bus at a time, so that something of ours
  // always waits to be read. Unanswered while what we sent, the probe
  // included, does not move from the socket, it is a bus that reads
  // nothing from us. Output that moves is a bus that reads, if slowly; a
  // bus that read the probe may still be sending us its answer behind a
  // large message of its own.
  if (probe_sent_usec == 0) {
    probe_sent_usec = now;
    if (conn->StartCall(&probe)) probe_sent_usec = 0;  // not sent: again at the next check
  } else if (now - probe_sent_usec >= kProbeUnansweredUsec) {
    stalled_after = std::min(stalled_after, kProbeUnansweredUsec);
  }
  output_stalled_usec = out.stalled_usec >= stalled_after ? out.stalled_usec : 0;
  if (output_stalled_usec > 0 && Due(&stalled_line_usec, now)) {
    const std::string waiting = out.messages > 0
                                    ? Plural(out.messages, "message", "messages") + " (" +
                                          std::to_string(out.bytes) + " bytes) wait to be sent"
                                    : "it has not answered a call to the bus itself";
    log::Err("the bus has read nothing from the worker for " +
                 std::to_string(output_stalled_usec / 1'000'000) + "s: " + waiting +
                 "; events, replies and calls to the dispatcher are held up",
             log::kBusNotReading);
  }
  ReturnMemoryAfterBurst();
  try {
    conn->AddTimer(now + kHealthEveryUsec, [this] {
      AssertBusLocked();
      CheckHealth();
    });
  } catch (const std::bad_alloc&) {
    // No memory for the next check: the worker serves on without it.
  }
}

void Worker::Impl::ReturnMemoryAfterBurst() {
  // Worth a trim (which walks the heap) once the jobs hold half or less of
  // what they held at the peak since the last one, and that much less is
  // some megabytes: as a burst drains, a few trims, each at most a second
  // apart; the usual ups and downs of a busy worker, none. The jobs still
  // running at a trim keep pages that hold their memory: once they too
  // have ended, one more trim.
  constexpr size_t kFreedBytes = size_t{4} << 20;
  constexpr size_t kDrainedBytes = size_t{256} << 10;
  const size_t held = held_bytes.load(std::memory_order_relaxed);
  if (held > held_peak / 2) return;
  const bool drained = held <= kDrainedBytes;
  if (held_peak - held < kFreedBytes && !(drained && trim_after_drain)) return;
  // The frames kept for the next jobs and the books' spare entries go
  // first: kept across the burst's pages, they would hold them.
  FramePool<kRecycleFrames>::Release();
  conn->ReleaseSpareMemory();
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  held_peak = held;
  trim_after_drain = !drained;
}

Result<Message> Worker::Impl::BusProbe::Build() {
  impl_.AssertBusLocked();  // the connection builds its calls under the bus lock
  return impl_.conn->NewMethodCall(ipc::kBusDriverName.data(), ipc::kBusDriverPath.data(),
                                   ipc::kBusDriverInterface.data(), "GetId");
}

void Worker::Impl::BusProbe::Complete(Message reply, Error err) {
  impl_.AssertBusLocked();
  (void)reply;
  (void)err;  // any answer, an error too, is a bus that reads us
  impl_.probe_sent_usec = 0;
}

bool Worker::Impl::BusStalled() {
  if (!Connected()) return false;
  AssertSetupFixed();
  BusLock lock(conn->Mutex());
  return output_stalled_usec > 0;
}

size_t Worker::Impl::JobMemory() const {
  BusConnection* c = status_conn.load(std::memory_order_acquire);
  return held_bytes.load(std::memory_order_relaxed) + (c ? c->UnsentBytes() : 0);
}

size_t Worker::Impl::CallsInFlight() const {
  BusConnection* c = status_conn.load(std::memory_order_acquire);
  return c ? c->CallsInFlight() : 0;
}
size_t Worker::Impl::CallsQueued() const {
  BusConnection* c = status_conn.load(std::memory_order_acquire);
  return c ? c->CallsQueued() : 0;
}
size_t Worker::Impl::CallsOnFormerDispatchers() const {
  BusConnection* c = status_conn.load(std::memory_order_acquire);
  return c ? c->CallsOnFormerOwners() : 0;
}

}  // namespace tarnwick::worker
