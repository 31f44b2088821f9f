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
//
// How the library runs a job (its frame, its promise, where its memory comes
// from) is private to the library; worker/detail/job_frame.h holds only what
// the compiler needs of it, which a worker author need not read.
#pragma once

#include <utility>

#include "tarnwick/worker/detail/job_frame.h"

namespace tarnwick::worker {

// Owns the frame of one coroutine until the frame has run to its end or has
// been handed to the library; moving a Job moves the frame. Used by one
// thread at a time.
class [[nodiscard]] Job {
 public:
  using promise_type = detail::JobPromise;

  // An empty Job: awaiting it gives the error "empty job", and a handler
  // that returns one ends as a failed handler with that error.
  Job() = default;
  Job(Job&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Job& operator=(Job&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    if (h_) h_.destroy();
  }

  // False for an empty (moved-from) Job.
  explicit operator bool() const { return static_cast<bool>(h_); }

  // Awaiting a Job runs it to its end and gives its result.
  detail::JobAwaiter operator co_await() && noexcept { return detail::JobAwaiter{h_}; }

 private:
  friend class detail::JobPromise;
  friend class detail::JobRunner;
  explicit Job(detail::JobHandle h) : h_(h) {}
  detail::JobHandle h_;
};

inline Job detail::JobPromise::get_return_object() noexcept {
  return Job(JobHandle::from_promise(*this));
}

}  // namespace tarnwick::worker
