// The I/O loop's timers: a min-heap of deadlines on the monotonic clock.
// A waiting job costs one entry here (a deadline and a callback), no thread
// and no file descriptor; the nearest deadline bounds the loop's poll.
//
// Thread-safety: none; the owner (BusConnection) guards it with the bus lock,
// and runs the callbacks it takes out.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tarnwick::worker {

class Timers {
 public:
  using Callback = std::function<void()>;

  // Runs `callback` once, at or after `deadline_usec` (CLOCK_MONOTONIC).
  void Add(uint64_t deadline_usec, Callback callback);

  // The nearest deadline, or UINT64_MAX when there is none.
  uint64_t Next() const { return heap_.empty() ? UINT64_MAX : heap_.front().deadline; }

  // Takes out the callbacks whose deadline is at or before `now_usec`, in
  // deadline order (and the order they were added, for equal deadlines).
  // The caller runs them: a callback may add timers.
  void TakeExpired(uint64_t now_usec, std::vector<Callback>* out);

  // Forgets every timer without running it.
  void Clear() { heap_.clear(); }

  size_t Size() const { return heap_.size(); }

 private:
  struct Entry {
    uint64_t deadline;
    uint64_t seq;
    Callback callback;
  };
  // A "greater" order, so that std::push_heap keeps the nearest on top.
  static bool Later(const Entry& a, const Entry& b) {
    return a.deadline != b.deadline ? a.deadline > b.deadline : a.seq > b.seq;
  }

  // Both guarded by the owner's lock.
  std::vector<Entry> heap_;  // a min-heap by (deadline, seq)
  uint64_t next_seq_ = 0;    // keeps equal deadlines in the order they were added
};

// The monotonic clock in nanoseconds, and in microseconds.
uint64_t MonotonicNs();
inline uint64_t MonotonicUsec() { return MonotonicNs() / 1000u; }

}  // namespace tarnwick::worker
