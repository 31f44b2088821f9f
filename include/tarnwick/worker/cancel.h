// Cancellation by id: a Cancel names a running job by its message id, and
// the job learns of it through its CancelToken. The jobs are kept by id in a
// CancelRegistry, in one of two ways that share one implementation:
//
// - The worker's own registry, opt-in and explicit: Worker::EnableCancel,
//   called before Connect, gives every Dispatch job a token, and the
//   library's cancel handler CancelRunningJob (or any cancel handler that
//   calls it or returns Worker::CancelJob) fires the token of the job a
//   Cancel names. Such a cancel also ends the job's waits at once:
//
//     worker::Job Wait(worker::Worker& w, ...) {
//       if (co_await w.Sleep(std::chrono::seconds(60)) == worker::SleepEnd::kCancelled) {
//         co_return Error();  // ends now; END follows
//       }
//       ...
//     }
//
//   A coroutine's `co_await w.Sleep(d)` ends early with SleepEnd::kCancelled,
//   and `co_await w.TransmitAsync(...)` with an error of the code
//   ErrorCode::kCancelled, the call given up:
//
//     const worker::TransmitResult r = co_await w.TransmitAsync(...);
//     if (r.err.Code() == ErrorCode::kCancelled) co_return Error();  // not a failure here
//
//   A blocking handler takes its token, w.JobCancelToken(),
//   and tests it or waits on it with a time limit. Handing NewWorker a
//   cancel handler turns nothing on by itself, whatever the handler is.
//
// - A program's own CancelRegistry, for jobs that choose where a cancel
//   takes effect: a job registers under its id while it runs
//   (CancelRegistry::Register) and tests its registration where it may stop;
//   the program's cancel handler returns registry.Cancel(cancelID). Nothing
//   of the job is cut short: its pauses and calls run their course. The echo
//   worker keeps its running echoes so, and stops a cancelled one after the
//   pause in progress, before its next send.
//
// Which job a cancel reaches when an id runs twice: the newest running job
// under the id. When that one ends, the id reaches the newest earlier job
// under it that is still running, and so on; once none runs, a cancel of the
// id fails ("message with given id: <id> does not exist and cannot be
// canceled").
//
// Thread-safety: a token may be copied, tested and waited on from any
// thread; copies share one state, which lives as long as the last copy. A
// CancelRegistry may be used from any thread at once (it has its own lock);
// a CancelRegistration is used by one thread at a time, usually its job's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "tarnwick/base/error.h"

namespace tarnwick::worker {

struct CancelState;  // private to the library
class CancelMap;     // private to the library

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
  friend class CancelRegistry;
  friend class CancelRegistration;
  explicit CancelToken(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<CancelState> state_;
};

// One job's place in a CancelRegistry, from Register to its end. Owned by
// the job; the registry, and the id text it was registered under, must
// outlive it.
class [[nodiscard]] CancelRegistration {
 public:
  // A registration of no job: never cancelled.
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Unregister(); }

  // Whether a cancel reached this job; once true it stays true, also after
  // Unregister.
  bool Cancelled() const { return token_.Cancelled(); }
  // The job's token, for a thread of its own.
  const CancelToken& Token() const { return token_; }

  // Takes the job out of the registry: a cancel of its id reaches the
  // newest earlier job still running under it, or fails. Done at the latest
  // when the registration goes; harmless a second time.
  void Unregister();

 private:
  friend class CancelRegistry;
  CancelRegistration(CancelMap* map, CancelToken token) : map_(map), token_(std::move(token)) {}
  CancelMap* map_ = nullptr;  // null once unregistered
  CancelToken token_;
};

// Running jobs by message id, each with its token (see above). Keeps no
// copy of an id: an entry is kept under the newest job's own text. Made
// empty; every registration must have ended before it goes.
class CancelRegistry {
 public:
  CancelRegistry();
  ~CancelRegistry();
  CancelRegistry(const CancelRegistry&) = delete;
  CancelRegistry& operator=(const CancelRegistry&) = delete;

  // Registers a job under `id`: from now on the one a cancel of `id`
  // reaches. The text of `id` is not copied: it stays in place, unchanged,
  // until the registration ends (a handler's own id argument, which lives as
  // long as its job, does).
  CancelRegistration Register(std::string_view id);

  // Fires the token of the newest job running under `id`; firing it again
  // is harmless. Fails when no job runs under it, with "message with given
  // id: <id> does not exist and cannot be canceled" (a long id shortened,
  // as a log line carries it).
  Error Cancel(std::string_view id);

  // Calls f(id, token) once for each id that a job runs under, with the
  // newest such job's token, in no fixed order and under the registry's
  // lock: f must not register, unregister or cancel.
  void Visit(const std::function<void(std::string_view id, const CancelToken& token)>& f) const;

 private:
  friend class Worker;  // the job listing asks which of its jobs a cancel reached
  std::unique_ptr<CancelMap> map_;
};

}  // namespace tarnwick::worker
