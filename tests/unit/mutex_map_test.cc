/*
 * Exercises a string-keyed map shared between threads: plain access, removal that depends on the
 * stored value, visiting, and changing an entry in place through Update. The single-threaded tests
 * fix the exact results, while the concurrent one checks only that whatever a reader sees is
 * something a writer could have stored.
 */
#include "internal/sync/mutex_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::sync {
namespace {

TEST(RWMutexMap, GetSetDel) {
  RWMutexMap<int> m;
  // A missing key yields a zero value, which could also be stored, so only the flag tells the two
  // apart.
  auto [v0, found0] = m.Get("a");
  EXPECT_FALSE(found0);
  EXPECT_EQ(v0, 0);

  m.Set("a", 1);
  m.Set("a", 2);
  auto [v1, found1] = m.Get("a");
  EXPECT_TRUE(found1);
  EXPECT_EQ(v1, 2);

  m.Del("missing");
  EXPECT_TRUE(m.Get("a").second);
  m.Del("a");
  EXPECT_FALSE(m.Get("a").second);
}

TEST(RWMutexMap, DelIfLeavesAnotherOwnersEntry) {
  RWMutexMap<std::shared_ptr<int>> m;
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  m.Set("id", first);
  m.Set("id", second);
  // The pointers are compared, not the ints. A former owner cleaning up late must not remove the
  // entry that replaced its own.
  EXPECT_FALSE(m.DelIf("id", first));
  EXPECT_EQ(m.Get("id").first, second);
  EXPECT_TRUE(m.DelIf("id", second));
  EXPECT_FALSE(m.Get("id").second);
}

TEST(RWMutexMap, VisitSeesEveryEntry) {
  RWMutexMap<std::string> m;
  int n = 0;
  m.Visit([&](const std::string&, const std::string&) { ++n; });
  EXPECT_EQ(n, 0);
  m.Set("a", "1");
  m.Set("b", "2");
  std::map<std::string, std::string> seen;
  m.Visit([&](const std::string& k, const std::string& v) { seen[k] = v; });
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

// Readers and writers on several threads; run under ThreadSanitizer too.
TEST(RWMutexMap, ConcurrentReadersAndWriters) {
  RWMutexMap<int> m;
  // Set from several threads and checked once after the joins, when no thread can change it any
  // more.
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Sixteen keys for four writers force collisions; t shifts each writer, so at i = 5 they
        // hit k5 to k8.
        const std::string key = std::string("k").append(std::to_string((i + t) % 16));
        m.Set(key, i);
        if (i % 3 == 0) m.Del(key);
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto [v, found] = m.Get(std::string("k").append(std::to_string(i % 16)));
        // Not finding a key is fine, as a writer may just have deleted it; a found value must lie
        // in 0 to 1999.
        if (found && (v < 0 || v >= 2000)) bad = true;
        m.Visit([&](const std::string& k, int) {
          if (k.empty() || k[0] != 'k') bad = true;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
}

// Entries that come and go reuse the nodes of earlier ones: what a reused
// node held must never show under its new key, whatever the keys' lengths.
TEST(RWMutexMap, EntriesThatComeAndGoKeepNothingOfEarlierOnes) {
  RWMutexMap<std::shared_ptr<int>> m;
  auto key = [](int round, int i) {
    // Lengths vary with i and round: i = 5 gives 36 letters and "5" in round 0, 37 letters in
    // round 1. The trailing number keeps the keys of a round distinct.
    return std::string(static_cast<size_t>(1 + (i * 7 + round) % 40), 'k') + std::to_string(i);
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) {
      m.Update(key(round, i), [&](std::shared_ptr<int>& slot) {
        // Update creates the absent entry, and its slot must start empty; a pointer left from an
        // earlier round would show here.
        EXPECT_EQ(slot, nullptr) << key(round, i);
        slot = std::make_shared<int>(round * 1000 + i);
      });
    }
    size_t seen = 0;
    m.Visit([&](const std::string&, const std::shared_ptr<int>&) { ++seen; });
    EXPECT_EQ(seen, 100u);
    for (int i = 0; i < 100; ++i) {
      auto [v, found] = m.Get(key(round, i));
      ASSERT_TRUE(found) << key(round, i);
      EXPECT_EQ(*v, round * 1000 + i);
      // Removed by each of the three ways a map entry goes.
      if (i % 3 == 0) m.Del(key(round, i));
      if (i % 3 == 1) {
        EXPECT_TRUE(m.DelIf(key(round, i), v));
      }
      // Leaving the slot null makes Update drop the entry, which the zero count below relies on.
      if (i % 3 == 2) m.Update(key(round, i), [](std::shared_ptr<int>& slot) { slot.reset(); });
    }
    seen = 0;
    m.Visit([&](const std::string&, const std::shared_ptr<int>&) { ++seen; });
    EXPECT_EQ(seen, 0u);
  }
}

}  // namespace
}  // namespace tarnwick::sync
