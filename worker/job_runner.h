// JobRunner: what the library does with a Job's frame, private to the
// library. A program sees only Job (tarnwick/worker/job.h); the runner is
// the one friend that hands a job over, resumes it, learns of its end,
// destroys it, and hands out frame memory for the library's own per-job
// objects.
//
// Thread-safety: a frame is used by one thread at a time; the library runs,
// resumes and destroys top-level frames only on the I/O thread.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <utility>

#include "tarnwick/base/error.h"
#include "tarnwick/worker/job.h"

namespace tarnwick::worker::detail {

class JobRunner {
 public:
  // Runs once at the end of a released job (see Release), with its result;
  // an exception that escaped the job arrives as an error. The frame is
  // already gone when it runs.
  using Done = std::function<void(Error result)>;

  // Hands a top-level job over: returns its frame, which has not run yet and
  // runs when Resume(frame) is called, on the calling thread, until it first
  // suspends or ends. The frame frees itself when the job ends, after
  // running what OnDone set; its address identifies the job until then (see
  // Destroy).
  static void* Release(Job&& job) { return std::exchange(job.h_, {}).address(); }
  // Sets what runs, once, when the released job `frame` ends.
  static void OnDone(void* frame, Done done) {
    JobHandle::from_address(frame).promise().done_ = std::move(done);
  }
  static void Resume(void* frame) { std::coroutine_handle<>::from_address(frame).resume(); }
  // Destroys a released job that is suspended and will never be resumed
  // (at shutdown); what OnDone set does not run.
  static void Destroy(void* frame) { std::coroutine_handle<>::from_address(frame).destroy(); }

  // Turns an exception that escaped a handler into an error, so that one
  // faulty handler cannot take the process down.
  static Error ErrorFrom(std::exception_ptr e) noexcept { return JobPromise::ErrorFrom(e); }

  // Memory for a frame of `n` bytes, and its return. Freed frames are kept,
  // by size, for the next frames made on the same thread (at most 2 MiB a
  // thread): jobs that end in another order than they began then cost the
  // heap nothing. The library's own per-job objects use it too.
  static void* AllocateFrame(std::size_t n) { return JobPromise::AllocateFrame(n); }
  static void FreeFrame(void* p, std::size_t n) noexcept { JobPromise::FreeFrame(p, n); }
};

}  // namespace tarnwick::worker::detail
