// Not part of the library's contract: the machinery behind worker::Job.
//
// Installed only because worker/job.h needs it to compile; a worker author
// reads worker/job.h and never names anything here. The library's runner
// uses these members through Job (Job::OnDone, Job::Resume, ...); they may
// change in any release.
//
// How a job runs: a Job owns a coroutine frame that has not started. Awaited
// by another Job, it runs to its end and hands its result back. Handed to the
// library (Release), its frame becomes a top-level job: the runner resumes it
// on the I/O thread, and at its end the frame frees itself and reports its
// result to what OnDone set. Frames take their memory from per-thread free
// lists (AllocateFrame), since jobs in progress end in another order than
// they began.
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

struct JobPromise;
using JobHandle = std::coroutine_handle<JobPromise>;

// What a Job is made of, and what the library does with a job it runs.
// Owns its frame (when it holds one) and destroys it with itself.
class JobFrame {
 public:
  // Runs once at the end of a released job (see Release). The frame is
  // already gone when it runs.
  using Done = std::function<void(Error result)>;

  // Hands a top-level job over to its runner: returns its frame, which has
  // not run yet and runs when Resume(frame) is called, on the calling thread,
  // until it first suspends or ends. The frame frees itself when the job
  // ends, after running what OnDone set; its address identifies the job
  // until then (see Destroy).
  void* Release() && { return std::exchange(h_, {}).address(); }
  // Sets what runs, once, when the released job `frame` ends, with its
  // result; an exception that escaped the job arrives as an error.
  static void OnDone(void* frame, Done done);
  static void Resume(void* frame) { std::coroutine_handle<>::from_address(frame).resume(); }
  // Destroys a released job that is suspended and will never be resumed
  // (at shutdown); `done` does not run.
  static void Destroy(void* frame) { std::coroutine_handle<>::from_address(frame).destroy(); }

  // Turns an exception that escaped a handler into an error, so that one
  // faulty handler cannot take the process down.
  static Error ErrorFrom(std::exception_ptr e) noexcept;

  // Memory for a frame of `n` bytes, and its return. Freed frames are kept,
  // by size, for the next frames made on the same thread (at most 2 MiB a
  // thread): jobs that end in another order than they began then cost the
  // heap nothing. The library's own per-job objects use it too.
  static void* AllocateFrame(std::size_t n);
  static void FreeFrame(void* p, std::size_t n) noexcept;

 protected:
  JobFrame() = default;
  explicit JobFrame(JobHandle h) : h_(h) {}
  JobFrame(JobFrame&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  JobFrame& operator=(JobFrame&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  ~JobFrame() { Reset(); }

  void Reset() {
    if (h_) h_.destroy();
    h_ = {};
  }

  JobHandle h_;
};

// Ends a job's frame: an awaited job goes back to the job awaiting it; a
// top-level one frees its frame and then reports its result.
struct JobFinalAwaiter {
  bool await_ready() noexcept { return false; }
  std::coroutine_handle<> await_suspend(JobHandle h) noexcept;
  void await_resume() noexcept {}
};

struct JobPromise {
  // Frames come from memory recycled per thread (see AllocateFrame).
  static void* operator new(std::size_t n) { return JobFrame::AllocateFrame(n); }
  static void operator delete(void* p, std::size_t n) noexcept { JobFrame::FreeFrame(p, n); }

  Error result;
  std::exception_ptr exception;
  std::coroutine_handle<> continuation;  // the Job awaiting this one, if any
  JobFrame::Done done;                   // for a top-level job

  Job get_return_object() noexcept;  // defined in worker/job.h, where Job is complete
  std::suspend_always initial_suspend() noexcept { return {}; }
  JobFinalAwaiter final_suspend() noexcept { return {}; }
  void return_value(Error e) noexcept { result = std::move(e); }
  void unhandled_exception() noexcept { exception = std::current_exception(); }
};

inline void JobFrame::OnDone(void* frame, Done done) {
  JobHandle::from_address(frame).promise().done = std::move(done);
}

inline std::coroutine_handle<> JobFinalAwaiter::await_suspend(JobHandle h) noexcept {
  JobPromise& p = h.promise();
  if (p.continuation) return p.continuation;
  // A top-level job: report, and free the frame.
  JobFrame::Done done = std::move(p.done);
  Error result = p.exception ? JobFrame::ErrorFrom(p.exception) : std::move(p.result);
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
    h.promise().continuation = parent;
    return h;
  }
  Error await_resume() {
    if (!h) return Error::WithCode(ErrorCode::kInternal, "empty job");
    JobPromise& p = h.promise();
    if (p.exception) std::rethrow_exception(p.exception);
    return std::move(p.result);
  }
};

}  // namespace detail
}  // namespace tarnwick::worker
