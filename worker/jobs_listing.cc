// The operators' listing of the running jobs (ipc::kJobsInterface): page
// after page, oldest first, each job with its state as its awaiters and
// Transmit calls keep it (worker/job_activity.h).
//
// A page is built on the I/O thread with the bus lock held, so it is kept
// small (ipc::kMaxPageJobs, ipc::kMaxPageBytes) and found without a walk
// over the jobs before it: the jobs are kept in the order they began, the
// cursor is the order number of the next job, and where the next page
// begins is kept for a few listings at once (page_starts). An older cursor,
// or one of more listings at once than are kept, costs one walk.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "ipc/jobs.h"
#include "worker/bus/bus_message.h"
#include "worker/worker_impl.h"

namespace tarnwick::worker {

namespace {

uint64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A job's text in a page beyond its ids: the state, kind, numbers and the
// entry's framing, rounded up.
constexpr uint64_t kEntryBytes = 96;

// What one entry holds, inside its parentheses.
constexpr char kEntryFields[] = "sssstttttu";
static_assert(ipc::kJobEntrySignature.substr(1, sizeof kEntryFields - 1) == kEntryFields);

}  // namespace

Worker::Impl::JobCalls::iterator Worker::Impl::PageBegin(uint64_t cursor, PageStart** kept) {
  *kept = nullptr;
  if (cursor == 0) return jobs.begin();
  for (PageStart& start : page_starts) {
    if (start.seq != cursor) continue;
    *kept = &start;
    // Jobs join only at the end: where the kept start reached the end, the
    // jobs that began since come before it.
    auto it = start.at;
    while (it != jobs.begin() && std::prev(it)->run.seq >= cursor) --it;
    return it;
  }
  return std::find_if(jobs.begin(), jobs.end(),
                      [cursor](const JobCall& call) { return call.run.seq >= cursor; });
}

Error Worker::Impl::ListJobs(uint64_t cursor, uint32_t limit, Message& reply) {
  limit = limit == 0 ? ipc::kDefaultPageJobs : std::min(limit, ipc::kMaxPageJobs);
  PageStart* keep = nullptr;  // where this page began, when it was kept
  auto it = PageBegin(cursor, &keep);
  // Times travel on the wall clock; the jobs keep the monotonic one.
  const uint64_t now = Metrics::Now();
  const uint64_t wall = RealtimeNs();
  const auto on_wall = [&](uint64_t ns) -> uint64_t {
    if (ns == 0) return 0;
    return ns <= now ? (wall - (now - ns)) / 1000 : (wall + (ns - now)) / 1000;
  };
  Error err = reply.OpenContainer('a', ipc::kJobEntrySignature.data());
  uint32_t listed = 0;
  uint64_t bytes = 0;
  for (; !err && it != jobs.end() && listed < limit; ++it, ++listed) {
    const RunningJob& run = it->run;
    const uint64_t size = run.id.size() + run.responseTo.size() + kEntryBytes;
    if (listed > 0 && bytes + size > ipc::kMaxPageBytes) break;
    bytes += size;
    std::string_view state;
    uint64_t since = 0;
    uint64_t until = 0;
    if (BeingCancelled(run)) {
      state = ipc::kStateCancelling;
    } else {
      switch (run.activity.state.load(std::memory_order_relaxed)) {
        case JobActivity::State::kAsleep:
          state = ipc::kStateAsleep;
          since = run.activity.since_ns.load(std::memory_order_relaxed);
          until = run.activity.until_ns.load(std::memory_order_relaxed);
          break;
        case JobActivity::State::kTransmitting:
          state = ipc::kStateTransmitting;
          since = run.activity.since_ns.load(std::memory_order_relaxed);
          break;
        case JobActivity::State::kQueued:
          state = ipc::kStateQueued;
          since = run.activity.since_ns.load(std::memory_order_relaxed);
          break;
        case JobActivity::State::kRunning:
          // On the I/O thread an asynchronous job is never running now.
          state = it->frame == nullptr ? ipc::kStateRunning : ipc::kStateWaiting;
          break;
      }
    }
    err = reply.OpenContainer('r', kEntryFields);
    if (!err) err = reply.AppendString(run.is_cancel ? ipc::kJobKindCancel : ipc::kJobKindDispatch);
    if (!err) err = reply.AppendString(run.id);
    if (!err) err = reply.AppendString(run.responseTo);
    if (!err) err = reply.AppendString(state);
    if (!err) err = reply.AppendU64(on_wall(run.began_ns));
    if (!err) err = reply.AppendU64(run.began_ns <= now ? (now - run.began_ns) / 1000 : 0);
    if (!err) err = reply.AppendU64(on_wall(since));
    if (!err) err = reply.AppendU64(on_wall(until));
    if (!err) err = reply.AppendU64(run.bytes);
    if (!err) err = reply.AppendU32(run.activity.transmits.load(std::memory_order_relaxed));
    if (!err) err = reply.CloseContainer();
  }
  if (!err) err = reply.CloseContainer();
  const uint64_t next = it != jobs.end() ? it->run.seq : 0;
  if (!err) err = reply.AppendU64(next);
  if (!err) err = reply.AppendU64(jobs.size());
  if (err) return err;
  // Where the next page begins, in the place of the one this page began at
  // (the listing goes on there), else in the next place in turn.
  if (keep == nullptr && next != 0) {
    keep = &page_starts[next_page_start];
    next_page_start = (next_page_start + 1) % kPageStarts;
  }
  if (keep != nullptr) {
    if (keep->seq != 0) --page_starts_used;
    keep->seq = next;
    keep->at = it;
    if (next != 0) ++page_starts_used;
  }
  return Error();
}

}  // namespace tarnwick::worker
