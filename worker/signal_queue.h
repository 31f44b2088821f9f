// A one-slot queue of operating-system signal notifications, what Connect
// waits on. A notification that arrives while the slot is full is dropped, so
// a burst of signals wakes the waiter once and never blocks the sender.
//
// Thread-safety: Notify() may be called from any thread and from a signal
// handler (it is async-signal-safe); Wait() from one thread at a time.
#pragma once

#include <atomic>
#include <initializer_list>

#include "base/error.h"

namespace tarnwick::worker {

class SignalQueue {
 public:
  SignalQueue();
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Queues `signo`; returns false (and drops it) when the slot is full.
  bool Notify(int signo);

  // Blocks until a notification is queued, takes it and returns its signal.
  int Wait();

  // Has the process deliver the given signals to this queue instead of their
  // default action. One queue receives the process's signals at a time.
  Error Deliver(std::initializer_list<int> signals);

 private:
  int fds_[2];
  std::atomic<bool> full_{false};
};

}  // namespace tarnwick::worker
