// CancelToken: how a handler learns that its job was cancelled.
//
// Cancellation by id is opt-in: a worker built with the library's cancel
// handler CancelRunningJob (or one that called Worker::EnableCancel and
// cancels with Worker::CancelJob) gives every Dispatch job a token, and a
// Cancel naming the job's id fires it. The handler then learns of it at
// once wherever it waits:
//
//   worker::Job Wait(worker::Worker& w, ...) {
//     if (co_await w.Sleep(std::chrono::seconds(60)) == worker::SleepEnd::kCancelled) {
//       co_return Error();  // ends now; END follows
//     }
//     ...
//   }
//
// A coroutine's `co_await w.Sleep(d)` ends early with SleepEnd::kCancelled,
// and `co_await w.TransmitAsync(...)` with an error of the code
// ErrorCode::kCancelled, the call given up:
//
//   const worker::TransmitResult r = co_await w.TransmitAsync(...);
//   if (r.err.Code() == ErrorCode::kCancelled) co_return Error();  // not a failure here
//
// A blocking handler takes its token, w.JobCancelToken(), and tests it or
// waits on it with a time limit.
//
// Which job a cancel reaches when an id runs twice: the newest running job
// under the id. When that one ends, the id reaches the newest earlier job
// under it that is still running, and so on; once none runs, a cancel of the
// id fails ("message with given id: <id> does not exist and cannot be
// canceled").
//
// Thread-safety: a token may be copied, tested and waited on from any
// thread; copies share one state, which lives as long as the last copy.
#pragma once

#include <chrono>
#include <memory>

namespace tarnwick::worker {

struct CancelState;  // private to the library

// The text of the error a waiting TransmitAsync returns when its job is
// cancelled. It reads in logs; the code (ErrorCode::kCancelled) is what
// tells a cancel from other failures.
inline constexpr char kCancelledText[] = "the job was cancelled";

class CancelToken {
 public:
  // A token that is never cancelled: what a job gets when cancellation by
  // id is not enabled, and what JobCancelToken gives outside a job.
  CancelToken() = default;

  // Whether a cancel reached the job; once true it stays true.
  bool Cancelled() const;

  // Blocks the calling thread until the job is cancelled or `timeout` has
  // passed; true when it was cancelled. For blocking handlers and threads
  // of their own; an asynchronous handler never blocks: it co_awaits Sleep.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  friend class Worker;
  explicit CancelToken(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<CancelState> state_;
};

}  // namespace tarnwick::worker
