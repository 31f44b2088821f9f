// Cancellation by id: the map of cancellable jobs behind every registry, the
// tokens, a program's CancelRegistry, and the worker's own registry with the
// calls that fire its tokens and end the waits they cut short.
#include "tarnwick/worker/cancel.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "tarnwick/base/format.h"
#include "tarnwick/log/log.h"
#include "tarnwick/worker/worker.h"
#include "worker/bus/bus_connection.h"
#include "worker/bus/timers.h"
#include "worker/cancel_registry.h"
#include "worker/recycled.h"
#include "worker/worker_impl.h"

namespace tarnwick::worker {

thread_local CancelState* CurrentJob::current_ = nullptr;
thread_local JobActivity* CurrentJob::activity_ = nullptr;

void CancelState::Fire() {
  {
    sync::MutexLock lock(mu);
    fired.store(true, std::memory_order_release);
  }
  cv.notify_all();
}

std::shared_ptr<CancelState> CancelMap::Add(std::string_view id) {
  // From the memory recycled per thread, as the job's frame: a state is made
  // and freed for every job, on the I/O thread as a rule.
  auto job = std::allocate_shared<CancelState>(RecyclingAllocator<CancelState>(), id);
  job->owner = CurrentJob::Activity();
  job->registered.store(true, std::memory_order_relaxed);
  map_.Update(job->id, [&](std::shared_ptr<CancelState>& newest) {
    if (newest) {
      job->older.store(newest.get(), std::memory_order_relaxed);
      newest->newer.store(job.get(), std::memory_order_relaxed);
    }
    newest = job;  // the entry is kept under the new job's own text now
  });
  return job;
}

void CancelMap::Remove(CancelState& job) {
  if (!job.registered.exchange(false, std::memory_order_relaxed)) return;
  map_.Update(job.id, [&](std::shared_ptr<CancelState>& newest) {
    CancelState* const older = job.older.load(std::memory_order_relaxed);
    CancelState* const newer = job.newer.load(std::memory_order_relaxed);
    if (older != nullptr) older->newer.store(newer, std::memory_order_relaxed);
    if (newer != nullptr) newer->older.store(older, std::memory_order_relaxed);
    // The newest gives the entry to the next one still running; none: the
    // entry goes.
    if (newest.get() == &job) newest = older != nullptr ? older->shared_from_this() : nullptr;
    job.older.store(nullptr, std::memory_order_relaxed);
    job.newer.store(nullptr, std::memory_order_relaxed);
  });
}

std::shared_ptr<CancelState> CancelMap::Newest(std::string_view id) {
  auto [job, found] = map_.Get(id);
  return found ? std::move(job) : nullptr;
}

bool CancelMap::FiredFor(std::string_view id, const void* owner) {
  bool fired = false;
  map_.Read(id, [&](const std::shared_ptr<CancelState>& newest) {
    for (const CancelState* job = newest.get(); job != nullptr;
         job = job->older.load(std::memory_order_relaxed)) {
      if (job->owner == owner) {
        fired = job->fired.load(std::memory_order_acquire);
        return;
      }
    }
  });
  return fired;
}

size_t CancelMap::Size() {
  size_t n = 0;
  map_.Visit([&](std::string_view, const std::shared_ptr<CancelState>&) { ++n; });
  return n;
}

Error NoJobUnder(std::string_view id) {
  // Logged as a cancel handler's error: a caller's id of any size must not
  // become a line of that size.
  return Error::WithCode(ErrorCode::kNotFound, "message with given id: " + Shortened(id) +
                                                   " does not exist and cannot be canceled");
}

bool CancelToken::Cancelled() const {
  return state_ && state_->fired.load(std::memory_order_acquire);
}

bool CancelToken::WaitFor(std::chrono::nanoseconds timeout) const {
  if (!state_) {
    // Never cancelled: the whole time passes.
    if (timeout.count() > 0) std::this_thread::sleep_for(timeout);
    return false;
  }
  sync::MutexLock lock(state_->mu);
  return lock.WaitFor(state_->cv, timeout,
                      [&] { return state_->fired.load(std::memory_order_acquire); });
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)), token_(std::move(other.token_)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Unregister();
    map_ = std::exchange(other.map_, nullptr);
    token_ = std::move(other.token_);
  }
  return *this;
}

void CancelRegistration::Unregister() {
  if (map_ != nullptr) std::exchange(map_, nullptr)->Remove(*token_.state_);
}

CancelRegistry::CancelRegistry() : map_(std::make_unique<CancelMap>()) {}
CancelRegistry::~CancelRegistry() = default;

CancelRegistration CancelRegistry::Register(std::string_view id) {
  return CancelRegistration(map_.get(), CancelToken(map_->Add(id)));
}

Error CancelRegistry::Cancel(std::string_view id) {
  const std::shared_ptr<CancelState> job = map_->Newest(id);
  if (!job) return NoJobUnder(id);
  job->Fire();
  return Error();
}

void CancelRegistry::Visit(
    const std::function<void(std::string_view id, const CancelToken& token)>& f) const {
  map_->Visit([&](std::string_view id, const std::shared_ptr<CancelState>& job) {
    f(id, CancelToken(job));
  });
}

Error Worker::EnableCancel() {
  sync::MutexLock lock(impl_->setup_mu);
  if (Error e = impl_->RefuseOnceConnecting("EnableCancel")) return e;
  if (!impl_->cancels) impl_->cancels = std::make_unique<CancelMap>();
  return Error();
}

Error Worker::CancelJob(const std::string& id) { return impl_->CancelJob(id); }

Error Worker::CancelThrough(CancelRegistry& registry) { return impl_->CancelThrough(registry); }

Error Worker::Impl::CancelThrough(CancelRegistry& registry) {
  sync::MutexLock lock(setup_mu);
  if (Error e = RefuseOnceConnecting("CancelThrough")) return e;
  program_cancels = &registry;
  return Error();
}

bool Worker::Impl::BeingCancelled(const RunningJob& run) {
  if (run.cancel) return run.cancel->fired.load(std::memory_order_acquire);
  return program_cancels != nullptr && program_cancels->map_->FiredFor(run.id, &run.activity);
}

Error Worker::Impl::CancelJob(const std::string& id) {
  const auto disabled = [] {
    return Error::WithCode(ErrorCode::kInternal, "cancellation by id is not enabled");
  };
  if (!Connected()) {
    // The setting may still change until Connect begins: read under its lock.
    sync::MutexLock lock(setup_mu);
    return cancels ? NoJobUnder(id) : disabled();
  }
  AssertSetupFixed();
  if (!cancels) return disabled();
  BusLock lock(conn->Mutex());
  return CancelJobLocked(id);
}

Error Worker::Impl::CancelJobLocked(const std::string& id) {
  if (!cancels) {
    return Error::WithCode(ErrorCode::kInternal, "cancellation by id is not enabled");
  }
  const std::shared_ptr<CancelState> job = cancels->Newest(id);
  if (!job) return NoJobUnder(id);
  job->Fire();
  std::shared_ptr<AsyncWait> wait;
  {
    sync::MutexLock job_lock(job->mu);
    wait = std::move(job->wait);
  }
  if (wait) {
    // Ended from the loop, after what runs now: the cancel may come from a
    // cancel handler on the I/O thread, which must not run the job it
    // cancels inside itself, or from another thread.
    conn->AddTimer(MonotonicUsec(), [this, wait] {
      AssertBusLocked();
      EndWait(*wait, true);
    });
  }
  return Error();
}

CancelToken Worker::JobCancelToken() const {
  CancelState* job = CurrentJob::Get();
  return job != nullptr ? CancelToken(job->shared_from_this()) : CancelToken();
}

Job CancelRunningJob(Worker& worker, const std::string& directive, const std::string& id,
                     const std::string& cancelID) {
  (void)directive;
  (void)id;
  if (log::Enabled(log::Level::kInfo))
    log::Info("cancelling message with id " + Shortened(cancelID));
  co_return worker.CancelJob(cancelID);
}

void Worker::Impl::EndWait(AsyncWait& wait, bool cancelled) {
  if (wait.resumed) return;
  wait.resumed = true;
  {
    sync::MutexLock lock(wait.job->mu);
    if (wait.job->wait.get() == &wait) wait.job->wait.reset();
  }
  if (cancelled && wait.on_cancel) wait.on_cancel();
  ResumeJob(wait.waiting, wait.job.get());
}

void Worker::Impl::UnregisterCancel(const RunningJob& run) {
  if (!run.cancel || !cancels) return;
  {
    // A job destroyed while it waited holds a wait that holds it.
    sync::MutexLock lock(run.cancel->mu);
    run.cancel->wait.reset();
  }
  cancels->Remove(*run.cancel);
}

}  // namespace tarnwick::worker
