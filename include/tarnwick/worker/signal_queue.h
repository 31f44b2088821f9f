// A one-slot queue of operating-system signal notifications, what Connect
// waits on. A notification that arrives while the slot is full is dropped, so
// a burst of signals wakes the waiter once and never blocks the sender.
//
// Signals handed to Deliver() are blocked and read from a signalfd by Wait(),
// never run as handlers: no code runs in signal context, and the waiting
// thread sees them however busy or instrumented the other threads are.
//
// The worker itself uses the same slot for notices of its own (the
// connection was lost, the last job ended during a stop). They travel as a
// type apart from signal numbers, so that no signal, whatever its number,
// is taken for one, and Wait() never hands one out as a signal.
//
// Thread-safety: Notify() may be called from any thread (it is also
// async-signal-safe); Wait() and Take() from one thread at a time;
// Deliver() once, from the main thread before it starts other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "tarnwick/base/error.h"

namespace tarnwick::worker {

class SignalQueue {
 public:
  // What the worker tells whoever waits on the queue, besides signals.
  enum class Notice : uint8_t {
    kConnectionLost = 1,  // the bus connection is gone: nothing more to serve
    kJobsEnded = 2,       // no job runs any more (sent while a stop waits)
  };
  // What a wait took: a signal, or one of the worker's notices.
  struct Wakeup {
    std::optional<Notice> notice;  // set for a notice
    int signo = 0;                 // the signal's number; 0 for a notice
  };

  SignalQueue();
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Queues `signo`; returns false (and drops it) when the slot is full.
  bool Notify(int signo);
  // Queues one of the worker's notices, the same way.
  bool Notify(Notice notice);

  // Blocks until a notification or a delivered signal is there, takes it and
  // returns its signal number (0 for a notice of the worker's).
  int Wait();

  // Like Wait, but gives up after `timeout`: the signal number, or nothing
  // when none came in time.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);

  // Like Wait and WaitFor, telling a notice from a signal.
  Wakeup Take();
  std::optional<Wakeup> TakeFor(std::chrono::milliseconds timeout);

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
