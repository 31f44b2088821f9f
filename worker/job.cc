// Memory for coroutine frames, recycled on the thread that frees it.
//
// A job's frame is made when its message arrives and freed when it ends, on
// the I/O thread, and with many jobs in progress at once they end in another
// order than they began. The C library's per-thread caches hold only a few
// freed blocks of each size; the rest go back to the shared heap under its
// lock, and the next frames come from there. Frames are few sizes (one per
// coroutine function), so a free list per size, per thread, serves them
// without either.
#include <cstddef>
#include <cstdint>
#include <new>

#include "worker/job.h"

namespace tarnwick::worker {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers see every frame as its own allocation: a frame used after
// it was freed is found, not hidden by its reuse.
constexpr bool kRecycle = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif
#else
constexpr bool kRecycle = true;
#endif

constexpr size_t kGrain = 16;
constexpr size_t kLargest = 2048;  // larger frames go to the heap as they are
constexpr size_t kClasses = kLargest / kGrain;
// What a thread keeps at most: enough for the objects of some hundreds of
// jobs in progress, and no more however many jobs ended at once.
constexpr size_t kKeptBytes = size_t{2} << 20;

struct FreeBlock {
  FreeBlock* next;
};

// One thread's free lists. Trivially destructible, so that it is usable for
// as long as the thread runs; Drain gives its blocks back at the thread's end.
struct FreeLists {
  FreeBlock* head[kClasses];
  size_t bytes;  // kept in all lists
  bool closed;   // the thread is ending: blocks go straight back to the heap
};

thread_local FreeLists lists{};

struct Drain {
  ~Drain() {
    lists.closed = true;
    for (size_t c = 0; c < kClasses; ++c) {
      while (FreeBlock* b = lists.head[c]) {
        lists.head[c] = b->next;
        ::operator delete(b);
      }
    }
    lists.bytes = 0;
  }
};
thread_local Drain drain;

size_t ClassOf(size_t n) { return (n + kGrain - 1) / kGrain - 1; }

}  // namespace

void* Job::AllocateFrame(size_t n) {
  if (!kRecycle || n == 0 || n > kLargest) return ::operator new(n);
  const size_t c = ClassOf(n);
  if (FreeBlock* b = lists.head[c]) {
    lists.head[c] = b->next;
    lists.bytes -= (c + 1) * kGrain;
    return b;
  }
  (void)&drain;  // made on the thread's first frame, so that it runs at its end
  return ::operator new((c + 1) * kGrain);
}

void Job::FreeFrame(void* p, size_t n) noexcept {
  if (!kRecycle || n == 0 || n > kLargest) {
    ::operator delete(p);
    return;
  }
  const size_t c = ClassOf(n);
  const size_t size = (c + 1) * kGrain;
  if (lists.closed || lists.bytes + size > kKeptBytes) {
    ::operator delete(p);
    return;
  }
  (void)&drain;  // a thread that only frees gives its kept blocks back too
  auto* b = static_cast<FreeBlock*>(p);
  b->next = lists.head[c];
  lists.head[c] = b;
  lists.bytes += size;
}

}  // namespace tarnwick::worker
