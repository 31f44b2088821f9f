// The quit queue: signals sent to the process land in the queue instead of
// ending it, a burst wakes the waiter, and Notify works with or without them.
#include "worker/signal_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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
