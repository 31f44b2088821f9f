// Cancellation by id, below the bus: the map behind every registry (which
// job a cancel of an id reaches while jobs under it begin and end in any
// order, that an id leaves when its last job ends, in constant stack however
// many ran under it, and that an ended job is held by nothing), a program's
// CancelRegistry as the echo worker keeps one (no copy of an id, registries
// that share nothing, use from many threads), and the token's test and timed
// wait across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarnwick/worker/cancel.h"
#include "worker/cancel_registry.h"

namespace tarnwick::worker {
namespace {

// Jobs 0..n-1 begin under one id in that order and end in `ends` order;
// after each end the id reaches the newest job still running.
TEST(CancelMap, TheNewestRunningJobUnderAnIdIsReached) {
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}, {2, 0, 3, 1}, {3, 0, 1, 2},
  };
  for (const auto& ends : orders) {
    CancelMap reg;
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
      EXPECT_EQ(reg.Newest("id"), newest < 0 ? nullptr : jobs[newest]);
      EXPECT_EQ(reg.Newest("other"), other);
    }
    EXPECT_EQ(reg.Size(), 1u);
    reg.Remove(*other);
    reg.Remove(*other);  // a second time is harmless
    EXPECT_EQ(reg.Size(), 0u);
  }
}

// Many jobs under one id, ended oldest first, newest first and in a mixed
// order: no end walks or unwinds a chain of the others.
TEST(CancelMap, ManyJobsUnderOneIdEndInAnyOrder) {
  constexpr int kJobs = 200'000;
  for (int order = 0; order < 3; ++order) {
    CancelMap reg;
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

// The newest job runs on while each earlier one ends, a million times under
// one id: one entry for the one running job, every ended job's state freed
// at its end (the map holds no chain of them), and ending the last frees
// the entry.
TEST(CancelMap, AMillionReusesOfOneIdKeepOnlyTheRunningJob) {
  CancelMap reg;
  std::shared_ptr<CancelState> newest = reg.Add("m1");
  const std::weak_ptr<CancelState> first = newest;
  for (int i = 0; i < 1'000'000; ++i) {
    std::shared_ptr<CancelState> next = reg.Add("m1");
    reg.Remove(*newest);  // the earlier job ends
    newest = std::move(next);
  }
  EXPECT_TRUE(first.expired()) << "an ended job's state is still held";
  EXPECT_EQ(reg.Size(), 1u);
  EXPECT_EQ(reg.Newest("m1"), newest);
  const std::weak_ptr<CancelState> last = newest;
  reg.Remove(*newest);
  newest.reset();
  EXPECT_TRUE(last.expired());
  EXPECT_EQ(reg.Size(), 0u);
}

// An entry is kept under the text of its newest job, not a copy: when that
// job ends, under the text of the job it falls back to, so that the text of
// a job that ended (freed, perhaps reused) is never the key.
TEST(CancelMap, AnEntryIsKeptUnderItsNewestJobsText) {
  CancelMap reg;
  const std::string older = "moving";
  auto first = reg.Add(older);
  const std::string own = "moving";
  auto in_place = reg.Add(own);
  std::vector<const char*> keys;
  reg.Visit([&](std::string_view key, const auto&) { keys.push_back(key.data()); });
  EXPECT_EQ(keys, std::vector<const char*>{own.data()});
  reg.Remove(*in_place);
  keys.clear();
  reg.Visit([&](std::string_view key, const auto&) { keys.push_back(key.data()); });
  EXPECT_EQ(keys, std::vector<const char*>{older.data()});
  EXPECT_EQ(reg.Newest("moving"), first);
  reg.Remove(*first);
}

// What a program's registry holds under an id: the text of the key and the
// number of entries.
size_t Entries(const CancelRegistry& registry) {
  size_t n = 0;
  registry.Visit([&](std::string_view, const CancelToken&) { ++n; });
  return n;
}

// Three jobs under one id; after any of them have ended, in any order, a
// cancel reaches the newest job still running, and no other.
TEST(CancelRegistry, CancelReachesNewestRunningJobInAnyOrderOfEnds) {
  CancelRegistry registry;
  std::vector<int> order = {0, 1, 2};
  do {
    for (size_t ended = 0; ended < 3; ++ended) {
      std::vector<CancelRegistration> regs;
      for (int i = 0; i < 3; ++i) regs.push_back(registry.Register("reused"));
      std::vector<bool> alive(3, true);
      for (size_t k = 0; k < ended; ++k) {
        regs[order[k]].Unregister();
        alive[order[k]] = false;
      }
      int newest = -1;
      for (int i = 0; i < 3; ++i) {
        if (alive[i]) newest = i;
      }
      ASSERT_FALSE(registry.Cancel("reused"));
      for (int i = 0; i < 3; ++i) {
        if (alive[i]) {
          EXPECT_EQ(regs[i].Cancelled(), i == newest) << "job " << i;
        }
      }
    }
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(Entries(registry), 0u);
  const Error none = registry.Cancel("reused");
  EXPECT_EQ(none.Text(), "message with given id: reused does not exist and cannot be canceled");
}

// A job as the echo runs one: its id is its own text, which goes with it.
struct EchoJob {
  EchoJob(CancelRegistry& registry, std::string text)
      : id(std::make_unique<std::string>(std::move(text))), reg(registry.Register(*id)) {}
  ~EchoJob() {
    reg.Unregister();
    id->assign(id->size(), '#');  // what a freed and reused id would read as
  }
  std::unique_ptr<std::string> id;
  CancelRegistration reg;
};

// After every end, in a shuffled order of a thousand jobs under seven ids,
// each id with a job still running is kept under the newest such job's own
// text, and no other id is kept: no entry ever names the text of a job that
// ended.
TEST(CancelRegistry, EntriesGoWhenJobsEndWhateverTheOrder) {
  CancelRegistry registry;
  std::vector<std::unique_ptr<EchoJob>> jobs;
  for (int i = 0; i < 1000; ++i) {
    jobs.push_back(std::make_unique<EchoJob>(registry, "id" + std::to_string(i % 7)));
  }
  std::vector<size_t> ends(jobs.size());
  std::iota(ends.begin(), ends.end(), 0);
  std::shuffle(ends.begin(), ends.end(), std::mt19937(42));
  for (size_t k = 0; k < ends.size(); ++k) {
    jobs[ends[k]].reset();
    std::vector<const char*> want;
    for (int i = 0; i < 7; ++i) {
      const EchoJob* newest = nullptr;
      for (const auto& j : jobs) {
        if (j && *j->id == "id" + std::to_string(i)) newest = j.get();
      }
      if (newest != nullptr) want.push_back(newest->id->data());
    }
    std::vector<const char*> kept;
    registry.Visit([&](std::string_view key, const CancelToken&) { kept.push_back(key.data()); });
    std::sort(want.begin(), want.end());
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept, want) << "after " << k + 1 << " ends";
  }
  EXPECT_EQ(Entries(registry), 0u);
}

// The registry keeps no copy of an id: an id of megabytes is held once, by
// its job, however many jobs run under it.
TEST(CancelRegistry, IdsAreNotCopied) {
  CancelRegistry registry;
  const std::string text(1 << 20, 'x');
  EchoJob a(registry, text), b(registry, text);
  size_t entries = 0;
  registry.Visit([&](std::string_view key, const CancelToken&) {
    ++entries;
    EXPECT_EQ(key.data(), b.id->data()) << "the entry names the newest job's own text";
  });
  EXPECT_EQ(entries, 1u);
  b.reg.Unregister();
  registry.Visit(
      [&](std::string_view key, const CancelToken&) { EXPECT_EQ(key.data(), a.id->data()); });
  ASSERT_FALSE(registry.Cancel(text));
  EXPECT_TRUE(a.reg.Cancelled());
}

// A long job and a million short ones after it under the same id: a cancel
// while a short one runs reaches the short one; once the short ones are
// gone, the long one has the entry again. A cancel fired for a job stays
// seen by it after it left the registry, and a second cancel of a running
// job succeeds.
TEST(CancelRegistry, OldestRunningJobKeepsItsOwnTokenUnderReuse) {
  CancelRegistry registry;
  CancelRegistration oldest = registry.Register("m2");
  for (int i = 0; i < 1'000'000; ++i) {
    CancelRegistration short_job = registry.Register("m2");
    if (i == 0) {
      ASSERT_FALSE(registry.Cancel("m2"));
      EXPECT_TRUE(short_job.Cancelled());
      EXPECT_FALSE(oldest.Cancelled());
      short_job.Unregister();
      EXPECT_TRUE(short_job.Cancelled());
      EXPECT_TRUE(short_job.Token().Cancelled());
    }
  }
  EXPECT_EQ(Entries(registry), 1u);
  ASSERT_FALSE(registry.Cancel("m2"));
  ASSERT_FALSE(registry.Cancel("m2"));
  EXPECT_TRUE(oldest.Cancelled());
}

// Two registries in one process (two echo services): a job under an id in
// one is not reached by a cancel for that id in the other, and its end
// leaves the other's entry in place. A registration moved keeps its job's
// place; one made empty is registered nowhere.
TEST(CancelRegistry, RegistriesShareNothing) {
  CancelRegistry first;
  CancelRegistry second;
  CancelRegistration in_first = first.Register("same");
  {
    CancelRegistration in_second = second.Register("same");
    CancelRegistration moved = std::move(in_second);
    ASSERT_FALSE(second.Cancel("same"));
    EXPECT_TRUE(moved.Cancelled());
    EXPECT_FALSE(in_first.Cancelled());
  }
  EXPECT_EQ(Entries(second), 0u);
  EXPECT_TRUE(second.Cancel("same"));
  ASSERT_FALSE(first.Cancel("same"));
  EXPECT_TRUE(in_first.Cancelled());
  CancelRegistration none;
  EXPECT_FALSE(none.Cancelled());
  none.Unregister();
}

// Jobs that register and end under a few ids on several threads while other
// threads cancel and walk the registry: every cancel that succeeded reached
// a job then running, and nothing is left once all have ended.
TEST(CancelRegistry, UsedFromManyThreadsAtOnce) {
  CancelRegistry registry;
  const std::vector<std::string> ids = {"a", "b", "c"};
  std::atomic<bool> stop{false};
  std::atomic<int> cancelled_jobs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        CancelRegistration job = registry.Register(ids[(t + i) % ids.size()]);
        std::this_thread::yield();
        job.Unregister();
        cancelled_jobs += job.Cancelled();
      }
    });
  }
  std::atomic<int> succeeded{0};
  std::thread canceller([&] {
    while (!stop.load()) {
      for (const std::string& id : ids) succeeded += !registry.Cancel(id);
      registry.Visit([](std::string_view, const CancelToken&) {});
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  canceller.join();
  // A cancel of a job already fired fires nothing new: at most as many jobs
  // saw one as cancels succeeded.
  EXPECT_LE(cancelled_jobs.load(), succeeded.load());
  EXPECT_EQ(Entries(registry), 0u);
}

TEST(CancelToken, TestedAndWaitedOnFromAnotherThread) {
  CancelRegistry registry;
  CancelRegistration job = registry.Register("id");
  const CancelToken token = job.Token();
  EXPECT_FALSE(token.Cancelled());
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(registry.Cancel("id"));
  });
  // Ends when fired, long before its limit.
  EXPECT_TRUE(token.WaitFor(std::chrono::minutes(1)));
  t.join();
  EXPECT_TRUE(token.Cancelled());
  EXPECT_TRUE(token.WaitFor(std::chrono::minutes(1)));  // at once, once fired
}

TEST(CancelToken, AnEmptyTokenIsNeverCancelled) {
  CancelToken none;
  EXPECT_FALSE(none.Cancelled());
  EXPECT_FALSE(none.WaitFor(std::chrono::milliseconds(1)));
  EXPECT_FALSE(none.WaitFor(std::chrono::milliseconds(-1)));
}

}  // namespace
}  // namespace tarnwick::worker
