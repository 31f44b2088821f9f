// The orderly stop of a worker: stop accepting, let the jobs running finish
// within the stop deadline, then STOPPED.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/format.h"
#include "log/log.h"
#include "worker/bus_connection.h"
#include "worker/service_notify.h"
#include "worker/worker.h"
#include "worker/worker_impl.h"

namespace tarnwick::worker {

namespace {

// How long a stop waits for STOPPED and what was queued before it to be
// written, when the bus is slow to read: what is left of the stop deadline,
// but at least the first figure (a stop at once still says STOPPED) and at
// most the second. A bus that reads nothing must not hold the stop much
// past its deadline, which a service manager's own stop timeout allows for.
constexpr std::chrono::seconds kStopFlushAtLeast{2};
constexpr std::chrono::seconds kStopFlushAtMost{10};
// The line that names the jobs a stop cuts short lists ids up to about
// this much text; it says how many more there were.
constexpr size_t kCutIdsShown = 16 * 1024;

}  // namespace

Error Worker::Impl::stop(SignalQueue& quit) {
  // Stopped before the bus answered at all: nothing was announced, nothing
  // was accepted.
  if (!conn) return Error();
  const auto deadline = std::chrono::steady_clock::now() + stopDeadline;
  {
    BusLock lock(conn->Mutex());
    if (lostErr) return lostErr;
    // From here on a Dispatch is refused before BEGIN.
    phase = Phase::kDraining;
  }
  // The manager hears of the stop before the bus does. The stop is over by
  // its deadline and the final flush's longest wait.
  if (notifier) notifier->Stopping(deadline + kStopFlushAtMost);
  if (!drain(quit, deadline)) {
    BusLock lock(conn->Mutex());
    return lostErr;
  }
  Error err;
  {
    BusLock lock(conn->Mutex());
    if (lostErr) return lostErr;
    warnCut();
    // STOPPED and the phase change are one step: no event, no call of a
    // job, can come between them or after them.
    if (startedSent) err = emitEvent(ipc::WorkerEventName::kStopped, "", "", {});
    phase = Phase::kStopped;
  }
  // See it leave: the process may end right after.
  if (!err) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    err = conn->Flush(
        std::clamp<std::chrono::milliseconds>(left, kStopFlushAtLeast, kStopFlushAtMost));
  }
  if (err) return Error::Wrap("cannot emit event: ", err);
  return Error();
}

bool Worker::Impl::drain(SignalQueue& quit, std::chrono::steady_clock::time_point until) {
  while (running.load() > 0) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;  // the deadline
    const auto signo = quit.WaitFor(left);
    if (!signo) break;                         // the deadline
    if (*signo == kJobsEndedNotice) continue;  // look again
    {
      BusLock lock(conn->Mutex());
      if (lostErr) return false;
    }
    break;  // a second stop request: at once
  }
  return true;
}

void Worker::Impl::warnCut() {
  std::vector<const std::string*> ids;
  ids.reserve(jobs.size() + blockingJobs.size());
  for (const JobCall& call : jobs) ids.push_back(&call.run.id);
  for (const std::string& id : blockingJobs) ids.push_back(&id);
  if (ids.empty()) return;
  metrics.Count(ipc::Metric::kJobsCutAtStop, ids.size());
  std::sort(ids.begin(), ids.end(), [](const auto* a, const auto* b) { return *a < *b; });
  std::string line = "stopping with " + std::to_string(ids.size()) +
                     (ids.size() == 1 ? " job" : " jobs") + " still running, ended without END:";
  size_t shown = 0;
  for (const std::string* id : ids) {
    if (line.size() >= kCutIdsShown) break;
    line += ' ';
    line += Quote(Shortened(*id));  // ids are the callers' text: one line, whatever they hold
    ++shown;
  }
  if (shown < ids.size()) line += " and " + std::to_string(ids.size() - shown) + " more";
  // Work lost: said whatever the log threshold, which is error by default.
  log::Err(line);
}

}  // namespace tarnwick::worker
