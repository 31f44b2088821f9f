// Not part of the library's contract: the coroutine machinery behind
// worker::Job.
//
// Installed only because worker/job.h needs it to compile; a worker author
// reads worker/job.h and never names anything here. What runs a job, resumes
// it, destroys it and hands out its frame's memory is private to the
// library: only the library's runner (JobRunner, defined beside the
// library's sources) reaches it, as a friend. It may change in any release.
//
// How a job runs: a Job owns a coroutine frame that has not started. Awaited
// by another Job, it runs to its end and hands its result back. Handed to the
// library's runner, its frame becomes a top-level job: the runner resumes it
// on the I/O thread, and at its end the frame frees itself and reports its
// result to the runner. Frames take their memory from per-thread free lists
// of the library's, since jobs in progress end in another order than they
// began.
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

namespace tarnwick::worker {

class Job;

namespace detail {

class JobPromise;
class JobRunner;  // the library's runner of jobs; private to the library
using JobHandle = std::coroutine_handle<JobPromise>;

// Ends a job's frame: an awaited job goes back to the job awaiting it; a
// top-level one frees its frame and then reports its result.
struct JobFinalAwaiter {
  bool await_ready() noexcept { return false; }
  std::coroutine_handle<> await_suspend(JobHandle h) noexcept;
  void await_resume() noexcept {}
};

// The promise of a Job's coroutine: what the compiler needs of it, and
// nothing a program may call.
class JobPromise {
 public:
  // Frames come from memory the library recycles per thread.
  static void* operator new(std::size_t n) { return AllocateFrame(n); }
  static void operator delete(void* p, std::size_t n) noexcept { FreeFrame(p, n); }

  Job get_return_object() noexcept;  // defined in worker/job.h, where Job is complete
  std::suspend_always initial_suspend() noexcept { return {}; }
  JobFinalAwaiter final_suspend() noexcept { return {}; }
  void return_value(Error e) noexcept { result_ = std::move(e); }
  void unhandled_exception() noexcept { exception_ = std::current_exception(); }

 private:
  friend struct JobFinalAwaiter;
  friend struct JobAwaiter;
  friend class JobRunner;

  static void* AllocateFrame(std::size_t n);
  static void FreeFrame(void* p, std::size_t n) noexcept;
  // An exception that escaped a job, as the error it ends with.
  static Error ErrorFrom(std::exception_ptr e) noexcept;

  Error result_;
  std::exception_ptr exception_;
  std::coroutine_handle<> continuation_;    // the Job awaiting this one, if any
  std::function<void(Error result)> done_;  // for a top-level job: its end
};

inline std::coroutine_handle<> JobFinalAwaiter::await_suspend(JobHandle h) noexcept {
  JobPromise& p = h.promise();
  if (p.continuation_) return p.continuation_;
  // A top-level job: report, and free the frame.
  std::function<void(Error result)> done = std::move(p.done_);
  Error result = p.exception_ ? JobPromise::ErrorFrom(p.exception_) : std::move(p.result_);
  h.destroy();
  if (done) {
    try {
      done(std::move(result));
    } catch (...) {
      // Nothing above this frame could take it; the job is over anyway.
    }
  }
  return std::noop_coroutine();
}

// Awaiting a Job: runs it, from the awaiting job's thread, to its end, and
// gives its result; an exception thrown in it comes out of the co_await.
struct JobAwaiter {
  JobHandle h;
  bool await_ready() noexcept { return !h; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
    h.promise().continuation_ = parent;
    return h;
  }
  Error await_resume() {
    if (!h) return Error::WithCode(ErrorCode::kInternal, "empty job");
    JobPromise& p = h.promise();
    if (p.exception_) std::rethrow_exception(p.exception_);
    return std::move(p.result_);
  }
};

}  // namespace detail
}  // namespace tarnwick::worker
