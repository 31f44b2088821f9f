// The library's registry of cancellable jobs, by message id, and the state
// one job's cancel tokens share. Private to the library.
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
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tarnwick/worker/cancel.h"

namespace tarnwick::worker {

struct AsyncWait;

struct CancelState : std::enable_shared_from_this<CancelState> {
  explicit CancelState(std::string id) : id(std::move(id)) {}

  // Fires the token, from any thread: tests see it, blocking waits end.
  void Fire();

  const std::string id;
  std::atomic<bool> fired{false};
  std::mutex mu;               // for the blocking waits
  std::condition_variable cv;  // notified when fired

  // Guarded by the registry's owner (the bus lock).
  CancelState* older = nullptr;  // the job before it under the id, still running
  CancelState* newer = nullptr;  // the job after it under the id, still running
  bool registered = false;
  // The asynchronous wait the job is suspended in, which a cancel ends
  // early; null when the job runs or waits on nothing a cancel ends.
  std::shared_ptr<AsyncWait> wait;
};

// One suspension of a cancellable job on the I/O thread: ended once, by
// what it waited for or by a cancel, whichever comes first. Used on the
// I/O thread only, with the bus lock held.
struct AsyncWait {
  std::coroutine_handle<> waiting;
  std::shared_ptr<CancelState> job;
  bool resumed = false;
  // Run before the job is resumed for a cancel: gives up what it waited on.
  std::function<void()> on_cancel;
};

// Thread-safety: none; the worker guards it with the bus lock.
class CancelRegistry {
 public:
  // A new state for a job under `id`, now the one a cancel of `id` reaches.
  std::shared_ptr<CancelState> Add(const std::string& id);
  // Takes a job out when it ends (or is destroyed); the newest earlier job
  // under its id is reached again. Harmless for one taken out already.
  void Remove(CancelState& job);
  // The job a cancel of `id` reaches, or null.
  CancelState* Newest(const std::string& id) const;
  // Ids with a running job.
  size_t Size() const { return newest_.size(); }

 private:
  // Keyed by the newest job's own id (CancelState::id), not a copy of it:
  // an id may be megabytes.
  using NewestMap = std::unordered_map<std::string_view, CancelState*>;

  // Makes `job` the one a cancel of its id reaches; `it` is the id's entry,
  // or end() when it has none.
  void SetNewest(CancelState* job, NewestMap::iterator it);

  NewestMap newest_;
};

// Which job's handler runs on this thread now (set around each run and
// resumption of a cancellable job); null outside one.
class CurrentJob {
 public:
  explicit CurrentJob(CancelState* job) : prev_(current_) { current_ = job; }
  ~CurrentJob() { current_ = prev_; }
  CurrentJob(const CurrentJob&) = delete;
  CurrentJob& operator=(const CurrentJob&) = delete;

  static CancelState* Get() { return current_; }

 private:
  static thread_local CancelState* current_;
  CancelState* prev_;
};

}  // namespace tarnwick::worker
