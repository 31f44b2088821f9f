// The worker library: a Worker serves one directive on the bus.
//
// A program builds one Worker with NewWorker and hands control to Connect,
// which opens the bus connection, serves the worker object (the Dispatch and
// Cancel methods, the Features and RemoteContent properties, introspection),
// takes the worker's bus name, announces STARTED, passes the dispatcher's
// events to the program and blocks until a notification arrives on its quit
// queue, then announces STOPPED.
//
// Every accepted Dispatch or Cancel is answered at once and runs the
// program's handler, framed by BEGIN and END events: BEGIN before the reply,
// END after the handler has finished, whatever it returned. Handlers talk
// back through Transmit, SetFeature and EmitEvent.
//
// Two forms of handler, one contract:
//
// - Asynchronous (AsyncRxFunc, AsyncCancelRxFunc): a coroutine returning a
//   Job (worker/job.h). It runs on the bus connection's I/O thread, started
//   right after the call's reply was sent, and must never block that thread:
//   no sleeping, no blocking call (Transmit, any blocking library), no
//   waiting on a lock that another thread may hold for long, no long
//   computation. It waits by suspending: `co_await w.Sleep(d)` for a pause
//   (a timer of the I/O loop: no thread, no file descriptor),
//   `co_await w.TransmitAsync(...)` for the dispatcher's answer (no time
//   limit). EmitEvent, SetFeature and GetFeature are called directly. It is
//   always resumed on the I/O thread, exactly once per suspension; when the
//   connection is lost a waiting TransmitAsync returns its error, and jobs
//   still suspended when the worker is destroyed are destroyed, not resumed.
//   A waiting job costs its coroutine frame: a few hundred bytes.
// - Blocking (RxFunc, CancelRxFunc): a plain function, run on a task thread
//   of its own, for handlers that must block. It may call Transmit (which
//   blocks only its own thread) but not Sleep or TransmitAsync.
//
// Where a handler's error goes: the dispatcher already had its reply, so it
// goes to the log, at error level, after the prefix of its kind: "cannot
// call rx: " for a message handler, "callback function cancelRx() was
// terminated: " for a cancel handler, then the error's text. END follows
// all the same. Either form that throws is logged the same way, with
// "handler failed: " and the exception's text as the error; an asynchronous
// handler that returns an empty Job, with "empty job".
//
// Cancellation by id, opt-in (worker/cancel.h): once EnableCancel was
// called, the library's cancel handler CancelRunningJob makes a Cancel reach
// the newest running Dispatch job under its cancel id; that job's Sleep or
// TransmitAsync ends at once, and a blocking handler sees its JobCancelToken
// fire. Otherwise a Cancel runs the program's cancel handler and touches no
// job of the library's (none given: refused); a program may keep its jobs
// in a CancelRegistry of its own.
//
// Admission: at most SetMaxJobs() handlers run at once, holding at most
// SetMaxJobMemory() bytes; a Dispatch above either is refused before BEGIN
// with org.freedesktop.DBus.Error.LimitsExceeded and accepted again once
// jobs have ended. What running jobs hold never refuses a Cancel (it is how
// jobs are made to end): a Cancel is refused the same way only when 1,024
// Cancels are in progress, or when what the Cancels in progress hold and
// the output the bus has not read would pass SetMaxJobMemory(). The first
// refusal at a bound is logged at error level, and again at most once a
// minute while refusals go on.
//
// Stop: on the first notification on Connect's quit queue the worker stops
// accepting (a Dispatch is refused before BEGIN with kStoppingErrorName),
// tells a supervising service manager (STOPPING=1 and a status line), and
// lets the jobs running then finish, with their END, for at most
// SetStopDeadline(); Cancel is still served meanwhile. Then it sends
// STOPPED, its last Event, and Connect returns. A second notification, or
// the deadline, ends the wait at once: jobs still running get no END, are
// never resumed, and one line at error level names them. Events, feature changes
// and Transmit calls after STOPPED fail with "the worker has stopped".
//
// The codes of the library's errors (tarnwick/base/error.h): a cancelled
// TransmitAsync gives kCancelled; a call after STOPPED kStopping; a message
// over the size limit, or a thread that cannot be had, kLimitsExceeded; a
// bad directive kInvalidArgument, and so does a reply of the dispatcher
// that is not what Transmit answers with; the worker's name owned by
// another kAlreadyExists; CancelJob for an id with no running job
// kNotFound; an error reply kRemoteError, its name in BusName() (a call
// waiting when the connection closes gets sd-bus's NoReply); a failed
// sd-bus call kBusFailure with its errno, as does Connect when the
// connection is lost. Wrappers keep their cause's code.
//
// Thread-safety: after NewWorker, the settings (SetMaxJobs and the others
// beside it) may be set from any thread until Connect begins, and are fixed
// from then on; Connect is called once, from one thread; EmitEvent,
// SetFeature, GetFeature and Transmit may be called from any thread at
// once, while connected (Transmit not from the I/O thread); Sleep and
// TransmitAsync only from asynchronous handlers. The status
// getters (RunningHandlers, ServedMessages, CallsInFlight, ...) may be called
// from any thread at any time while the Worker exists: before Connect,
// during it and after it returned. Dispatcher events
// reach the event handler on a listener thread of its own. Destroying a
// Worker closes its connection, destroys suspended jobs and waits for
// running blocking handlers.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/base/error.h"
#include "tarnwick/base/types.h"
#include "tarnwick/ipc/interfaces.h"
#include "tarnwick/worker/cancel.h"
#include "tarnwick/worker/job.h"
#include "tarnwick/worker/signal_queue.h"

namespace tarnwick::log {
class JobContext;  // private to the library
}  // namespace tarnwick::log

namespace tarnwick::worker {

class Worker;
struct JobActivity;  // private to the library

// Handles a dispatched message; runs on a task of its own.
using RxFunc = std::function<Error(Worker& worker, const std::string& addr, const std::string& id,
                                   const std::string& responseTo, const StringMap& metadata,
                                   const Bytes& data)>;
// Handles a cancel request; runs on a task of its own.
using CancelRxFunc = std::function<Error(Worker& worker, const std::string& directive,
                                         const std::string& id, const std::string& cancelID)>;
// Handles a dispatcher event; runs on the dispatcher listener's task, one
// event at a time.
using EventHandlerFunc = std::function<void(ipc::DispatcherEvent code)>;

// The data of a dispatched message, for asynchronous handlers: large data is
// held by reference to the received message, not copied. Cheap to copy;
// copies share the data.
class Payload {
 public:
  Payload() = default;
  explicit Payload(Bytes bytes);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  // The bytes as a range: `for (uint8_t b : data)`, `Bytes(data.begin(), data.end())`.
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  // The same bytes as characters, for printing (FormatBytes).
  std::string_view chars() const { return {reinterpret_cast<const char*>(data_), size_}; }
  operator std::span<const uint8_t>() const { return span(); }
  Bytes ToBytes() const { return Bytes(data_, data_ + size_); }

 private:
  friend class Worker;
  Payload(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Handles a dispatched message as a coroutine on the I/O thread. The
// arguments are the worker's own copy of the call, kept until the job's
// frame is gone (at its end, or when the worker destroys it): a handler may
// take them by const reference or by value, and read them after any
// co_await either way.
using AsyncRxFunc = std::function<Job(Worker& worker, const std::string& addr,
                                      const std::string& id, const std::string& responseTo,
                                      const StringMap& metadata, const Payload& data)>;
// Handles a cancel request as a coroutine on the I/O thread; its arguments
// live as long as the job, as AsyncRxFunc's do.
using AsyncCancelRxFunc = std::function<Job(Worker& worker, const std::string& directive,
                                            const std::string& id, const std::string& cancelID)>;

// The dispatcher's answer to Transmit. On failure the code is -1 and the
// metadata and data carry no meaning. Like Error, not to be dropped unread.
struct [[nodiscard]] TransmitResult {
  int64_t code = -1;
  StringMap metadata;
  Bytes data;
  Error err;
};

// How a pause of `co_await worker.Sleep(d)` ended: it ran its length, or
// a cancel of the job (see worker/cancel.h) cut it short.
enum class SleepEnd { kElapsed, kCancelled };

// What `co_await worker.Sleep(d)` waits on; see Worker::Sleep. Made to be
// awaited: `w.Sleep(d);` alone does not wait, and draws a warning.
class [[nodiscard]] SleepAwaiter {
 public:
  bool await_ready() const noexcept;
  bool await_suspend(std::coroutine_handle<> h);
  SleepEnd await_resume() const noexcept;

 private:
  friend class Worker;
  SleepAwaiter(Worker* w, std::chrono::nanoseconds d);
  Worker* worker_;
  std::chrono::nanoseconds d_;
  CancelState* job_;                // the awaiting job's cancel, when it has one
  const log::JobContext* log_job_;  // the awaiting job's log context, when it has one
  JobActivity* activity_;           // what the awaiting job does, for the job listing
};

// What `co_await worker.TransmitAsync(...)` waits on; see
// Worker::TransmitAsync. Made to be awaited: the call alone sends nothing,
// and draws a warning.
class [[nodiscard]] TransmitAwaiter {
 public:
  TransmitAwaiter(TransmitAwaiter&&) noexcept;
  ~TransmitAwaiter();
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h);
  TransmitResult await_resume();

 private:
  friend class Worker;
  struct State;  // the call in progress, defined beside the implementation
  explicit TransmitAwaiter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The error name of a Dispatch refused because the worker is stopping
// (ipc::kStoppingErrorName, where the bus's error names live).
inline constexpr const char* kStoppingErrorName = ipc::kStoppingErrorName.data();

class Worker {
 public:
  // How long a stop waits for running jobs, unless set otherwise.
  static constexpr std::chrono::milliseconds kDefaultStopDeadline{30'000};
  // How many handlers may run at once, unless set otherwise: room for a
  // hundred thousand sleeping echo jobs (about 110 MiB) and no more.
  static constexpr size_t kDefaultMaxJobs = 100'000;
  // How much memory the messages in progress may hold, unless set
  // otherwise: well under what a worker's service unit allows it (768 MiB
  // before it is slowed, 1 GiB before it is killed).
  static constexpr size_t kDefaultMaxJobMemory = size_t{256} << 20;

  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Connects, serves, and blocks until one notification arrives on `quit`.
  // Returns success after a clean stop (STOPPED sent), or the first error.
  // Runs once: a later call fails at once with "Connect may be called only
  // once", while the first serves or after it returned.
  Error Connect(SignalQueue& quit);

  // For a process about to end after Connect returned: ends the bus
  // connection so that everything sent so far (STOPPED above all) reaches
  // the bus, waiting at most `deadline`, and stops the connection's thread
  // and the dispatcher listener (after the event it is handling). The worker
  // serves no more after it; handlers still running keep running.
  //
  // When it is needed: when the program ends (returns from main, exits,
  // destroys the Worker) right after Connect returned, as most do.
  // Destroying the Worker or ending the process closes the connection at
  // once; a bus that still had something to deliver to the worker may then
  // drop the tail of what the worker sent, so peers can miss STOPPED.
  // Nothing else depends on it: the process ends cleanly without it.
  Error Disconnect(std::chrono::milliseconds deadline = std::chrono::seconds(5));

  // Sends one Event signal from the worker's object path.
  Error EmitEvent(ipc::WorkerEventName name, const std::string& messageID,
                  const std::string& responseTo, const StringMap& data);

  // Sets a feature (readable at once by peers) and announces the whole
  // feature map with PropertiesChanged; returns the send's error.
  Error SetFeature(const std::string& name, const std::string& value);

  // The feature's current value, or empty when there is none.
  std::string GetFeature(const std::string& name);

  // Hands a message to the dispatcher and waits, without a time limit, for
  // its answer.
  TransmitResult Transmit(const std::string& addr, const std::string& id,
                          const std::string& responseTo, const StringMap& metadata,
                          const Bytes& data);

  // For asynchronous handlers: suspends the calling coroutine for `d` (no
  // pause when `d` is zero or negative) and resumes it on the I/O thread.
  // Gives SleepEnd::kCancelled when the job has been cancelled: a cancel
  // ends the pause at once (cancellation by id, see worker/cancel.h).
  SleepAwaiter Sleep(std::chrono::nanoseconds d) { return SleepAwaiter(this, d); }

  // For asynchronous handlers: Transmit without blocking. The same call, the
  // same result and error texts; resumed on the I/O thread when the reply,
  // or the connection's end, comes. `id`, usually made for this call, is
  // taken (it may be moved in); `addr`, `responseTo`, `metadata` and `data`
  // are used where they are, not copied, and must stay valid until the
  // co_await is over: as they do when the awaiter is awaited in the same
  // expression, `co_await w.TransmitAsync(...)`, temporaries included, and
  // as the handler's own arguments do. A cancel of the job ends the wait at
  // once: the call is given up (its answer, if one comes, is dropped) and
  // the result is an error of the code ErrorCode::kCancelled; a job
  // cancelled already sends nothing.
  TransmitAwaiter TransmitAsync(const std::string& addr, std::string id,
                                const std::string& responseTo, const StringMap& metadata,
                                std::span<const uint8_t> data);

  // The settings below are set before Connect, from any thread. Once Connect
  // has begun they are fixed: a setter then changes nothing and fails with
  // "<setter>: the settings cannot change once Connect has begun".

  // The largest message the worker sends. By default what a stock bus of the
  // kind it connects to accepts: 32 MiB on the system bus, 128 MiB on a
  // session bus. Set for a bus configured otherwise. A message
  // over it fails locally ("message too large for the bus", kLimitsExceeded)
  // instead of getting the worker thrown off the bus.
  Error SetMaxMessageSize(size_t bytes);

  // How long a stop lets running jobs finish before it cuts them short (see
  // the stop above); zero stops at once.
  Error SetStopDeadline(std::chrono::milliseconds deadline);

  // The most handlers (of either form, Dispatch and Cancel) running at once
  // before a Dispatch is refused; at least 1.
  Error SetMaxJobs(size_t jobs);

  // The most memory that the messages in progress may hold before a
  // Dispatch is refused (before BEGIN, with
  // org.freedesktop.DBus.Error.LimitsExceeded, like SetMaxJobs): counted as
  // the worker holds them, each message's data, metadata, address and ids
  // with every copy the library keeps of them, and what waits unsent on
  // the bus connection (a bus that reads slowly makes output pile up). A message
  // that would take the sum over the bound is refused; at least 1 byte.
  Error SetMaxJobMemory(size_t bytes);
  // What the messages in progress hold now, counted as above.
  size_t JobMemory() const;

  // Cancellation by id (worker/cancel.h). EnableCancel, a setting like
  // those above, gives every Dispatch job a cancel token; nothing else turns
  // it on, not even the cancel handler CancelRunningJob. CancelJob fires the token of
  // the newest running job under `id`, from any thread while connected, or
  // fails with "message with given id: <id> does not exist and cannot be
  // canceled", ErrorCode::kNotFound. JobCancelToken is the calling
  // handler's token: from a handler of either form, on its own thread (not
  // from threads it starts; hand those a copy), otherwise a token never
  // cancelled.
  Error EnableCancel();
  // For a program that keeps its jobs in a CancelRegistry of its own
  // instead (worker/cancel.h): operators cancel a job by id through it
  // (tarnwickctl cancel), and the job listing shows which of its jobs a
  // cancel reached. A setting like those above; the registry must outlive
  // the worker. The worker's own registry, when enabled, is used instead.
  Error CancelThrough(CancelRegistry& registry);
  Error CancelJob(const std::string& id);
  CancelToken JobCancelToken() const;

  // The trace context of the Dispatch whose handler calls this: its
  // metadata's "traceparent" entry when that is valid W3C Trace Context
  // (version 00, `00-<32 hex trace id>-<16 hex parent id>-<2 hex flags>`,
  // lowercase, neither id all zeros; of a later version, its first 55
  // characters), else empty. The same text is the TRACEPARENT field of the
  // job's lines in the journal, and its trace id their TRACE_ID. Valid while
  // the handler runs; from a handler of either form on its own thread, as
  // JobCancelToken. A worker that calls on keeps the trace going by passing
  // it on in its Transmit metadata (the echo worker passes its whole
  // metadata on, this entry with it):
  //
  //   StringMap out = ...;
  //   if (auto tp = w.JobTraceParent(); !tp.empty()) out["traceparent"] = tp;
  //   co_await w.TransmitAsync(addr, std::move(newID), id, out, data);
  std::string_view JobTraceParent() const;

  // Handlers running now (either form), and messages (Dispatch and Cancel)
  // accepted since Connect; for status reports. These getters may be called
  // from any thread at any time (zero before Connect).
  size_t RunningHandlers() const;
  uint64_t ServedMessages() const;
  // Calls to the dispatcher in progress, and waiting for a place on the bus.
  size_t CallsInFlight() const;
  size_t CallsQueued() const;
  // Calls in progress that wait for a dispatcher that has left its name.
  size_t CallsOnFormerDispatchers() const;

  const std::string& Directive() const;
  const std::string& ObjectPath() const;
  const std::string& BusName() const;

 private:
  friend Result<std::unique_ptr<Worker>> NewWorker(std::string, bool, StringMap, CancelRxFunc,
                                                   RxFunc, EventHandlerFunc);
  friend Result<std::unique_ptr<Worker>> NewWorker(std::string, bool, StringMap, AsyncCancelRxFunc,
                                                   AsyncRxFunc, EventHandlerFunc);
  friend class SleepAwaiter;
  friend class TransmitAwaiter;
  struct Impl;  // the worker's state and machinery, private to the library
  Worker();

  std::unique_ptr<Impl> impl_;
};

// Builds a worker for `directive`; touches no bus. Fails when the directive
// contains "-" ("invalid directive '<directive>'"), or else when it cannot be
// an element of the worker's bus name and object path (the rule it breaks
// follows that text; see ipc::CheckDirective).
Result<std::unique_ptr<Worker>> NewWorker(std::string directive, bool remoteContent,
                                          StringMap features, CancelRxFunc cancelRx, RxFunc rx,
                                          EventHandlerFunc eventHandler);

// The same with asynchronous handlers (coroutines on the I/O thread).
Result<std::unique_ptr<Worker>> NewWorker(std::string directive, bool remoteContent,
                                          StringMap features, AsyncCancelRxFunc cancelRx,
                                          AsyncRxFunc rx, EventHandlerFunc eventHandler);

// The library's cancel handler, for NewWorker (directly, or called from a
// handler of the program's): fires the cancel of the newest running job
// under `cancelID` (Worker::CancelJob) once Worker::EnableCancel turned
// cancellation by id on. Its error, when no job runs under the id or
// cancellation is off, is logged as any cancel handler's.
Job CancelRunningJob(Worker& worker, const std::string& directive, const std::string& id,
                     const std::string& cancelID);

// A new random version-4 UUID in its 36-character lowercase text form.
Result<std::string> NewUUID();

}  // namespace tarnwick::worker
