// Job: the coroutine type of the worker library's asynchronous handlers.
//
// A handler written as
//
//   worker::Job Handle(worker::Worker& w, ...) {
//     co_await w.Sleep(std::chrono::seconds(1));
//     worker::TransmitResult r = co_await w.TransmitAsync(...);
//     co_return r.err;
//   }
//
// runs on the bus connection's I/O thread. Where it waits it suspends, and
// the I/O thread goes on serving the bus meanwhile; it is resumed on that
// same thread when what it waits for has come. A Job may also await another
// Job (`Error e = co_await Step(w, ...);`), which runs to its end before the
// awaiting one goes on; an exception thrown in the inner Job comes out of the
// co_await.
//
// A Job starts only when it is awaited or handed to the library, never when
// it is created. Destroying a Job that has not finished destroys its frame
// (and the frames of the Jobs it awaits); the library does that for jobs
// still suspended when the worker shuts down.
//
// Thread-safety: a Job is used by one thread at a time; the library runs and
// resumes its handler jobs only on the I/O thread.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <utility>

#include "base/error.h"

namespace tarnwick::worker {

class [[nodiscard]] Job {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  // Runs once at the end of a released job (see Release). The frame is
  // already gone when it runs.
  using Done = std::function<void(Error result)>;

  struct promise_type {
    // Frames come from memory recycled per thread (see AllocateFrame).
    static void* operator new(std::size_t n) { return AllocateFrame(n); }
    static void operator delete(void* p, std::size_t n) noexcept { FreeFrame(p, n); }

    Error result;
    std::exception_ptr exception;
    std::coroutine_handle<> continuation;  // the Job awaiting this one, if any
    Done done;                             // for a top-level job

    Job get_return_object() noexcept { return Job(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept { return FinalAwaiter{}; }
    void return_value(Error e) noexcept { result = std::move(e); }
    void unhandled_exception() noexcept { exception = std::current_exception(); }
  };

  Job() = default;
  Job(Job&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Job& operator=(Job&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() { Reset(); }

  explicit operator bool() const { return static_cast<bool>(h_); }

  // Awaiting a Job runs it to its end and gives its result.
  auto operator co_await() && noexcept { return Awaiter{h_}; }

  // Hands a top-level job over to its runner: returns its frame, which has
  // not run yet and runs when Resume(frame) is called, on the calling thread,
  // until it first suspends or ends. The frame frees itself when the job
  // ends, after running what OnDone set; its address identifies the job
  // until then (see Destroy).
  void* Release() && { return std::exchange(h_, {}).address(); }
  // Sets what runs, once, when the released job `frame` ends, with its
  // result; an exception that escaped the job arrives as an error.
  static void OnDone(void* frame, Done done) {
    Handle::from_address(frame).promise().done = std::move(done);
  }
  static void Resume(void* frame) { Handle::from_address(frame).resume(); }

  // Destroys a released job that is suspended and will never be resumed
  // (at shutdown); `done` does not run.
  static void Destroy(void* frame) { Handle::from_address(frame).destroy(); }

  // Turns an exception that escaped a handler into an error, so that one
  // faulty handler cannot take the process down.
  static Error ErrorFrom(std::exception_ptr e) noexcept;

  // Memory for a frame of `n` bytes, and its return. Freed frames are kept,
  // by size, for the next frames made on the same thread (at most 2 MiB a
  // thread): jobs that end in another order than they began then cost the
  // heap nothing.
  static void* AllocateFrame(std::size_t n);
  static void FreeFrame(void* p, std::size_t n) noexcept;

 private:
  explicit Job(Handle h) : h_(h) {}
  void Reset() {
    if (h_) h_.destroy();
    h_ = {};
  }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(Handle h) noexcept {
      promise_type& p = h.promise();
      if (p.continuation) return p.continuation;
      // A top-level job: report, and free the frame.
      Done done = std::move(p.done);
      Error result = p.exception ? ErrorFrom(p.exception) : std::move(p.result);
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
    void await_resume() noexcept {}
  };

  struct Awaiter {
    Handle h;
    bool await_ready() noexcept { return !h; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
      h.promise().continuation = parent;
      return h;
    }
    Error await_resume() {
      if (!h) return Error::New("empty job");
      promise_type& p = h.promise();
      if (p.exception) std::rethrow_exception(p.exception);
      return std::move(p.result);
    }
  };

  Handle h_;
};

}  // namespace tarnwick::worker
