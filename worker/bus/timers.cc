/*
 * Stores callbacks in a heap by deadline and moves the due ones into the caller's vector, running
 * none itself.
 */
#include "worker/bus/timers.h"

#include <time.h>

#include <algorithm>

namespace tarnwick::worker {

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying, so a 32-bit time_t cannot overflow.
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

void Timers::Add(uint64_t deadline_usec, Callback callback) {
  heap_.push_back(Entry{deadline_usec, next_seq_++, std::move(callback)});
  std::push_heap(heap_.begin(), heap_.end(), Later);
}

void Timers::TakeExpired(uint64_t now_usec, std::vector<Callback>* out) {
  while (!heap_.empty() && heap_.front().deadline <= now_usec) {
    // Moves the nearest entry to the back, where it can be removed with the heap intact.
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    out->push_back(std::move(heap_.back().callback));
    heap_.pop_back();
  }
  // A burst of expiries must not keep a large buffer for good.
  if (heap_.empty() && heap_.capacity() > 1024) heap_.shrink_to_fit();
}

}  // namespace tarnwick::worker
