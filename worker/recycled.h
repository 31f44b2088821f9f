// Memory recycled per thread (see JobRunner::AllocateFrame) for the library's own
// objects that live as long as a job: the job's call, its Transmit state and
// a copy of its small data. Private to the library.
#pragma once

#include <cstddef>

#include "worker/job_runner.h"

namespace tarnwick::worker {

// A standard allocator over JobRunner::AllocateFrame, for containers.
template <typename T>
struct RecyclingAllocator {
  using value_type = T;
  RecyclingAllocator() = default;
  template <typename U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(detail::JobRunner::AllocateFrame(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { detail::JobRunner::FreeFrame(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }
};

// A base that gives a class recycled memory for `new` and `delete`.
struct Recycled {
  static void* operator new(std::size_t n) { return detail::JobRunner::AllocateFrame(n); }
  static void operator delete(void* p, std::size_t n) noexcept {
    detail::JobRunner::FreeFrame(p, n);
  }
};

}  // namespace tarnwick::worker
