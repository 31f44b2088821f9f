// Worker::Impl: the state and the machinery behind the public Worker
// (include/tarnwick/worker/worker.h), private to the library. The Worker a program holds
// owns one Impl and forwards its calls to it; the connection's filter, the
// jobs and the awaiters work on the Impl directly.
//
// Ownership and thread-safety: the Worker owns its Impl; the Impl owns the
// connection, the task pool and the listener thread, and outlives them all
// (Shutdown ends them). The members are grouped by who may change them, and
// each is const, atomic or guarded by a capability that clang's analysis
// checks:
//
// - what NewWorker gives, and the task pool: const;
// - the setup (the settings, Connect's quit queue, the connection): guarded
//   by setup_mu, written only while no other thread can read it, and read
//   without the lock once it is fixed (AssertSetupFixed);
// - the counts that status getters read from any thread: atomic;
// - what the I/O thread works on: guarded by the bus lock
//   (conn->Mutex()), which the I/O thread holds whenever it runs the
//   worker's code and which any other thread takes to touch it;
// - the features, the listener's queue and the listener thread: guarded by
//   mutexes of their own.
//
// Each private function says which thread may call it: REQUIRES the bus
// lock (the I/O thread, or a thread inside a BusLock), or EXCLUDES it (a
// thread that waits for the I/O thread). Where the connection calls back
// with the lock held (the filter, timers, call completions), the callback
// says so with AssertBusLocked, since the analysis cannot follow a
// std::function.
#pragma once

#include <array>
#include <atomic>
#include <cassert>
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

#include "internal/sync/mutex.h"
#include "internal/thread_annotations.h"
#include "log/job_context.h"
#include "tarnwick/base/error.h"
#include "tarnwick/base/types.h"
#include "tarnwick/ipc/interfaces.h"
#include "tarnwick/worker/job.h"
#include "tarnwick/worker/signal_queue.h"
#include "tarnwick/worker/worker.h"
#include "worker/bus/bus_connection.h"
#include "worker/bus/bus_mutex.h"
#include "worker/cancel_registry.h"
#include "worker/job_activity.h"
#include "worker/metrics.h"
#include "worker/recycled.h"

namespace tarnwick::worker {

class ServiceNotifier;
class TaskPool;

struct Worker::Impl {
  // The handlers NewWorker gives: one form or the other.
  struct Handlers {
    RxFunc rx;
    CancelRxFunc cancelRx;
    AsyncRxFunc async_rx;
    AsyncCancelRxFunc async_cancel_rx;
    EventHandlerFunc eventHandler;
  };
  // `directive` was checked by NewWorker.
  Impl(Worker& owner, std::string directive, bool remoteContent, StringMap features,
       Handlers handlers);
  // Ends the worker's work: closes the connection, destroys suspended jobs,
  // and waits for the listener and for blocking handlers (~Worker's thread).
  void Shutdown() EXCLUDES(setup_mu, conn->Mutex(), listener_mu);

  // The public calls (see include/tarnwick/worker/worker.h); any thread. Those that need the
  // connection fail with ENOTCONN until it is published (see Connected).
  Error Connect(SignalQueue& quit) EXCLUDES(setup_mu, conn->Mutex());
  Error Disconnect(std::chrono::milliseconds deadline) EXCLUDES(conn->Mutex(), listener_mu);
  // Also from asynchronous handlers, with the bus lock held.
  Error EmitEvent(ipc::WorkerEventName name, const std::string& messageID,
                  const std::string& responseTo, const StringMap& data);
  Error SetFeature(const std::string& name, const std::string& value) EXCLUDES(features_mu);
  std::string GetFeature(const std::string& name) EXCLUDES(features_mu);
  // Blocks until the dispatcher answers: never with the bus lock held.
  TransmitResult Transmit(const std::string& addr, const std::string& id,
                          const std::string& responseTo, const StringMap& metadata,
                          const Bytes& data) EXCLUDES(conn->Mutex());
  size_t JobMemory() const;
  size_t CallsInFlight() const;
  size_t CallsQueued() const;
  size_t CallsOnFormerDispatchers() const;
  Error CancelJob(const std::string& id) EXCLUDES(setup_mu);
  // CancelJob, for a caller that holds the bus lock once the setup is
  // fixed (the operators' control on the I/O thread).
  Error CancelJobLocked(const std::string& id) REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // Lets the operators' control cancel through a program's own registry
  // (Worker::CancelThrough).
  Error CancelThrough(CancelRegistry& registry) EXCLUDES(setup_mu);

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
    uint64_t began_ns = 0;   // when BEGIN went out (Metrics::Now)
    bool is_cancel = false;  // a Cancel request's job, counted apart too
    // Its place in the order the running jobs began, for the listing's
    // pages: counts up from 1 as jobs join `jobs`.
    uint64_t seq = 0;
    // What it does now, for the listing.
    JobActivity activity;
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
    void* frame = nullptr;             // the released job, once started; null for a blocking one
  };
  // Calls in a list: a call keeps its address while it moves from one list
  // to another, and list nodes come from recycled memory.
  using JobCalls = std::list<JobCall, RecyclingAllocator<JobCall>>;
  // Where a page of the job listing begins, kept for the next call
  // (page_starts).
  struct PageStart {
    uint64_t seq = 0;  // the cursor it answers; 0: unused
    JobCalls::iterator at;
  };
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
  static Error Stopped() { return Error::WithCode(ErrorCode::kStopping, "the worker has stopped"); }
  // Where the worker is in its life; moves forward only.
  enum class Phase {
    kServing,   // accepts Dispatch and Cancel
    kDraining,  // stop asked for: refuses Dispatch, serves Cancel, jobs run on
    kStopped,   // STOPPED sent: accepts nothing, sends no event, resumes no job
  };
  // True once the connection is published to every thread: from then on
  // `conn` may be used by any thread (see status_conn), and the setup is
  // fixed.
  bool Connected() const { return status_conn.load(std::memory_order_acquire) != nullptr; }
  // States that the setup is fixed, so that it may be read without
  // setup_mu: Connect has begun and nothing writes it any more (see
  // setup_mu). Said by code that runs once the connection is published
  // (after Connected(), on the I/O thread, in handlers) or on Connect's own
  // thread after its first step. Checked in debug builds.
  void AssertSetupFixed() const ASSERT_SHARED_CAPABILITY(setup_mu) {
    assert(connect_began.load(std::memory_order_relaxed));
  }
  // States that the caller holds the bus lock: the connection calls its
  // filter, timers, on_closed, call completions and Call's callbacks so
  // (worker/bus_connection.h), which the analysis cannot see through the
  // std::function they are handed in. Used only in such callbacks; checked
  // in debug builds. The lock lives in the connection: whoever holds it
  // runs once the setup is fixed.
  void AssertBusLocked() const ASSERT_CAPABILITY(conn->Mutex()) ASSERT_SHARED_CAPABILITY(setup_mu) {
    AssertSetupFixed();
    conn->Mutex().AssertHeld();
  }
  // The refusal of a change of the setup by `setter` once Connect has
  // begun, or nothing while the setup may still change.
  Error RefuseOnceConnecting(const char* setter) const REQUIRES(setup_mu);

  // The I/O thread's work, with the bus lock held (some of it also on a
  // thread that took the lock, where said).
  //
  // Decide on the call in `out.call` (I/O thread).
  void Dispatch(Accepted& out) REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  void Cancel(Accepted& out) REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // Why a new Dispatch that would hold `bytes` is refused before BEGIN
  // (stopping, too many jobs, too much memory held), or nothing (I/O
  // thread).
  std::optional<ErrorReply> Admit(size_t bytes) REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // Why a new Cancel that would hold `bytes` is refused before BEGIN: too
  // many Cancels in progress, or the output the bus has not read and what
  // Cancels in progress hold past the memory bound. What running Dispatch
  // jobs hold does not refuse a Cancel: a Cancel is how it is freed.
  std::optional<ErrorReply> AdmitCancel(size_t bytes) REQUIRES(conn->Mutex())
      REQUIRES_SHARED(setup_mu);
  // The memory a received call holds as its job keeps it (the call stays in
  // place, in `jobs`, for either form of handler, and its token uses the
  // call's own id).
  static size_t JobCallSize(const JobCall& call);
  // Takes an ended (or destroyed) job's memory out of the books.
  void ReleaseJob(const RunningJob& run) REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // Notes a refusal of a Dispatch (or of a Cancel) at a bound (its reply's
  // text), and says so at error level: at once for the first, then at most
  // once a minute.
  void NoteRefused(const std::string& why, bool cancel = false) REQUIRES(conn->Mutex())
      REQUIRES_SHARED(setup_mu);
  // Once a second on the I/O thread while Connect serves: says at error
  // level, once and then at most once a minute while it lasts, when calls
  // wait on a former dispatcher and when the bus reads nothing of what the
  // worker sends; keeps what the status line shows of the latter.
  void CheckHealth() REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // After a burst, once the jobs hold half of what they held at its peak or
  // less, gives the memory they freed back to the system: the allocator
  // would keep it, and the process would stay at its peak for good (I/O
  // thread, from the health check).
  void ReturnMemoryAfterBurst() REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // Puts a call in `jobs` as the newest running job; it keeps its address
  // there until EraseJob.
  JobCalls::iterator AddJob(JobCalls& from) REQUIRES(conn->Mutex());
  // Takes an ended job's call out of `jobs` (the listing's pages go on
  // after it).
  void EraseJob(JobCalls::iterator it) REQUIRES(conn->Mutex());
  // Runs the blocking handler `job` of the call `it` (in `jobs`) on a task
  // of its own. When no task can be started: logs the call's failure
  // prefix and the reason, sends END for the BEGIN already sent, ends the
  // job and returns the error reply for the caller.
  std::optional<ErrorReply> RunHandler(JobCalls::iterator it, std::function<void()> job)
      REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // Starts an asynchronous handler's job on the I/O thread (after the reply
  // was sent); END follows when it ends.
  void StartJob(Accepted&& accepted) REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // Resumes a suspended job (I/O thread); after STOPPED it leaves it
  // suspended, to be destroyed with the worker. `job` is its cancel, when
  // it has one.
  void ResumeJob(std::coroutine_handle<> h, CancelState* job = nullptr) REQUIRES(conn->Mutex())
      REQUIRES_SHARED(setup_mu);
  // Ends a cancellable job's wait, once: for what it waited on, or for a
  // cancel (I/O thread).
  void EndWait(AsyncWait& wait, bool cancelled) REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // Takes a job that ends (or is destroyed) out of the cancel registry
  // (any thread that holds the bus lock).
  void UnregisterCancel(const RunningJob& run) REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // Ends an asynchronous handler (I/O thread), see EndHandler; gives the
  // memory of a large job back to the system.
  void HandlerDone(const Error& err, const RunningJob& run) REQUIRES(conn->Mutex())
      REQUIRES_SHARED(setup_mu);
  // Ends a blocking handler, on its task: takes the bus lock for EndHandler
  // and to take its call out of `jobs`, and gives the memory of a large job
  // back once it let the lock go.
  void BlockingHandlerDone(const Error& err, JobCalls::iterator it) EXCLUDES(conn->Mutex())
      REQUIRES_SHARED(setup_mu);
  // Ends a handler: logs its error with its failure prefix, sends END
  // (unless STOPPED was sent), and wakes a stop that waits for the last job
  // (the I/O thread, or a blocking handler's task).
  void EndHandler(const Error& err, const RunningJob& run) REQUIRES(conn->Mutex())
      REQUIRES_SHARED(setup_mu);
  // Destroys the jobs still suspended; the connection is closed by then
  // (Shutdown). Blocking handlers' calls stay until their tasks end them.
  void DestroyJobs() REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // Sends STARTED once (I/O thread).
  void AnnounceStarted() REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // Logs the jobs a stop cuts short, at error level (Connect's thread).
  void WarnCut() REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // Sends an Event, whatever the phase (any thread that holds the bus
  // lock).
  Error SendEvent(ipc::WorkerEventName name, const std::string& messageID,
                  const std::string& responseTo, const StringMap& data) REQUIRES(conn->Mutex())
      REQUIRES_SHARED(setup_mu);
  // Builds a Transmit call (perhaps only when a place on the bus is free): a
  // call not sent by STOPPED is not sent at all (whichever thread sends it).
  Result<Message> NewTransmitCall(const std::string& addr, const std::string& id,
                                  const std::string& responseTo, const StringMap& metadata,
                                  std::span<const uint8_t> data) REQUIRES(conn->Mutex())
      REQUIRES_SHARED(setup_mu);
  // Sends END; a failure is logged, there is no one else to tell.
  void EmitEnd(const std::string& id, const std::string& responseTo) REQUIRES(conn->Mutex())
      REQUIRES_SHARED(setup_mu);

  // The filter of all incoming traffic (I/O thread).
  void OnMessage(Message& m) REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  void OnMethodCall(Message& m) REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  void OnSignal(Message& m) REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  void OnProperties(Message& m, const std::string& member) REQUIRES(conn->Mutex())
      REQUIRES_SHARED(setup_mu);
  // Answers a method of ipc::kControlInterface (worker/control.cc): once
  // the bus told the caller's uid, and only for root.
  void ServeControl(Message& m, std::string_view member) REQUIRES(conn->Mutex())
      REQUIRES_SHARED(setup_mu);
  // Carries out a control method root called (I/O thread); the error
  // reply when it cannot.
  std::optional<ErrorReply> Control(std::string_view member, const std::string& id)
      REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // Appends the answer to List of ipc::kJobsInterface to `reply`
  // (worker/jobs_listing.cc): the page of the running jobs that begins at
  // `cursor`, of at most `limit` jobs (see ipc/jobs.h).
  Error ListJobs(uint64_t cursor, uint32_t limit, Message& reply) REQUIRES(conn->Mutex())
      REQUIRES_SHARED(setup_mu);
  // Where the page at `cursor` begins (I/O thread); *kept is the place in
  // page_starts that kept it, or null.
  JobCalls::iterator PageBegin(uint64_t cursor, PageStart** kept) REQUIRES(conn->Mutex());
  // Whether a cancel has reached the running job `run`.
  bool BeingCancelled(const RunningJob& run) REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // Answers Get, GetAll or Set of ipc::kMetricsInterface (worker/metrics_object.cc).
  void ServeMetrics(Message& m, const std::string& member, const std::string& property)
      REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // A counter's or gauge's current value.
  uint64_t MetricValue(ipc::Metric metric) REQUIRES(conn->Mutex()) REQUIRES_SHARED(setup_mu);
  // Reads a Dispatch's data: in place where it can, for asynchronous
  // handlers. *shared tells whether the data holds on to the message.
  Error ReadPayload(Message& m, Payload* out, bool* shared) REQUIRES(conn->Mutex())
      REQUIRES_SHARED(setup_mu);

  // Connect's thread, which waits for the I/O thread and so never holds
  // the bus lock.
  //
  // The steps of Connect. `interrupted` tells when a stop was asked for
  // while the bus is slow to answer; a step given up for it leaves *stopAsked
  // set and returns success. OpenBus sets the connection up (setup_mu).
  Error OpenBus(const std::function<bool()>& interrupted, bool* stop_asked)
      EXCLUDES(setup_mu, conn->Mutex());
  Error TakeName(const std::function<bool()>& interrupted, bool* stop_asked)
      REQUIRES_SHARED(setup_mu) EXCLUDES(conn->Mutex(), events_mu);
  Error StartListening() REQUIRES_SHARED(setup_mu) EXCLUDES(conn->Mutex(), listener_mu);
  // The orderly stop, once the quit queue had its first notification.
  Error Stop(SignalQueue& quit) REQUIRES_SHARED(setup_mu) EXCLUDES(conn->Mutex());
  // Waits until no job runs, the stop deadline `until` passes or a second
  // notification comes; false when the connection was lost meanwhile.
  bool Drain(SignalQueue& quit, std::chrono::steady_clock::time_point until)
      REQUIRES_SHARED(setup_mu) EXCLUDES(conn->Mutex());
  // Whether the health check last found that the bus reads nothing from
  // the worker: a stop then waits for no delivery (see Stop, Disconnect).
  bool BusStalled() EXCLUDES(conn->Mutex());

  // The dispatcher listener's thread: hands queued dispatcher events to the
  // event handler, in order, until the queue is closed.
  void Listen() EXCLUDES(events_mu);
  // Ends the dispatcher listener and waits for it (Disconnect's and
  // Shutdown's thread).
  void StopListener() EXCLUDES(events_mu, listener_mu);

  // --- Constant: given by NewWorker, or made with the Impl. ---
  // The Worker handlers are given.
  Worker& owner;
  const std::string directive;
  const std::string objectPath;
  const std::string busName;
  const bool remoteContent;
  const RxFunc rx;
  const CancelRxFunc cancelRx;
  const AsyncRxFunc async_rx;
  const AsyncCancelRxFunc async_cancel_rx;
  const EventHandlerFunc eventHandler;
  // The pool of blocking handlers' tasks (any thread may start one); ended
  // by Shutdown.
  const std::unique_ptr<TaskPool> tasks;

  // --- The setup: fixed once Connect has begun. ---
  // Guards what is set up before the worker serves: the settings a program
  // gives before Connect, Connect's quit queue and the connection. Each is
  // written with it held, and only while no other thread may read it: the
  // settings until Connect begins (a setter after that is refused), the
  // quit queue and the connection by Connect's first steps, before any
  // other thread is given the connection (and the connection once more by
  // Shutdown, once every thread that used it has ended). So code that runs
  // once Connect has begun reads them without the lock, saying so with
  // AssertSetupFixed. Taken alone or after the bus lock, never before it.
  sync::Mutex setup_mu;
  // Set, with setup_mu held, when Connect begins; atomic only for the
  // check in AssertSetupFixed.
  std::atomic<bool> connect_began{false};
  // The settings (the setters of include/tarnwick/worker/worker.h).
  size_t max_message_size GUARDED_BY(setup_mu) = 0;  // 0: by the kind of bus
  std::chrono::milliseconds stop_deadline GUARDED_BY(setup_mu) = kDefaultStopDeadline;
  size_t max_jobs GUARDED_BY(setup_mu) = kDefaultMaxJobs;
  size_t max_job_memory GUARDED_BY(setup_mu) = kDefaultMaxJobMemory;
  // The running Dispatch jobs by id, for cancellation by id; null unless
  // enabled (EnableCancel). The registry itself is the bus lock's.
  std::unique_ptr<CancelMap> cancels GUARDED_BY(setup_mu) PT_GUARDED_BY(conn->Mutex());
  // A program's own registry that operators cancel through when the
  // worker's own is not enabled (CancelThrough); null when none. It has
  // its own lock.
  CancelRegistry* program_cancels GUARDED_BY(setup_mu) = nullptr;
  // Connect's quit queue, set as Connect begins.
  SignalQueue* quit_queue GUARDED_BY(setup_mu) = nullptr;
  // The connection, set by OpenBus before the I/O thread starts. Used
  // directly by Connect's thread, the I/O thread and handlers, which the
  // I/O thread starts after the setting; any other thread first sees it
  // published through status_conn (Connected()).
  std::unique_ptr<BusConnection> conn GUARDED_BY(setup_mu);

  // --- Any thread, at any time: for status and bounds. ---
  // The connection published to every thread: stored (release) right after
  // conn is set, before anything is sent; cleared before conn goes. The
  // status getters read it (acquire) at any time.
  std::atomic<BusConnection*> status_conn{nullptr};
  std::atomic<size_t> running{0};
  std::atomic<uint64_t> served{0};
  // The memory that running handlers hold: what each was counted at when it
  // was accepted, and the metadata that Transmit calls in progress copied.
  // Written with the bus lock held.
  std::atomic<size_t> held_bytes{0};
  // True once the object is exported: until then the worker's path answers
  // like any other path.
  std::atomic<bool> exported{false};
  // Set by an operator (Quiet, Resume): while true a new Dispatch is
  // refused before BEGIN; running jobs and Cancel go on. Written on the I/O
  // thread, read by it and by the status line.
  std::atomic<bool> quiet{false};

  // --- The bus lock's: the I/O thread, and threads inside a BusLock. ---
  Phase phase GUARDED_BY(conn->Mutex()) = Phase::kServing;
  // The calls of the running jobs, in the order they began: asynchronous
  // ones once released, blocking ones once handed to their task, until they
  // end (or, asynchronous, until the worker goes when a stop cut them
  // short).
  JobCalls jobs GUARDED_BY(conn->Mutex());
  // The last RunningJob::seq given.
  uint64_t last_job_seq GUARDED_BY(conn->Mutex()) = 0;
  // Where the listing's next pages begin: the job a page's `next` names,
  // kept for a few listings at once, so that a page after the first starts
  // there without a walk over the jobs before it. A job that ends hands its
  // place on to the one after it (EraseJob).
  static constexpr size_t kPageStarts = 8;
  std::array<PageStart, kPageStarts> page_starts GUARDED_BY(conn->Mutex());
  size_t page_starts_used GUARDED_BY(conn->Mutex()) = 0;  // 0: nothing to keep up
  size_t next_page_start GUARDED_BY(conn->Mutex()) = 0;   // the one to reuse next
  // What operators read on the bus (see worker/metrics.h): counted and read
  // with the bus lock held.
  Metrics metrics GUARDED_BY(conn->Mutex());
  // Why the connection was lost.
  Error lost_err GUARDED_BY(conn->Mutex());
  // Whether STARTED went out: it is sent on the I/O thread the moment the
  // name is ours (NameAcquired or the RequestName reply, whichever comes
  // first), before anything that arrives for the name is handled.
  bool started_sent GUARDED_BY(conn->Mutex()) = false;
  Error started_err GUARDED_BY(conn->Mutex());
  // Talks to the service manager while Connect serves; null without one.
  // Set by StartListening before the health check and the status callback
  // start, read by them and by Stop.
  std::unique_ptr<ServiceNotifier> notifier GUARDED_BY(conn->Mutex());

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
  static constexpr uint64_t kHealthEveryUsec = 1'000'000;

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
  // In flight while probe_sent_usec is set; the connection builds and
  // completes it with the bus lock held.
  BusProbe probe GUARDED_BY(conn->Mutex()){*this};
  // When the probe in flight was sent (MonotonicUsec); 0 when none is.
  uint64_t probe_sent_usec GUARDED_BY(conn->Mutex()) = 0;

  // --- The features, read by peers (on the I/O thread) and changed by any
  // thread. Taken after the bus lock, never before it. ---
  sync::Mutex features_mu;
  StringMap features GUARDED_BY(features_mu);

  // --- Dispatcher events waiting for the listener, in arrival order:
  // queued on the I/O thread, taken by the listener thread. ---
  struct PendingEvent {
    std::string sender;
    ipc::DispatcherEvent code;
  };
  sync::Mutex events_mu;
  std::condition_variable events_cv;  // notified when events or events_closed change
  std::deque<PendingEvent> events GUARDED_BY(events_mu);
  bool listening GUARDED_BY(events_mu) = false;
  bool events_closed GUARDED_BY(events_mu) = false;

  // --- The listener thread: started by Connect's thread, joined by
  // Disconnect's or Shutdown's. Its lock is never held by the listener
  // itself, so the join may wait with it held. ---
  sync::Mutex listener_mu;
  std::thread listener GUARDED_BY(listener_mu);
};

}  // namespace tarnwick::worker
