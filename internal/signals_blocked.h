// SignalsBlocked: while alive, the calling thread blocks every signal, so
// threads it starts inherit a mask that keeps the process's signals (SIGTERM,
// SIGINT) away from the library's threads: they go to the program's own
// threads, which wait for them. For whoever starts a thread (the bus I/O
// thread, the task pool, the dispatcher listener).
#pragma once

#include <pthread.h>
#include <signal.h>

namespace tarnwick {

class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;  // the mask to restore; this thread's
};

}  // namespace tarnwick
