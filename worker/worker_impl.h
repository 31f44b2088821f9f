// Worker::Impl: the state and the machinery behind the public Worker
// (include/tarnwick/worker/worker.h), private to the library. The Worker a program holds
// owns one Impl and forwards its calls to it; the connection's filter, the
// jobs and the awaiters work on the Impl directly.
//
// Ownership and thread-safety: the Worker owns its Impl; the Impl owns the
// connection, the task pool and the listener thread, and outlives them all
// (Shutdown ends them). Every member states its rule: guarded by the bus
// lock (GUARDED_BY(conn->Mutex())), by one of the Impl's own mutexes,
// atomic, used on one thread only, or constant once Connect began. Each
// private function that needs the bus lock says so (REQUIRES); clang checks
// all of it. Where the connection calls back with the lock held (the
// filter, timers, call completions), the callback says so with
// AssertBusLocked, since the analysis cannot follow a std::function.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>

#include "internal/sync/mutex.h"
#include "internal/thread_annotations.h"
#include "log/job_context.h"
#include "tarnwick/base/error.h"
#include "tarnwick/base/types.h"
#include "tarnwick/ipc/interfaces.h"
#include "tarnwick/worker/job.h"
#include "tarnwick/worker/signal_queue.h"
#include "tarnwick/worker/worker.h"
#include "worker/bus_connection.h"
#include "worker/bus_mutex.h"
#include "worker/cancel_registry.h"
#include "worker/metrics.h"
#include "worker/recycled.h"

namespace tarnwick::worker {

class ServiceNotifier;
class TaskPool;

struct Worker::Impl {
  explicit Impl(Worker& owner);
  // Ends the worker's work: closes the connection, destroys suspended jobs,
  // and waits for the listener and for blocking handlers (~Worker).
  void Shutdown();

  // The public calls (see include/tarnwick/worker/worker.h); any thread. Those that need the
  // connection fail with ENOTCONN until it is published (see Connected).
  Error Connect(SignalQueue& quit);
  Error Disconnect(std::chrono::milliseconds deadline);
  Error EmitEvent(ipc::WorkerEventName name, const std::string& messageID,
                  const std::string& responseTo, const StringMap& data);
  Error SetFeature(const std::string& name, const std::string& value);
  std::string GetFeature(const std::string& name);
  TransmitResult Transmit(const std::string& addr, const std::string& id,
                          const std::string& responseTo, const StringMap& metadata,
                          const Bytes& data);
  size_t JobMemory() const;
  size_t CallsInFlight() const;
  size_t CallsQueued() const;
  size_t CallsOnFormerDispatchers() const;
  Error CancelJob(const std::string& id);

  // The Worker handlers are given. Constant.
  Worker& owner;

  // An error reply: a name and a body of one string.
  struct ErrorReply {
    std::string name;
    std::string body;
  };
  // A handler running now, for its END and for naming it when a stop cuts
  // it short.
  struct RunningJob {
    std::string id, responseTo;
    const char* failure = nullptr;  // the log prefix of a failed handler
    bool large = false;             // took much memory: return it when it ends
    size_t bytes = 0;               // the memory it holds, counted in held_bytes
    // Its cancel, when cancellation by id is enabled (a Dispatch job).
    std::shared_ptr<CancelState> cancel;
    uint64_t began_ns = 0;   // when BEGIN went out (Metrics::Now); 0 for a Cancel
    bool is_cancel = false;  // a Cancel request's job, counted apart too
    // What its lines carry in the journal, and its trace context; current
    // on the thread that runs its code (log::JobScope).
    log::JobContext log;
  };
  // A Dispatch or Cancel as it arrived. An asynchronous handler gets these
  // by reference, so a call is kept, at one address, until its job's frame
  // is gone: in `jobs` while the job runs, destroyed after the frame.
  struct JobCall {
    RunningJob run;                    // its id and responseTo
    std::string addr;                  // Dispatch's address, or Cancel's directive
    std::string cancelID;              // Cancel's
    StringMap metadata;                // Dispatch's
    Payload data;                      // Dispatch's
    bool data_shares_message = false;  // the data holds on to the received message
    void* frame = nullptr;             // the released job, once started
  };
  // Calls in a list: a call keeps its address while it moves from one list
  // to another, and list nodes come from recycled memory.
  using JobCalls = std::list<JobCall, RecyclingAllocator<JobCall>>;
  // What dispatch and cancel decided: an error reply, or success and
  // perhaps a job to start once the reply is out. `call` holds the one call
  // read from the message (a list of one, so that it moves into `jobs`
  // without a copy or an allocation).
  struct Accepted {
    std::optional<ErrorReply> error;
    Job job;
    JobCalls call;
  };
  // What a call made after STOPPED gets from the worker.
  static Error Stopped() { return Error::New("the worker has stopped"); }
  // Where the worker is in its life; moves forward only.
  enum class Phase {
    kServing,   // accepts Dispatch and Cancel
    kDraining,  // stop asked for: refuses Dispatch, serves Cancel, jobs run on
    kStopped,   // STOPPED sent: accepts nothing, sends no event, resumes no job
  };
  // True once the connection is published to every thread: from then on
  // `conn` may be used by any thread (see status_conn).
  bool Connected() const { return status_conn.load(std::memory_order_acquire) != nullptr; }
  // States that the caller holds the bus lock: the connection calls its
  // filter, timers, on_closed, call completions and Call's callbacks so
  // (worker/bus_connection.h), which the analysis cannot see through the
  // std::function they are handed in. Used only in such callbacks; checked
  // in debug builds.
  void AssertBusLocked() const ASSERT_CAPABILITY(conn->Mutex()) { conn->Mutex().AssertHeld(); }

  // Decide on the call in `out.call` (I/O thread).
  void Dispatch(Accepted& out) REQUIRES(conn->Mutex());
  void Cancel(Accepted& out) REQUIRES(conn->Mutex());
  // Why a new Dispatch that would hold `bytes` is refused before BEGIN
  // (stopping, too many jobs, too much memory held), or nothing (I/O
  // thread).
  std::optional<ErrorReply> Admit(size_t bytes) REQUIRES(conn->Mutex());
  // Why a new Cancel that would hold `bytes` is refused before BEGIN: too
  // many Cancels in progress, or the output the bus has not read and what
  // Cancels in progress hold past the memory bound. What running Dispatch
  // jobs hold does not refuse a Cancel: a Cancel is how it is freed.
  std::optional<ErrorReply> AdmitCancel(size_t bytes) REQUIRES(conn->Mutex());
  // The memory a received call holds as its job keeps it, with the copies
  // of its id the library keeps beside the call (a cancellable job's token,
  // a blocking handler's books).
  static size_t JobCallSize(const JobCall& call, bool cancellable, bool blocking);
  // Takes an ended (or destroyed) job's memory out of the books.
  void ReleaseJob(const RunningJob& run) REQUIRES(conn->Mutex());
  // Notes a refusal of a Dispatch (or of a Cancel) at a bound (its reply's
  // text), and says so at error level: at once for the first, then at most
  // once a minute.
  void NoteRefused(const std::string& why, bool cancel = false) REQUIRES(conn->Mutex());
  // Once a second on the I/O thread while Connect serves: says at error
  // level, once and then at most once a minute while it lasts, when calls
  // wait on a former dispatcher and when the bus reads nothing of what the
  // worker sends; keeps what the status line shows of the latter.
  void CheckHealth() REQUIRES(conn->Mutex());
  // Runs `job` on a task of its own. When no task can be started: logs
  // `failure` and the reason, sends END for the BEGIN already sent, and
  // returns the error reply for the caller.
  std::optional<ErrorReply> RunHandler(const RunningJob& run, std::function<void()> job)
      REQUIRES(conn->Mutex());
  // Starts an asynchronous handler's job on the I/O thread (after the reply
  // was sent); END follows when it ends.
  void StartJob(Accepted&& accepted) REQUIRES(conn->Mutex());
  // Resumes a suspended job (I/O thread); after STOPPED it leaves it
  // suspended, to be destroyed with the worker. `job` is its cancel, when
  // it has one.
  void ResumeJob(std::coroutine_handle<> h, CancelState* job = nullptr) REQUIRES(conn->Mutex());
  // Ends a cancellable job's wait, once: for what it waited on, or for a
  // cancel (I/O thread).
  void EndWait(AsyncWait& wait, bool cancelled) REQUIRES(conn->Mutex());
  // Takes a job that ends (or is destroyed) out of the cancel registry.
  void UnregisterCancel(const RunningJob& run) REQUIRES(conn->Mutex());
  // Ends an asynchronous handler (I/O thread), see EndHandler; gives the
  // memory of a large job back to the system.
  void HandlerDone(const Error& err, const RunningJob& run) REQUIRES(conn->Mutex());
  // Ends a blocking handler, on its task: takes the bus lock for EndHandler,
  // and gives the memory of a large job back once it let the lock go.
  void BlockingHandlerDone(const Error& err, const RunningJob& run) EXCLUDES(conn->Mutex());
  // Ends a handler: logs its error with its failure prefix, sends END
  // (unless STOPPED was sent), and wakes a stop that waits for the last job.
  // `blocking` for the blocking form, whose id is in blocking_jobs.
  void EndHandler(const Error& err, const RunningJob& run, bool blocking) REQUIRES(conn->Mutex());
  // Destroys the jobs still suspended; the connection is closed by then.
  void DestroyJobs() REQUIRES(conn->Mutex());
  // Sends STARTED once (I/O thread).
  void AnnounceStarted() REQUIRES(conn->Mutex());
  // The steps of Connect. `interrupted` tells when a stop was asked for
  // while the bus is slow to answer; a step given up for it leaves *stopAsked
  // set and returns success.
  Error OpenBus(const std::function<bool()>& interrupted, bool* stopAsked);
  Error TakeName(const std::function<bool()>& interrupted, bool* stopAsked);
  Error StartListening();
  // The orderly stop, once the quit queue had its first notification.
  Error Stop(SignalQueue& quit);
  // Waits until no job runs, the stop deadline `until` passes or a second
  // notification comes; false when the connection was lost meanwhile.
  bool Drain(SignalQueue& quit, std::chrono::steady_clock::time_point until);
  // Logs the jobs a stop cuts short, at error level.
  void WarnCut() REQUIRES(conn->Mutex());
  // Sends an Event, whatever the phase.
  Error SendEvent(ipc::WorkerEventName name, const std::string& messageID,
                  const std::string& responseTo, const StringMap& data) REQUIRES(conn->Mutex());
  // Builds a Transmit call (perhaps only when a place on the bus is free): a
  // call not sent by STOPPED is not sent at all.
  Result<Message> NewTransmitCall(const std::string& addr, const std::string& id,
                                  const std::string& responseTo, const StringMap& metadata,
                                  std::span<const uint8_t> data) REQUIRES(conn->Mutex());
  // Sends END; a failure is logged, there is no one else to tell.
  void EmitEnd(const std::string& id, const std::string& responseTo) REQUIRES(conn->Mutex());

  // The filter of all incoming traffic (I/O thread).
  void OnMessage(Message& m) REQUIRES(conn->Mutex());
  void OnMethodCall(Message& m) REQUIRES(conn->Mutex());
  void OnSignal(Message& m) REQUIRES(conn->Mutex());
  void OnProperties(Message& m, const std::string& member) REQUIRES(conn->Mutex());
  // Answers Get, GetAll or Set of ipc::kMetricsInterface (worker/metrics_object.cc).
  void ServeMetrics(Message& m, const std::string& member, const std::string& property)
      REQUIRES(conn->Mutex());
  // A counter's or gauge's current value.
  uint64_t MetricValue(ipc::Metric metric) REQUIRES(conn->Mutex());
  // Reads a Dispatch's data: in place where it can, for asynchronous
  // handlers. *shared tells whether the data holds on to the message.
  Error ReadPayload(Message& m, Payload* out, bool* shared);
  // The dispatcher listener's thread: hands queued dispatcher events to the
  // event handler, in order, until the queue is closed.
  void Listen() EXCLUDES(events_mu);
  // Ends the dispatcher listener and waits for it.
  void StopListener() EXCLUDES(events_mu);

  // What NewWorker and the setters give; constant once Connect began.
  std::string directive;
  bool remoteContent = false;
  RxFunc rx;
  CancelRxFunc cancelRx;
  AsyncRxFunc async_rx;
  AsyncCancelRxFunc async_cancel_rx;
  std::string objectPath;
  std::string busName;
  EventHandlerFunc eventHandler;
  size_t max_message_size = 0;  // 0: by the kind of bus
  std::chrono::milliseconds stop_deadline = kDefaultStopDeadline;
  size_t max_jobs = kDefaultMaxJobs;
  size_t max_job_memory = kDefaultMaxJobMemory;

  // The features, read by peers (on the I/O thread) and changed by any
  // thread. Taken after the bus lock, never before it.
  sync::Mutex features_mu;
  StringMap features GUARDED_BY(features_mu);

  // The connection. Set by Connect (OpenBus) before the I/O thread starts,
  // reset by Shutdown once every thread that uses it has ended; never
  // changed in between. Used directly by Connect's thread, the I/O thread
  // and handlers, which the I/O thread starts after the setting; any other
  // thread first sees it published through status_conn (Connected()).
  std::unique_ptr<BusConnection> conn;
  // The connection published to every thread: stored (release) right after
  // conn is set, before anything is sent; cleared before conn goes. The
  // status getters read it (acquire) at any time.
  std::atomic<BusConnection*> status_conn{nullptr};
  // Talks to the service manager while Connect serves; null without one.
  // Set by Connect before the health check and the status callback start
  // (I/O thread), read by Connect's thread and the I/O thread.
  std::unique_ptr<ServiceNotifier> notifier;

  // The running Dispatch jobs by id, for cancellation by id; null unless
  // enabled (EnableCancel, before Connect: the pointer is constant after).
  std::unique_ptr<CancelRegistry> cancels PT_GUARDED_BY(conn->Mutex());

  Phase phase GUARDED_BY(conn->Mutex()) = Phase::kServing;
  // The calls of released jobs that have not ended (or that a stop cut
  // short, until the worker goes).
  JobCalls jobs GUARDED_BY(conn->Mutex());
  // The ids of blocking handlers running now.
  std::unordered_multiset<std::string> blocking_jobs GUARDED_BY(conn->Mutex());

  // Read by any thread at any time, for status and bounds.
  std::atomic<size_t> running{0};
  std::atomic<uint64_t> served{0};
  // The memory that running handlers hold: what each was counted at when it
  // was accepted, and the metadata that Transmit calls in progress copied.
  std::atomic<size_t> held_bytes{0};
  // What operators read on the bus: written with the bus lock held, read
  // under it (see worker/metrics.h).
  Metrics metrics;

  // The health check's memory: when its lines were last written, each kind
  // at most once a minute.
  uint64_t refusing_line_usec GUARDED_BY(conn->Mutex()) = 0;
  uint64_t former_line_usec GUARDED_BY(conn->Mutex()) = 0;
  uint64_t stalled_line_usec GUARDED_BY(conn->Mutex()) = 0;
  // Since when calls wait on a former dispatcher.
  uint64_t former_since_usec GUARDED_BY(conn->Mutex()) = 0;
  // What the health check last found of the unsent output, for the status
  // line.
  size_t unsent_messages GUARDED_BY(conn->Mutex()) = 0;
  size_t unsent_bytes GUARDED_BY(conn->Mutex()) = 0;
  uint64_t output_stalled_usec GUARDED_BY(conn->Mutex()) = 0;
  uint64_t refusals GUARDED_BY(conn->Mutex()) = 0;  // since the last line about them
  uint64_t refusing_cancels_line_usec GUARDED_BY(conn->Mutex()) = 0;
  uint64_t cancel_refusals GUARDED_BY(conn->Mutex()) = 0;
  // Cancel requests in progress, and the memory they hold (in held_bytes
  // too): bounded on their own, see AdmitCancel.
  size_t cancels_running GUARDED_BY(conn->Mutex()) = 0;
  size_t cancel_bytes GUARDED_BY(conn->Mutex()) = 0;
  static constexpr size_t kMaxCancelsRunning = 1024;
  // The most job memory held since memory was last given back to the
  // system (see ReturnMemoryAfterBurst).
  size_t held_peak GUARDED_BY(conn->Mutex()) = 0;
  // A trim was made while jobs of the burst still ran.
  bool trim_after_drain GUARDED_BY(conn->Mutex()) = false;
  // After a burst, once the jobs hold half of what they held at its peak or
  // less, gives the memory they freed back to the system: the allocator
  // would keep it, and the process would stay at its peak for good (I/O
  // thread, from the health check).
  void ReturnMemoryAfterBurst() REQUIRES(conn->Mutex());
  static constexpr uint64_t kHealthEveryUsec = 1'000'000;
  // Whether the health check last found that the bus reads nothing from
  // the worker: a stop then waits for no delivery (see Stop, Disconnect).
  bool BusStalled() EXCLUDES(conn->Mutex());

  // The health check's probe of the bus: a call to the bus itself, one at
  // a time. Output small enough for the socket's buffer shows no backlog
  // when the bus stops reading it; an unanswered probe shows that too.
  class BusProbe : public CallWaiter {
   public:
    explicit BusProbe(Impl& impl) : impl_(impl) {
      io_thread_only = true;
      to_bus = true;
    }
    Result<Message> Build() override;
    void Complete(Message reply, Error err) override;

   private:
    Impl& impl_;
  };
  BusProbe probe{*this};  // in flight while probe_sent_usec is set
  // When the probe in flight was sent (MonotonicUsec); 0 when none is.
  uint64_t probe_sent_usec GUARDED_BY(conn->Mutex()) = 0;

  // Connect's quit queue: set by Connect before the connection starts,
  // constant while it serves.
  SignalQueue* quit_queue = nullptr;
  // Why the connection was lost.
  Error lost_err GUARDED_BY(conn->Mutex());
  // Whether STARTED went out: it is sent on the I/O thread the moment the
  // name is ours (NameAcquired or the RequestName reply, whichever comes
  // first), before anything that arrives for the name is handled.
  bool started_sent GUARDED_BY(conn->Mutex()) = false;
  Error started_err GUARDED_BY(conn->Mutex());

  // The pool of blocking handlers' tasks: made with the Impl, ended by
  // Shutdown.
  std::unique_ptr<TaskPool> tasks;
  // True once the object is exported: until then the worker's path answers
  // like any other path.
  std::atomic<bool> exported{false};

  // Dispatcher events waiting for the listener, in arrival order: queued
  // on the I/O thread, taken by the listener thread.
  struct PendingEvent {
    std::string sender;
    ipc::DispatcherEvent code;
  };
  sync::Mutex events_mu;
  std::condition_variable events_cv;  // notified when events or events_closed change
  std::deque<PendingEvent> events GUARDED_BY(events_mu);
  bool listening GUARDED_BY(events_mu) = false;
  bool events_closed GUARDED_BY(events_mu) = false;
  // The listener thread: started and joined by Connect's and Shutdown's
  // thread only.
  std::thread listener;
};

}  // namespace tarnwick::worker
