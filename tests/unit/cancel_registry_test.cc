// The library's registry of cancellable jobs: which job a cancel of an id
// reaches while jobs under it begin and end in any order, that an id leaves
// when its last job ends (in constant stack, however many ran under it),
// and the token's test and timed wait across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "worker/cancel_registry.h"

namespace tarnwick::worker {
namespace {

// Jobs 0..n-1 begin under one id in that order and end in `ends` order;
// after each end the id reaches the newest job still running.
TEST(CancelRegistry, TheNewestRunningJobUnderAnIdIsReached) {
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}, {2, 0, 3, 1}, {3, 0, 1, 2},
  };
  for (const auto& ends : orders) {
    CancelRegistry reg;
    std::vector<std::shared_ptr<CancelState>> jobs;
    for (int i = 0; i < 4; ++i) jobs.push_back(reg.Add("id"));
    auto other = reg.Add("other");
    std::vector<bool> running(4, true);
    for (int e : ends) {
      reg.Remove(*jobs[e]);
      running[e] = false;
      int newest = -1;
      for (int i = 0; i < 4; ++i) {
        if (running[i]) newest = i;
      }
      EXPECT_EQ(reg.Newest("id"), newest < 0 ? nullptr : jobs[newest].get());
      EXPECT_EQ(reg.Newest("other"), other.get());
    }
    EXPECT_EQ(reg.Size(), 1u);
    reg.Remove(*other);
    reg.Remove(*other);  // a second time is harmless
    EXPECT_EQ(reg.Size(), 0u);
  }
}

// Many jobs under one id, ended oldest first, newest first and in a mixed
// order: no end walks or unwinds a chain of the others.
TEST(CancelRegistry, ManyJobsUnderOneIdEndInAnyOrder) {
  constexpr int kJobs = 200'000;
  for (int order = 0; order < 3; ++order) {
    CancelRegistry reg;
    std::vector<std::shared_ptr<CancelState>> jobs;
    jobs.reserve(kJobs);
    for (int i = 0; i < kJobs; ++i) jobs.push_back(reg.Add("same"));
    std::vector<int> ends(kJobs);
    std::iota(ends.begin(), ends.end(), 0);
    if (order == 1) std::reverse(ends.begin(), ends.end());
    if (order == 2) {
      // Every other job first, then the rest from the newest down.
      std::stable_partition(ends.begin(), ends.end(), [](int i) { return i % 2 == 0; });
      std::reverse(ends.begin() + kJobs / 2, ends.end());
    }
    for (int e : ends) {
      reg.Remove(*jobs[e]);
      jobs[e].reset();  // the job's state goes with it
    }
    EXPECT_EQ(reg.Size(), 0u) << order;
    EXPECT_EQ(reg.Newest("same"), nullptr);
  }
}

TEST(CancelToken, TestedAndWaitedOnFromAnotherThread) {
  CancelRegistry reg;
  std::shared_ptr<CancelState> job = reg.Add("id");
  auto fire = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reg.Newest("id")->Fire();
  };
  EXPECT_FALSE(job->fired.load());
  std::thread t(fire);
  // Ends when fired, long before its limit.
  std::unique_lock<std::mutex> lock(job->mu);
  EXPECT_TRUE(job->cv.wait_for(lock, std::chrono::minutes(1), [&] { return job->fired.load(); }));
  lock.unlock();
  t.join();
  job->Fire();  // a second time is harmless
  EXPECT_TRUE(job->fired.load());
}

TEST(CancelToken, AnEmptyTokenIsNeverCancelled) {
  CancelToken none;
  EXPECT_FALSE(none.Cancelled());
  EXPECT_FALSE(none.WaitFor(std::chrono::milliseconds(1)));
  EXPECT_FALSE(none.WaitFor(std::chrono::milliseconds(-1)));
}

}  // namespace
}  // namespace tarnwick::worker
