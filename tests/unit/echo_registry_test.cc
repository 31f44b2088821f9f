// The echo program's registry of running jobs: a cancel reaches the newest
// job under an id, an entry goes when its job ends whatever the order of
// ends, and reusing one id without end costs nothing that stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "echo/echo.h"

namespace tarnwick::echo {
namespace {

// The signal a cancel for `id` would fire now, or null.
std::shared_ptr<CancelSignal> Current(RunningEchoes& registry, const std::string& id) {
  auto [signal, found] = registry.Get(id);
  return found ? signal : nullptr;
}

size_t Entries(RunningEchoes& registry) {
  size_t n = 0;
  registry.Visit([&](std::string_view, const auto&) { ++n; });
  return n;
}

TEST(EchoRegistryTest, CancelReachesNewestRunningJobInAnyOrderOfEnds) {
  RunningEchoes registry;
  // Three jobs under one id; after any of them have ended, in any order, a
  // cancel must reach the newest job still running, and no other.
  std::vector<int> order = {0, 1, 2};
  do {
    for (size_t endedCount = 0; endedCount < 3; ++endedCount) {
      std::vector<std::unique_ptr<EchoRegistration>> regs;
      for (int i = 0; i < 3; ++i)
        regs.push_back(std::make_unique<EchoRegistration>(registry, "reused"));
      std::vector<bool> alive(3, true);
      for (size_t k = 0; k < endedCount; ++k) {
        regs[order[k]]->Unregister();
        alive[order[k]] = false;
      }
      int newest = -1;
      for (int i = 0; i < 3; ++i) {
        if (alive[i]) newest = i;
      }
      auto signal = Current(registry, "reused");
      ASSERT_NE(signal, nullptr);
      signal->Fire();
      for (int i = 0; i < 3; ++i) {
        if (alive[i]) {
          EXPECT_EQ(regs[i]->Canceled(), i == newest) << "job " << i;
        }
      }
    }
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(Entries(registry), 0u);
}

// A job as the echo runs one: its id is its own text, which goes with it.
struct RunningJob {
  RunningJob(RunningEchoes& registry, std::string text)
      : id(std::make_unique<std::string>(std::move(text))), reg(registry, *id) {}
  ~RunningJob() {
    reg.Unregister();
    id->assign(id->size(), '#');  // what a freed and reused id would read as
  }
  std::unique_ptr<std::string> id;
  EchoRegistration reg;
};

TEST(EchoRegistryTest, EntriesGoWhenJobsEndWhateverTheOrder) {
  RunningEchoes registry;
  std::vector<std::unique_ptr<RunningJob>> jobs;
  for (int i = 0; i < 1000; ++i) {
    jobs.push_back(std::make_unique<RunningJob>(registry, "id" + std::to_string(i % 7)));
  }
  std::vector<size_t> ends(jobs.size());
  std::iota(ends.begin(), ends.end(), 0);
  std::shuffle(ends.begin(), ends.end(), std::mt19937(42));
  for (size_t k = 0; k < ends.size(); ++k) {
    jobs[ends[k]].reset();
    // Every id with a job still running is found, with that job's signal:
    // the entry never names the text of a job that ended.
    for (int i = 0; i < 7; ++i) {
      const std::string id = "id" + std::to_string(i);
      const RunningJob* newest = nullptr;
      for (const auto& j : jobs) {
        if (j && *j->id == id) newest = j.get();
      }
      auto signal = Current(registry, id);
      ASSERT_EQ(signal != nullptr, newest != nullptr) << id << " after " << k + 1 << " ends";
    }
  }
  EXPECT_EQ(Entries(registry), 0u);
}

// The registry keeps no copy of an id: an id of megabytes is held once, by
// its job, however many jobs run under it.
TEST(EchoRegistryTest, IdsAreNotCopied) {
  RunningEchoes registry;
  const std::string text(1 << 20, 'x');
  RunningJob a(registry, text), b(registry, text);
  size_t entries = 0;
  registry.Visit([&](std::string_view key, const auto&) {
    ++entries;
    EXPECT_EQ(key.data(), b.id->data()) << "the entry names the newest job's own text";
  });
  EXPECT_EQ(entries, 1u);
  b.reg.Unregister();
  registry.Visit([&](std::string_view key, const auto&) { EXPECT_EQ(key.data(), a.id->data()); });
  Current(registry, text)->Fire();
  EXPECT_TRUE(a.reg.Canceled());
}

TEST(EchoRegistryTest, AMillionReusesOfOneIdKeepOnlyTheRunningJobs) {
  RunningEchoes registry;
  // The newest job runs on while each earlier one ends: what the registry
  // holds must stay one entry for one running job, and ending the last
  // frees it without walking a chain of ended ones.
  auto newest = std::make_unique<EchoRegistration>(registry, "m1");
  std::weak_ptr<CancelSignal> first = Current(registry, "m1");
  for (int i = 0; i < 1'000'000; ++i) {
    auto next = std::make_unique<EchoRegistration>(registry, "m1");
    newest = std::move(next);  // the earlier job ends
  }
  EXPECT_TRUE(first.expired()) << "an ended job's entry is still held";
  EXPECT_EQ(Entries(registry), 1u);
  auto signal = Current(registry, "m1");
  ASSERT_NE(signal, nullptr);
  signal->Fire();
  EXPECT_TRUE(newest->Canceled());
  signal.reset();
  newest.reset();
  EXPECT_EQ(Entries(registry), 0u);
}

TEST(EchoRegistryTest, OldestRunningJobKeepsItsOwnSignalUnderReuse) {
  RunningEchoes registry;
  // A long job and a million short ones after it under the same id: a
  // cancel while a short one runs reaches the short one; once the short
  // ones are gone, the long one has the entry again.
  EchoRegistration oldest(registry, "m2");
  for (int i = 0; i < 1'000'000; ++i) {
    EchoRegistration short_job(registry, "m2");
    if (i == 0) {
      Current(registry, "m2")->Fire();
      EXPECT_TRUE(short_job.Canceled());
      EXPECT_FALSE(oldest.Canceled());
    }
  }
  EXPECT_EQ(Entries(registry), 1u);
  Current(registry, "m2")->Fire();
  EXPECT_TRUE(oldest.Canceled());
}

TEST(EchoRegistryTest, RegistriesShareNothing) {
  // Two echo services in one process, each with its registry: a job under
  // an id in one is not reached by a cancel for that id in the other, and
  // its end leaves the other's entry in place.
  RunningEchoes first;
  RunningEchoes second;
  EchoRegistration in_first(first, "same");
  auto in_second = std::make_unique<EchoRegistration>(second, "same");
  Current(second, "same")->Fire();
  EXPECT_TRUE(in_second->Canceled());
  EXPECT_FALSE(in_first.Canceled());
  in_second.reset();
  EXPECT_EQ(Entries(second), 0u);
  ASSERT_NE(Current(first, "same"), nullptr);
  Current(first, "same")->Fire();
  EXPECT_TRUE(in_first.Canceled());
}

}  // namespace
}  // namespace tarnwick::echo
