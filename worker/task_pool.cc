#include "worker/task_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>

#include "internal/signals_blocked.h"
#include "internal/sync/mutex.h"

namespace tarnwick::worker {

// Shared with every thread, so a thread finishing after the pool is gone
// still has its lock and queue.
struct TaskPool::State {
  explicit State(std::chrono::milliseconds timeout) : idle_timeout(timeout) {}

  sync::Mutex mu;
  std::condition_variable work_cv;  // a task was queued, or the pool closes
  std::condition_variable done_cv;  // a thread ended
  // Tasks for idle threads to take.
  std::deque<std::function<void()>> queue GUARDED_BY(mu);
  size_t idle GUARDED_BY(mu) = 0;     // threads waiting for a task
  size_t threads GUARDED_BY(mu) = 0;  // threads alive, or about to be made
  bool closing GUARDED_BY(mu) = false;
  const std::chrono::milliseconds idle_timeout;  // constant after construction
};

namespace {

struct Start {
  std::shared_ptr<TaskPool::State> state;
  std::function<void()> first;
};

}  // namespace

static void* TaskThread(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  std::shared_ptr<TaskPool::State> state = std::move(start->state);
  std::function<void()> task = std::move(start->first);
  start.reset();
  sync::MutexLock lock(state->mu);
  for (;;) {
    lock.unlock();
    task();
    task = nullptr;  // release what the task captured before idling
    lock.lock();
    ++state->idle;
    const bool got = lock.WaitFor(state->work_cv, state->idle_timeout, [&]() REQUIRES(state->mu) {
      return !state->queue.empty() || state->closing;
    });
    --state->idle;
    if (!got || state->queue.empty()) break;
    task = std::move(state->queue.front());
    state->queue.pop_front();
  }
  --state->threads;
  state->done_cv.notify_all();
  return nullptr;
}

TaskPool::TaskPool(size_t stack_size, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>(idle_timeout)), stack_size_(stack_size) {}

TaskPool::~TaskPool() { Close(); }

void TaskPool::Close() {
  sync::MutexLock lock(state_->mu);
  // Idle threads end at once instead of after their timeout.
  state_->closing = true;
  state_->work_cv.notify_all();
  lock.Wait(state_->done_cv, [&]() REQUIRES(state_->mu) { return state_->threads == 0; });
}

Error TaskPool::Run(std::function<void()> task) {
  {
    sync::MutexLock lock(state_->mu);
    if (state_->idle > state_->queue.size()) {
      state_->queue.push_back(std::move(task));
      // Wake the idle thread after unlocking, so that it does not wake only
      // to block on the lock we still hold.
      lock.unlock();
      state_->work_cv.notify_one();
      return Error();
    }
    ++state_->threads;
  }
  auto* start = new Start{state_, std::move(task)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size_);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int r;
  {
    SignalsBlocked blocked;
    r = pthread_create(&tid, &attr, &TaskThread, start);
  }
  pthread_attr_destroy(&attr);
  if (r != 0) {
    delete start;
    sync::MutexLock lock(state_->mu);
    --state_->threads;
    state_->done_cv.notify_all();
    return Error::WithCode(ErrorCode::kLimitsExceeded,
                           std::string("cannot start task: ") + strerror(r));
  }
  return Error();
}

size_t TaskPool::Threads() const {
  sync::MutexLock lock(state_->mu);
  return state_->threads;
}

}  // namespace tarnwick::worker
