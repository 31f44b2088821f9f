#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "worker/job.h"

namespace tarnwick::worker {
namespace {

struct Block {
  uint8_t* p;
  size_t n;
  uint8_t fill;
};

// Frames of many sizes, freed in a shuffled order and made again, as jobs
// that overlap do: no two live frames share memory, and each keeps what was
// written into it, whatever block it got again.
TEST(JobFrames, RecycledFramesNeverOverlapAndKeepTheirContents) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> size(1, 3000);  // both sides of the largest kept size
  std::vector<Block> live;
  uint8_t next = 1;
  auto make = [&] {
    const size_t n = size(rng);
    auto* p = static_cast<uint8_t*>(Job::AllocateFrame(n));
    ASSERT_NE(p, nullptr);
    std::memset(p, next, n);
    live.push_back({p, n, next});
    next = static_cast<uint8_t>(next % 250 + 1);
  };
  auto check = [&] {
    std::vector<std::pair<uintptr_t, uintptr_t>> spans;
    for (const Block& b : live) {
      for (size_t i = 0; i < b.n; ++i) ASSERT_EQ(b.p[i], b.fill) << "size " << b.n;
      spans.emplace_back(reinterpret_cast<uintptr_t>(b.p), reinterpret_cast<uintptr_t>(b.p) + b.n);
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) ASSERT_LE(spans[i - 1].second, spans[i].first);
  };
  for (int round = 0; round < 20; ++round) {
    while (live.size() < 300) make();
    check();
    std::shuffle(live.begin(), live.end(), rng);
    for (int i = 0; i < 200; ++i) {
      Job::FreeFrame(live.back().p, live.back().n);
      live.pop_back();
    }
  }
  check();
  for (const Block& b : live) Job::FreeFrame(b.p, b.n);
}

// A frame made on one thread may end on another (a worker destroys the jobs
// still suspended from the thread that destroys it), and threads end with
// frames still kept.
TEST(JobFrames, FramesFreedOnAnotherThreadAndThreadsThatEnd) {
  std::vector<void*> made;
  std::thread maker([&] {
    for (int i = 0; i < 500; ++i) made.push_back(Job::AllocateFrame(64 + i % 512));
    // Some end here and are kept by this thread until it ends.
    for (int i = 0; i < 100; ++i) {
      Job::FreeFrame(made.back(), 64 + (made.size() - 1) % 512);
      made.pop_back();
    }
  });
  maker.join();
  std::thread ender([&] {
    for (size_t i = 0; i < made.size(); ++i) Job::FreeFrame(made[i], 64 + i % 512);
  });
  ender.join();
}

// However many frames end at once (a burst of jobs), a thread keeps only a
// bounded amount of their memory for later frames; the rest goes back.
TEST(JobFrames, WhatIsKeptIsBounded) {
  constexpr size_t kFrames = 20000, kSize = 1024;  // 20 MiB of frames
  std::vector<void*> frames;
  for (size_t i = 0; i < kFrames; ++i) frames.push_back(Job::AllocateFrame(kSize));
  const size_t peak = mallinfo2().uordblks;
  for (void* f : frames) Job::FreeFrame(f, kSize);
  const size_t after = mallinfo2().uordblks;
  if (peak < kFrames * kSize) {
    GTEST_SKIP() << "this allocator does not report its use through mallinfo2";
  }
  EXPECT_LT(after + kFrames * kSize - (size_t{4} << 20), peak)
      << "in use: " << peak << " bytes with every frame, " << after << " after";
}

}  // namespace
}  // namespace tarnwick::worker
