// A one-slot queue of operating-system signal notifications, what Connect
// waits on. A notification that arrives while the slot is full is dropped, so
// a burst of signals wakes the waiter once and never blocks the sender.
//
// Signals handed to Deliver() are blocked and read from a signalfd by Wait(),
// never run as handlers: no code runs in signal context, and the waiting
// thread sees them however busy or instrumented the other threads are.
//
// Thread-safety: Notify() may be called from any thread (it is also
// async-signal-safe); Wait() from one thread at a time; Deliver() once, from
// the main thread before it starts other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <optional>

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

  // Blocks until a notification or a delivered signal is there, takes it and
  // returns its signal number.
  int Wait();

  // Like Wait, but gives up after `timeout`: the signal number, or nothing
  // when none came in time.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);

  // True when a notification or a delivered signal is there to be taken;
  // takes nothing. For a caller that must give up a long wait when told to
  // stop, without owning the wait.
  bool Pending() const;

  // Has the process deliver the given signals to this queue instead of their
  // default action: blocks them in the calling thread (threads it starts
  // afterwards inherit that) and reads them through a signalfd. They stay
  // blocked after the queue is gone, so a late signal cannot kill a process
  // that is shutting down.
  Error Deliver(std::initializer_list<int> signals);

 private:
  int fds_[2];
  int signal_fd_ = -1;
  std::atomic<bool> full_{false};
};

}  // namespace tarnwick::worker
