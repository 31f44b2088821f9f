// The map of cancellable jobs by message id behind every CancelRegistry and
// the worker's own cancellation by id, and the state one job's tokens share.
// Private to the library.
//
// A job under an id that a running job already has becomes the one a cancel
// of the id reaches; when it ends, the newest earlier job still running
// under the id is reached again. The jobs under one id form a chain linked
// both ways, oldest first, and the map holds its newest: a job that ends,
// in whatever order, is unlinked in constant time and stack, and an id whose
// last job ends leaves the map.
#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/sync/mutex.h"
#include "internal/sync/mutex_map.h"
#include "internal/thread_annotations.h"
#include "tarnwick/worker/cancel.h"
#include "worker/job_activity.h"

namespace tarnwick::worker {

struct AsyncWait;

// One job's cancel. Shared by the job's tokens, its registration and the
// map; lives as long as the last of them.
struct CancelState : std::enable_shared_from_this<CancelState> {
  // `id` is the job's own text, kept in place by it while it is registered.
  explicit CancelState(std::string_view id) : id(id) {}

  // Fires the token, from any thread: tests see it, blocking waits end.
  void Fire() EXCLUDES(mu);

  const std::string_view id;
  // Which job registered it (its activity, the job running on the thread
  // then; null outside one): only compared, never followed, so that the
  // job listing finds a job's own state among those under one id.
  const void* owner = nullptr;
  std::atomic<bool> fired{false};
  // For the blocking waits on the token, and for `wait`. Taken after the
  // bus lock, never before it.
  sync::Mutex mu;
  std::condition_variable cv;  // notified when fired

  // The jobs before and after it under the id, still running: changed only
  // by CancelMap, under the map's lock (in its Update), which the analysis
  // cannot name from here; atomic, so that no read of them can race.
  std::atomic<CancelState*> older{nullptr};
  std::atomic<CancelState*> newer{nullptr};
  std::atomic<bool> registered{false};
  // The asynchronous wait the job is suspended in, which a cancel ends
  // early; null when the job runs or waits on nothing a cancel ends. Only
  // jobs of the worker's own registry have one.
  std::shared_ptr<AsyncWait> wait GUARDED_BY(mu);
};

// One suspension of a job of the worker's own registry on the I/O thread:
// ended once, by what it waited for or by a cancel, whichever comes first.
// Used on the I/O thread only, with the bus lock held.
struct AsyncWait {
  std::coroutine_handle<> waiting;
  std::shared_ptr<CancelState> job;
  bool resumed = false;
  // Run before the job is resumed for a cancel: gives up what it waited on.
  std::function<void()> on_cancel;
};

// Thread-safety: every member may be called from any thread; the map has
// its own lock.
class CancelMap {
 public:
  // A new state for a job under `id`, now the one a cancel of `id` reaches.
  // `id` stays in place until Remove.
  std::shared_ptr<CancelState> Add(std::string_view id);
  // Takes a job out when it ends (or is destroyed); the newest earlier job
  // under its id is reached again. Harmless for one taken out already.
  void Remove(CancelState& job);
  // The job a cancel of `id` reaches, or null.
  std::shared_ptr<CancelState> Newest(std::string_view id);
  // Whether the state that the job `owner` registered under `id` (see
  // CancelState::owner) has fired; false when it registered none there.
  bool FiredFor(std::string_view id, const void* owner);
  // Ids with a running job.
  size_t Size();
  // Calls f(id, newest) for each id with a running job, under the map's
  // lock.
  template <typename F>
  void Visit(F&& f) {
    map_.Visit(std::forward<F>(f));
  }

 private:
  // An entry is kept under the newest job's own id (CancelState::id), not a
  // copy of it: an id may be megabytes.
  struct IdOf {
    std::string_view operator()(const std::shared_ptr<CancelState>& job) const { return job->id; }
  };
  sync::RWMutexMap<std::shared_ptr<CancelState>, IdOf> map_;
};

// The error of a cancel that reaches no job.
Error NoJobUnder(std::string_view id);

// Which job runs on this thread now (set around each run and resumption of
// a job): its cancel in the worker's own registry, when it has one, and
// what it is doing, for the listing. Null outside a job. A resumption by
// the I/O loop knows only the cancel; the awaiter that resumes gives the
// activity back (ResumeActivity).
class CurrentJob {
 public:
  explicit CurrentJob(CancelState* job, JobActivity* activity = nullptr)
      : prev_(current_), prev_activity_(activity_) {
    current_ = job;
    activity_ = activity;
  }
  ~CurrentJob() {
    current_ = prev_;
    activity_ = prev_activity_;
  }
  CurrentJob(const CurrentJob&) = delete;
  CurrentJob& operator=(const CurrentJob&) = delete;

  static CancelState* Get() { return current_; }
  static JobActivity* Activity() { return activity_; }
  // An awaiter's job goes on: it is current again, and runs.
  static void ResumeActivity(JobActivity* activity) {
    activity_ = activity;
    if (activity != nullptr) activity->Set(JobActivity::State::kRunning);
  }

 private:
  static thread_local CancelState* current_;
  static thread_local JobActivity* activity_;
  CancelState* prev_;
  JobActivity* prev_activity_;
};

}  // namespace tarnwick::worker
