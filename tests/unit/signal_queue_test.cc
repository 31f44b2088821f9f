// The quit queue: signals sent to the process land in the queue instead of
// ending it, a burst wakes the waiter, and Notify works with or without them.
#include "tarnwick/worker/signal_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tarnwick::worker {
namespace {

TEST(SignalQueue, NotifyWakesTheWaiterOnceWhileTheSlotIsFull) {
  SignalQueue q;
  EXPECT_TRUE(q.Notify(SIGTERM));
  EXPECT_FALSE(q.Notify(SIGINT));  // dropped: the slot is full
  EXPECT_EQ(q.Wait(), SIGTERM);
  EXPECT_TRUE(q.Notify(SIGINT));  // the slot is free again
  EXPECT_EQ(q.Wait(), SIGINT);
}

// The worker's own notices and signals share the slot but never each
// other's meaning: no signal number, not even 0 or 255 (which a byte
// carries), comes out as a notice, and a program's Wait sees a notice as no
// signal.
TEST(SignalQueue, NoticesAreToldApartFromEverySignalNumber) {
  using Notice = SignalQueue::Notice;
  SignalQueue q;
  for (const int signo : {0, 1, SIGTERM, SIGRTMAX, 254, 255}) {
    ASSERT_TRUE(q.Notify(signo));
    const auto w = q.TakeFor(std::chrono::seconds(10));
    ASSERT_TRUE(w) << signo;
    EXPECT_FALSE(w->notice) << signo;
    EXPECT_EQ(w->signo, signo);
  }
  for (const Notice n : {Notice::kConnectionLost, Notice::kJobsEnded}) {
    ASSERT_TRUE(q.Notify(n));
    EXPECT_TRUE(q.Pending());
    EXPECT_FALSE(q.Notify(SIGTERM));  // dropped: the notice holds the slot
    const SignalQueue::Wakeup w = q.Take();
    ASSERT_TRUE(w.notice);
    EXPECT_EQ(*w.notice, n);
    EXPECT_EQ(w.signo, 0);
  }
  ASSERT_TRUE(q.Notify(Notice::kJobsEnded));
  EXPECT_EQ(q.Wait(), 0);
  EXPECT_FALSE(q.TakeFor(std::chrono::milliseconds(1)));  // nothing left
}

// The process receives the signals while another thread runs (as a serving
// worker's threads do); it survives them and the waiter sees one.
TEST(SignalQueue, DeliveredSignalsReachTheWaiterInsteadOfEndingTheProcess) {
  SignalQueue q;
  ASSERT_FALSE(q.Deliver({SIGTERM, SIGINT}));
  std::thread busy([] {
    for (int i = 0; i < 50; ++i) kill(getpid(), i % 2 ? SIGINT : SIGTERM);
  });
  const int first = q.Wait();
  busy.join();
  EXPECT_TRUE(first == SIGTERM || first == SIGINT) << first;

  // A later signal is still delivered to the queue.
  kill(getpid(), SIGINT);
  int next = q.Wait();
  while (next == SIGTERM) next = q.Wait();  // one of the burst may still be pending
  EXPECT_EQ(next, SIGINT);
}

}  // namespace
}  // namespace tarnwick::worker
