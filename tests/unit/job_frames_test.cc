// The per-thread frame memory. The tests run the pool with recycling on
// whatever the build (FramePool<true>), so that the sanitizer builds, whose
// library frames skip the recycling, check the recycling itself too; one
// test checks that a job's frame takes the library's pool.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "tarnwick/worker/job.h"
#include "worker/frame_pool.h"
#include "worker/job_runner.h"

namespace tarnwick::worker {
namespace {

using Pool = FramePool<true>;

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
    auto* p = static_cast<uint8_t*>(Pool::Allocate(n));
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
      Pool::Free(live.back().p, live.back().n);
      live.pop_back();
    }
  }
  check();
  for (const Block& b : live) Pool::Free(b.p, b.n);
}

// A freed frame is what the next frame of its size class gets, on the same
// thread; frames above the largest kept size are not kept at all.
TEST(JobFrames, AFreedFrameServesTheNextOfItsSize) {
  std::thread fresh([] {  // a thread that keeps nothing yet
    void* a = Pool::Allocate(100);
    EXPECT_EQ(Pool::KeptBytes(), size_t{0});
    Pool::Free(a, 100);
    EXPECT_EQ(Pool::KeptBytes(), size_t{112});  // 100 bytes, in 16-byte steps
    EXPECT_EQ(Pool::Allocate(97), a);           // the same class: the same block
    EXPECT_EQ(Pool::KeptBytes(), size_t{0});
    Pool::Free(a, 97);

    void* big = Pool::Allocate(Pool::kLargest + 1);
    Pool::Free(big, Pool::kLargest + 1);
    EXPECT_EQ(Pool::KeptBytes(), size_t{112}) << "a frame above the largest size was kept";
    EXPECT_EQ(Pool::Allocate(100), a);
    Pool::Free(a, 100);
  });
  fresh.join();
}

// A frame made on one thread may end on another (a worker destroys the jobs
// still suspended from the thread that destroys it): the thread that frees
// it keeps it, for its own next frames.
TEST(JobFrames, AFrameFreedOnAnotherThreadIsKeptThere) {
  constexpr size_t kSize = 1024, kFrames = 500;  // 500 KiB, under what a thread keeps
  const size_t kept_here = Pool::KeptBytes();
  std::vector<void*> made;
  std::thread maker([&] {
    for (size_t i = 0; i < kFrames; ++i) made.push_back(Pool::Allocate(kSize));
  });
  maker.join();
  size_t kept_by_ender = 0;
  void* again = nullptr;
  std::thread ender([&] {
    for (void* f : made) Pool::Free(f, kSize);
    kept_by_ender = Pool::KeptBytes();
    again = Pool::Allocate(kSize);
    Pool::Free(again, kSize);
  });
  ender.join();
  EXPECT_EQ(kept_by_ender, kFrames * kSize);
  EXPECT_EQ(again, made.back()) << "the freeing thread did not reuse what it kept";
  EXPECT_EQ(Pool::KeptBytes(), kept_here) << "this thread kept frames another thread freed";
}

// A thread that ends gives back what it kept: checked here by the heap's
// own count, where the allocator reports one, and by the leak checker of
// the ASan build otherwise.
TEST(JobFrames, AThreadThatEndsGivesBackWhatItKept) {
  constexpr size_t kSize = 1024, kFrames = 500;
  size_t in_use_kept = 0;
  std::thread ender([&] {
    std::vector<void*> made;
    for (size_t i = 0; i < kFrames; ++i) made.push_back(Pool::Allocate(kSize));
    for (void* f : made) Pool::Free(f, kSize);
    EXPECT_EQ(Pool::KeptBytes(), kFrames * kSize);
    in_use_kept = mallinfo2().uordblks;
  });
  ender.join();
  const size_t in_use_after = mallinfo2().uordblks;
  if (in_use_kept < kFrames * kSize) {
    GTEST_SKIP() << "this allocator does not report its use through mallinfo2";
  }
  EXPECT_LE(in_use_after + kFrames * kSize, in_use_kept + (size_t{64} << 10))
      << "the ended thread's frames stayed in use: " << in_use_kept << " bytes before its end, "
      << in_use_after << " after";
}

// However many frames end at once (a burst of jobs), a thread keeps only a
// bounded amount of their memory for later frames; the rest goes back.
TEST(JobFrames, WhatIsKeptIsBounded) {
  constexpr size_t kFrames = 20000, kSize = 1024;  // 20 MiB of frames
  std::thread burst([&] {
    std::vector<void*> frames;
    for (size_t i = 0; i < kFrames; ++i) frames.push_back(Pool::Allocate(kSize));
    const size_t peak = mallinfo2().uordblks;
    for (void* f : frames) Pool::Free(f, kSize);
    const size_t after = mallinfo2().uordblks;
    EXPECT_EQ(Pool::KeptBytes(), Pool::kKeptBytes);
    if (peak < kFrames * kSize) return;  // mallinfo2 reports nothing here
    EXPECT_LT(after + kFrames * kSize - Pool::kKeptBytes - (size_t{1} << 20), peak)
        << "in use: " << peak << " bytes with every frame, " << after << " after";
  });
  burst.join();
}

Job Finish(int* ran) {
  ++*ran;
  co_return Error();
}

// A job's frame comes from the library's pool: a job that ended leaves its
// frame for the next job of the same function. The same run checks the
// runner's hand-over (Release, OnDone, Resume).
TEST(JobFrames, AJobsFrameIsKeptForTheNextJob) {
  int ran = 0, done = 0;
  void* first = detail::JobRunner::Release(Finish(&ran));
  detail::JobRunner::OnDone(first, [&](Error e) { done += e.ok(); });
  EXPECT_EQ(ran, 0) << "a job ran before it was resumed";
  detail::JobRunner::Resume(first);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(done, 1);

  void* second = detail::JobRunner::Release(Finish(&ran));
  detail::JobRunner::OnDone(second, [&](Error e) { done += e.ok(); });
  detail::JobRunner::Resume(second);
  EXPECT_EQ(done, 2);
  if (!kRecycleFrames) GTEST_SKIP() << "the library's frames skip the recycling in this build";
  EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace tarnwick::worker
