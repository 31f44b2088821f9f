// Worker::Impl: the state and the machinery behind the public Worker
// (worker/worker.h), private to the library. The Worker a program holds
// owns one Impl and forwards its calls to it; the connection's filter, the
// jobs and the awaiters work on the Impl directly.
//
// Members are grouped by what guards them; each private function says on
// which thread, and under which lock, it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>

#include "base/error.h"
#include "base/types.h"
#include "ipc/interfaces.h"
#include "worker/cancel_registry.h"
#include "worker/job.h"
#include "worker/metrics.h"
#include "worker/recycled.h"
#include "worker/signal_queue.h"
#include "worker/worker.h"

namespace tarnwick::worker {

class BusConnection;
class Message;
class ServiceNotifier;
class TaskPool;

struct Worker::Impl {
  explicit Impl(Worker& owner);
  // Ends the worker's work: closes the connection, destroys suspended jobs,
  // and waits for the listener and for blocking handlers (~Worker).
  void Shutdown();

  // The public calls (see worker/worker.h).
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

  // The Worker handlers are given.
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
    size_t bytes = 0;               // the memory it holds, counted in heldBytes
    // Its cancel, when cancellation by id is enabled (a Dispatch job).
    std::shared_ptr<CancelState> cancel;
    uint64_t began_ns = 0;  // when BEGIN went out (Metrics::Now); 0 for a Cancel
  };
  // A Dispatch or Cancel as it arrived. An asynchronous handler gets these
  // by reference, so a call is kept, at one address, until its job's frame
  // is gone: in `jobs` while the job runs, destroyed after the frame.
  struct JobCall {
    RunningJob run;                  // its id and responseTo
    std::string addr;                // Dispatch's address, or Cancel's directive
    std::string cancelID;            // Cancel's
    StringMap metadata;              // Dispatch's
    Payload data;                    // Dispatch's
    bool dataSharesMessage = false;  // the data holds on to the received message
    void* frame = nullptr;           // the released job, once started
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
  // What the quit queue carries when the last job ended during a stop; no
  // signal has this number.
  static constexpr int kJobsEndedNotice = 255;
  // Where the worker is in its life; moves forward only.
  enum class Phase {
    kServing,   // accepts Dispatch and Cancel
    kDraining,  // stop asked for: refuses Dispatch, serves Cancel, jobs run on
    kStopped,   // STOPPED sent: accepts nothing, sends no event, resumes no job
  };
  // Decide on the call in `out.call` (I/O thread, bus lock held).
  void dispatch(Accepted& out);
  void cancel(Accepted& out);
  // Why a new Dispatch that would hold `bytes` is refused before BEGIN
  // (stopping, too many jobs, too much memory held), or nothing (I/O
  // thread, bus lock held).
  std::optional<ErrorReply> admit(size_t bytes);
  // The memory a received call holds as its job keeps it.
  static size_t heldSize(const JobCall& call);
  // Notes a refusal at a bound (its reply's text), and says so at error
  // level: at once for the first, then at most once a minute.
  void noteRefused(const std::string& why);
  // Once a second on the I/O thread while Connect serves: says at error
  // level, once and then at most once a minute while it lasts, when calls
  // wait on a former dispatcher and when the bus reads nothing of what the
  // worker sends; keeps what the status line shows of the latter.
  void checkHealth();
  // Runs `job` on a task of its own. When no task can be started: logs
  // `failure` and the reason, sends END for the BEGIN already sent, and
  // returns the error reply for the caller.
  std::optional<ErrorReply> runHandler(const RunningJob& run, std::function<void()> job);
  // Starts an asynchronous handler's job on the I/O thread (after the reply
  // was sent); END follows when it ends.
  void startJob(Accepted&& accepted);
  // Resumes a suspended job (I/O thread, bus lock held); after STOPPED it
  // leaves it suspended, to be destroyed with the worker. `job` is its
  // cancel, when it has one.
  void resumeJob(std::coroutine_handle<> h, CancelState* job = nullptr);
  // Ends a cancellable job's wait, once: for what it waited on, or for a
  // cancel (I/O thread, bus lock held).
  void endWait(AsyncWait& wait, bool cancelled);
  // Takes a job that ends (or is destroyed) out of the cancel registry
  // (bus lock held).
  void unregisterCancel(const RunningJob& run);
  // Ends a handler: logs its error with its failure prefix, sends END
  // (unless STOPPED was sent), and wakes a stop that waits for the last job.
  // `blocking` for the blocking form, whose id is in blockingJobs.
  void handlerDone(const Error& err, const RunningJob& run, bool blocking);
  // Destroys the jobs still suspended; the connection is closed by then.
  void destroyJobs();
  // Sends STARTED once (I/O thread, bus lock held).
  void announceStarted();
  // The steps of Connect. `interrupted` tells when a stop was asked for
  // while the bus is slow to answer; a step given up for it leaves *stopAsked
  // set and returns success.
  Error openBus(const std::function<bool()>& interrupted, bool* stopAsked);
  Error takeName(const std::function<bool()>& interrupted, bool* stopAsked);
  Error startListening();
  // The orderly stop, once the quit queue had its first notification.
  Error stop(SignalQueue& quit);
  // Waits until no job runs, the stop deadline `until` passes or a second
  // notification comes; false when the connection was lost meanwhile.
  bool drain(SignalQueue& quit, std::chrono::steady_clock::time_point until);
  // Logs the jobs a stop cuts short, at error level (bus lock held).
  void warnCut();
  // Sends an Event (bus lock held), whatever the phase.
  Error emitEvent(ipc::WorkerEventName name, const std::string& messageID,
                  const std::string& responseTo, const StringMap& data);
  // Builds a Transmit call (bus lock held; perhaps only when a place on the
  // bus is free): a call not sent by STOPPED is not sent at all.
  Result<Message> newTransmitCall(const std::string& addr, const std::string& id,
                                  const std::string& responseTo, const StringMap& metadata,
                                  std::span<const uint8_t> data);
  // Sends END; a failure is logged, there is no one else to tell.
  void emitEnd(const std::string& id, const std::string& responseTo);

  // The filter of all incoming traffic (I/O thread).
  void onMessage(Message& m);
  void onMethodCall(Message& m);
  void onSignal(Message& m);
  void onProperties(Message& m, const std::string& member);
  // Answers Get, GetAll or Set of ipc::kMetricsInterface (worker/metrics_object.cc).
  void serveMetrics(Message& m, const std::string& member, const std::string& property);
  // A counter's or gauge's current value (I/O thread, bus lock held).
  uint64_t metricValue(ipc::Metric metric);
  // Reads a Dispatch's data: in place where it can, for asynchronous
  // handlers. *shared tells whether the data holds on to the message.
  Error readPayload(Message& m, Payload* out, bool* shared);
  void listen();
  // Ends the dispatcher listener and waits for it.
  void stopListener();

  std::string directive;
  StringMap features;  // guarded by featuresMu
  bool remoteContent = false;
  RxFunc rx;
  CancelRxFunc cancelRx;
  AsyncRxFunc asyncRx;
  AsyncCancelRxFunc asyncCancelRx;
  std::unique_ptr<BusConnection> conn;
  // The same connection for the status getters, which any thread may call
  // at any time: set once conn is, cleared before conn goes. Everything
  // else reads conn on the threads that Connect orders after its setting.
  std::atomic<BusConnection*> statusConn{nullptr};
  // Talks to the service manager while Connect serves; null without one.
  std::unique_ptr<ServiceNotifier> notifier;
  std::string objectPath;
  std::string busName;
  EventHandlerFunc eventHandler;

  size_t maxMessageSize = 0;  // 0: by the kind of bus
  std::chrono::milliseconds stopDeadline = kDefaultStopDeadline;
  size_t maxJobs = kDefaultMaxJobs;
  size_t maxJobMemory = kDefaultMaxJobMemory;
  // The running Dispatch jobs by id, for cancellation by id; null unless
  // enabled. Guarded by the bus lock.
  std::unique_ptr<CancelRegistry> cancels;

  // Guarded by the bus lock.
  Phase phase = Phase::kServing;
  // The calls of released jobs that have not ended (or that a stop cut
  // short, until the worker goes).
  JobCalls jobs;
  // The ids of blocking handlers running now.
  std::unordered_multiset<std::string> blockingJobs;

  std::atomic<size_t> running{0};
  std::atomic<uint64_t> served{0};
  // The memory that running handlers hold: what each was counted at when it
  // was accepted, and the metadata that Transmit calls in progress copied.
  std::atomic<size_t> heldBytes{0};
  // What operators read on the bus; written with the bus lock held.
  Metrics metrics;

  // The health check's memory (bus lock held): when its lines were last
  // written, each kind at most once a minute.
  uint64_t refusingLineUsec = 0, formerLineUsec = 0, stalledLineUsec = 0;
  uint64_t formerSinceUsec = 0;  // since when calls wait on a former dispatcher
  // What the health check last found of the unsent output, for the status
  // line.
  size_t unsentMessages = 0, unsentBytes = 0;
  uint64_t outputStalledUsec = 0;
  uint64_t refusals = 0;  // since the last line about them
  static constexpr uint64_t kHealthEveryUsec = 1'000'000;

  // Connect's quit queue, and why the connection was lost (guarded by the
  // bus lock); set while Connect serves.
  SignalQueue* quitQueue = nullptr;
  Error lostErr;
  // Whether STARTED went out: it is sent on the I/O thread the moment the
  // name is ours (NameAcquired or the RequestName reply, whichever comes
  // first), before anything that arrives for the name is handled. Guarded by
  // the bus lock.
  bool startedSent = false;
  Error startedErr;

  std::mutex featuresMu;  // after the bus lock, never before it
  std::unique_ptr<TaskPool> tasks;
  // True once the object is exported: until then the worker's path answers
  // like any other path.
  std::atomic<bool> exported{false};

  // Dispatcher events waiting for the listener, in arrival order.
  struct PendingEvent {
    std::string sender;
    ipc::DispatcherEvent code;
  };
  std::mutex eventsMu;
  std::condition_variable eventsCv;
  std::deque<PendingEvent> events;  // guarded by eventsMu
  bool listening = false;           // guarded by eventsMu
  bool eventsClosed = false;        // guarded by eventsMu
  std::thread listener;
};

}  // namespace tarnwick::worker
