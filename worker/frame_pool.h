// Memory for coroutine frames, recycled on the thread that frees it.
//
// A job's frame is made when its message arrives and freed when it ends, on
// the I/O thread, and with many jobs in progress at once they end in another
// order than they began. The C library's per-thread caches hold only a few
// freed blocks of each size; the rest go back to the shared heap under its
// lock, and the next frames come from there. Frames are few sizes (one per
// coroutine function), so a free list per size, per thread, serves them
// without either.
//
// Private to the library. JobRunner::AllocateFrame and JobRunner::FreeFrame are
// FramePool<kRecycleFrames>; the tests also run FramePool<true> directly, so
// that the recycling itself is checked under the sanitizers too, where the
// library's frames skip it.
//
// Thread-safety: each thread has free lists of its own, touched by that
// thread only; a block may be freed on another thread than the one that
// made it, and is then kept by the freeing thread.
#pragma once

#include <cstddef>
#include <new>

namespace tarnwick::worker {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers see every frame as its own allocation: a frame used after
// it was freed is found, not hidden by its reuse.
inline constexpr bool kRecycleFrames = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kRecycleFrames = false;
#else
inline constexpr bool kRecycleFrames = true;
#endif
#else
inline constexpr bool kRecycleFrames = true;
#endif

// With kRecycle false, every block comes from and goes back to the heap.
// Hidden: the per-thread lists are the library's own, reached without the
// dynamic linker's help from inside the shared library too.
template <bool kRecycle>
class [[gnu::visibility("hidden")]] FramePool {
 public:
  static constexpr size_t kGrain = 16;
  static constexpr size_t kLargest = 2048;  // larger blocks go to the heap as they are
  // What a thread keeps at most: enough for the objects of some hundreds of
  // jobs in progress, and no more however many jobs ended at once.
  static constexpr size_t kKeptBytes = size_t{2} << 20;

  static void* Allocate(size_t n) {
    if (!kRecycle || n == 0 || n > kLargest) return ::operator new(n);
    const size_t c = ClassOf(n);
    if (FreeBlock* b = lists_.head[c]) {
      lists_.head[c] = b->next;
      lists_.bytes -= (c + 1) * kGrain;
      return b;
    }
    (void)&drain_;  // made on the thread's first block, so that it runs at its end
    return ::operator new((c + 1) * kGrain);
  }

  static void Free(void* p, size_t n) noexcept {
    if (!kRecycle || n == 0 || n > kLargest) {
      ::operator delete(p);
      return;
    }
    const size_t c = ClassOf(n);
    const size_t size = (c + 1) * kGrain;
    if (lists_.closed || lists_.bytes + size > kKeptBytes) {
      ::operator delete(p);
      return;
    }
    (void)&drain_;  // a thread that only frees gives its kept blocks back too
    auto* b = static_cast<FreeBlock*>(p);
    b->next = lists_.head[c];
    lists_.head[c] = b;
    lists_.bytes += size;
  }

  // What the calling thread keeps now, in bytes; for tests.
  static size_t KeptBytes() { return lists_.bytes; }

  // Gives what the calling thread keeps back to the heap: after a burst its
  // blocks lie scattered over pages the heap could otherwise return.
  static void Release() noexcept {
    for (size_t c = 0; c < kClasses; ++c) {
      while (FreeBlock* b = lists_.head[c]) {
        lists_.head[c] = b->next;
        ::operator delete(b);
      }
    }
    lists_.bytes = 0;
  }

 private:
  static constexpr size_t kClasses = kLargest / kGrain;

  struct FreeBlock {
    FreeBlock* next;
  };

  // One thread's free lists. Trivially destructible, so that it is usable
  // for as long as the thread runs; Drain gives its blocks back at the
  // thread's end.
  struct FreeLists {
    FreeBlock* head[kClasses];
    size_t bytes;  // kept in all lists
    bool closed;   // the thread is ending: blocks go straight back to the heap
  };

  struct Drain {
    ~Drain() {
      lists_.closed = true;
      Release();
    }
  };

  static size_t ClassOf(size_t n) { return (n + kGrain - 1) / kGrain - 1; }

  static inline thread_local FreeLists lists_{};
  static inline thread_local Drain drain_;
};

}  // namespace tarnwick::worker
