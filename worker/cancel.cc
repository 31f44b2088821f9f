// Cancellation by id: the registry of cancellable jobs, the tokens, and the
// worker's calls that fire them and end the waits they cut short.
#include "tarnwick/worker/cancel.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "tarnwick/base/format.h"
#include "tarnwick/log/log.h"
#include "tarnwick/worker/worker.h"
#include "worker/bus/bus_connection.h"
#include "worker/bus/timers.h"
#include "worker/cancel_registry.h"
#include "worker/worker_impl.h"

namespace tarnwick::worker {

thread_local CancelState* CurrentJob::current_ = nullptr;

void CancelState::Fire() {
  {
    std::lock_guard<std::mutex> lock(mu);
    fired.store(true, std::memory_order_release);
  }
  cv.notify_all();
}

std::shared_ptr<CancelState> CancelRegistry::Add(const std::string& id) {
  auto job = std::make_shared<CancelState>(id);
  const auto it = newest_.find(job->id);
  if (it != newest_.end()) {
    job->older = it->second;
    it->second->newer = job.get();
  }
  SetNewest(job.get(), it);
  job->registered = true;
  return job;
}

void CancelRegistry::SetNewest(CancelState* job, NewestMap::iterator it) {
  // The key names the newest job's own text, which lives as long as it is
  // the newest: the entry is put in again under it.
  if (it == newest_.end()) {
    newest_.emplace(job->id, job);
    return;
  }
  auto node = newest_.extract(it);
  node.key() = job->id;
  node.mapped() = job;
  newest_.insert(std::move(node));
}

void CancelRegistry::Remove(CancelState& job) {
  // A job destroyed while it waited may hold a wait that holds it.
  job.wait.reset();
  if (!job.registered) return;
  job.registered = false;
  if (job.older != nullptr) job.older->newer = job.newer;
  if (job.newer != nullptr) {
    job.newer->older = job.older;
  } else if (job.older != nullptr) {
    SetNewest(job.older, newest_.find(job.id));  // the id reaches the newest earlier job again
  } else {
    newest_.erase(job.id);
  }
  job.older = job.newer = nullptr;
}

CancelState* CancelRegistry::Newest(const std::string& id) const {
  auto it = newest_.find(id);
  return it != newest_.end() ? it->second : nullptr;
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
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout,
                             [&] { return state_->fired.load(std::memory_order_acquire); });
}

Error Worker::EnableCancel() {
  sync::MutexLock lock(impl_->setup_mu);
  if (Error e = impl_->RefuseOnceConnecting("EnableCancel")) return e;
  if (!impl_->cancels) impl_->cancels = std::make_unique<CancelRegistry>();
  return Error();
}

Error Worker::CancelJob(const std::string& id) { return impl_->CancelJob(id); }

Error Worker::Impl::CancelJob(const std::string& id) {
  const auto missing = [&] {
    // Logged as a cancel handler's error: a caller's id of any size must not
    // become a line of that size.
    return Error::WithCode(ErrorCode::kNotFound, "message with given id: " + Shortened(id) +
                                                     " does not exist and cannot be canceled");
  };
  const auto disabled = [] {
    return Error::WithCode(ErrorCode::kInternal, "cancellation by id is not enabled");
  };
  if (!Connected()) {
    // The setting may still change until Connect begins: read under its lock.
    sync::MutexLock lock(setup_mu);
    return cancels ? missing() : disabled();
  }
  AssertSetupFixed();
  if (!cancels) return disabled();
  BusLock lock(conn->Mutex());
  CancelState* job = cancels->Newest(id);
  if (job == nullptr) return missing();
  job->Fire();
  if (job->wait) {
    // Ended from the loop, after what runs now: the cancel may come from a
    // cancel handler on the I/O thread, which must not run the job it
    // cancels inside itself, or from another thread.
    std::shared_ptr<AsyncWait> wait = std::move(job->wait);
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
  if (wait.job->wait.get() == &wait) wait.job->wait.reset();
  if (cancelled && wait.on_cancel) wait.on_cancel();
  ResumeJob(wait.waiting, wait.job.get());
}

void Worker::Impl::UnregisterCancel(const RunningJob& run) {
  if (run.cancel && cancels) cancels->Remove(*run.cancel);
}

}  // namespace tarnwick::worker
