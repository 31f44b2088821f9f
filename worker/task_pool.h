// Runs tasks on threads of their own, with no limit on how many run at once.
// A thread that finished its task waits a while for another before it ends,
// so a steady stream of short tasks does not pay for a new thread each time.
// Threads get a modest stack: tasks are handlers, not deep recursions.
//
// Ownership and thread-safety: the pool owns its threads (detached, each
// holding the shared State, so one that finishes after the pool is gone
// finds its lock). Run(), Close() and Threads() may be called from any
// thread. The destructor waits until every task has returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "tarnwick/base/error.h"

namespace tarnwick::worker {

class TaskPool {
 public:
  explicit TaskPool(size_t stack_size = 256 * 1024,
                    std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Starts `task` on an idle thread or a new one. Fails, without running it,
  // when no thread can be made.
  Error Run(std::function<void()> task);

  // Ends the idle threads at once and waits until every task has returned,
  // as the destructor does; for an owner that must see the tasks end before
  // it tears down what they use. A task started later runs all the same.
  void Close();

  // Threads alive now (running or idle); for tests and benchmarks.
  size_t Threads() const;

  struct State;  // shared with the threads; defined beside the implementation

 private:
  const std::shared_ptr<State> state_;  // constant after construction
  const size_t stack_size_;             // constant after construction
};

}  // namespace tarnwick::worker
