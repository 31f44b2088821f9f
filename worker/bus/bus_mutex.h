// The bus lock: the one lock under which every sd-bus call is made.
#pragma once

#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>

#include "internal/thread_annotations.h"

namespace tarnwick::worker {

// A token of the calling thread: the address of a thread-local object, the
// same on every call from one thread and distinct among the threads alive.
// Cheaper to get than a thread id, which is a call into the C library.
inline const void* ThisThreadToken() {
  static thread_local const char token = 0;
  return &token;
}

// The bus lock: a mutex that the thread holding it may take again. The I/O
// thread holds it for whole batches of work and every message operation
// takes it once more, so taking it again must cost next to nothing: the
// holder is recognised by one comparison, without a call into the C library.
// The connection makes it shared, so that a message shared past the
// connection keeps the lock it is dropped under (Message::Share).
class CAPABILITY("bus lock") BusMutex : public std::enable_shared_from_this<BusMutex> {
 public:
  void lock() ACQUIRE() {
    // Only the thread that stored its token can find it in owner_.
    const void* me = ThisThreadToken();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    if (!mu_.try_lock()) {
      waiting_.fetch_add(1, std::memory_order_relaxed);
      mu_.lock();
      waiting_.fetch_sub(1, std::memory_order_relaxed);
    }
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }
  // Tells the analysis that the caller holds the lock, where it cannot see
  // it taken: in callbacks that sd-bus or the loop runs under it. Checked in
  // debug builds only, so it costs nothing on the paths it marks.
  void AssertHeld() const ASSERT_CAPABILITY(this) {
    assert(owner_.load(std::memory_order_relaxed) == ThisThreadToken());
  }
  // Whether another thread waits for the lock now.
  bool Contended() const { return waiting_.load(std::memory_order_relaxed) > 0; }
  void unlock() RELEASE() {
    if (--depth_ > 0) return;
    owner_.store(nullptr, std::memory_order_relaxed);
    mu_.unlock();
  }

 private:
  std::mutex mu_;
  std::atomic<const void*> owner_{nullptr};  // the holder's token, null when free
  std::atomic<int> waiting_{0};              // threads blocked in lock()
  int depth_ = 0;                            // how often the holder took it; the holder's only
};

// Holds the bus lock for its scope; may let it go and take it again.
class SCOPED_CAPABILITY BusLock {
 public:
  explicit BusLock(BusMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~BusLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  BusLock(const BusLock&) = delete;
  BusLock& operator=(const BusLock&) = delete;

  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  BusMutex& mu_;
  bool held_ = true;
};

}  // namespace tarnwick::worker
