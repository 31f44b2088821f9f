// The signal mask the library's threads are started with: every signal
// blocked in a thread started while a SignalsBlocked lives, and the
// starter's own mask exactly as it was once it is gone.
#include "internal/signals_blocked.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

namespace tarnwick {
namespace {

sigset_t CurrentMask() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

sigset_t MaskOfNewThread() {
  sigset_t mask;
  std::thread([&] { mask = CurrentMask(); }).join();
  return mask;
}

TEST(SignalsBlocked, ThreadsStartedMeanwhileBlockEverySignalAndTheStarterGetsItsMaskBack) {
  // The starter's mask before: what it is (other tests leave signals sent
  // to the process pending, which must stay blocked), with SIGUSR1 blocked
  // and SIGUSR2 not.
  sigset_t before = CurrentMask();
  sigaddset(&before, SIGUSR1);
  sigdelset(&before, SIGUSR2);
  sigset_t saved;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &saved), 0);

  {
    SignalsBlocked blocked;
    for (const sigset_t& mask : {CurrentMask(), MaskOfNewThread()}) {
      for (const int signo : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD, SIGRTMIN}) {
        EXPECT_EQ(sigismember(&mask, signo), 1) << signo;
      }
    }
  }

  for (const sigset_t& mask : {CurrentMask(), MaskOfNewThread()}) {
    for (int signo = 1; signo <= SIGRTMAX; ++signo) {
      if (signo == SIGKILL || signo == SIGSTOP) continue;  // never blocked
      EXPECT_EQ(sigismember(&mask, signo), sigismember(&before, signo)) << signo;
    }
    EXPECT_EQ(sigismember(&mask, SIGUSR2), 0);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace
}  // namespace tarnwick
