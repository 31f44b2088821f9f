// The one seam between the worker library and sd-bus.
//
// BusConnection owns a private bus connection and the I/O thread that drives
// it. sd-bus objects are not thread-safe, and message reference counts touch
// the bus too, so every sd_bus_* and sd_bus_message_* call made through this
// seam happens under one recursive "bus lock". The I/O thread holds the lock
// while it processes input and releases it while it polls; other threads send
// under the lock and wake the loop through an eventfd when output is left
// queued. Blocking calls are made asynchronously and waited on outside the
// lock, without a time limit, so any thread may call while the loop keeps
// reading. All incoming traffic reaches one filter on the I/O thread.
//
// The connection keeps the books of its method calls in a CallTracker and of
// its unwritten output in an OutputBacklog; its method calls are implemented
// in bus_calls.cc, its output in bus_output.cc.
//
// Ownership and thread-safety: the Worker owns the connection, which owns the
// sd_bus, the eventfd and the I/O thread. Every public member may be called
// from any thread, except that the filter runs on the I/O thread with the bus
// lock held and must not block on anything that needs the I/O thread (Call,
// for instance). Members say which lock guards them, or that they are
// constant after construction.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/thread_annotations.h"
#include "tarnwick/base/error.h"
#include "tarnwick/base/types.h"
#include "worker/bus/bus_message.h"
#include "worker/bus/bus_mutex.h"
#include "worker/bus/call_tracker.h"
#include "worker/bus/output_backlog.h"
#include "worker/bus/timers.h"

typedef struct sd_bus sd_bus;

namespace tarnwick::worker {

class BusConnection;

// One method call in progress, seen from the connection. The caller owns it
// and keeps it alive until Complete has run (or, for a waiter that is only
// completed on the I/O thread, until the connection has been closed).
class CallWaiter {
 public:
  virtual ~CallWaiter() = default;
  // Builds the call. It may be asked again, for a fresh message, when the
  // bus refused the call for its limits; it runs on whatever thread sends
  // the call (the I/O thread when the call waited for a place).
  virtual Result<Message> Build() = 0;
  // The reply, or why there is none; runs exactly once, with the bus lock
  // held. A waiter with io_thread_only set is completed only on the I/O
  // thread: when the connection is closed from another thread it is dropped
  // without Complete (its owner is being destroyed too). Others may be
  // completed on the thread that closes the connection.
  virtual void Complete(Message reply, Error err) = 0;
  // The bus refused the call for its limits: it waits in the queue again,
  // to be built and sent once more (I/O thread, bus lock held).
  virtual void Requeued() {}

  bool io_thread_only = false;
  // A call to the bus itself: it goes out at once, outside the window of
  // calls to peers that the bus limits (see StartCall).
  bool to_bus = false;
};

class BusConnection {
 public:
  // Runs on the I/O thread with the bus lock held, for every incoming method
  // call and signal (replies to our own calls go to their waiters).
  using Filter = std::function<void(Message& message)>;

  // Asked now and then while a call waits for a bus that may never answer:
  // true gives the wait up.
  using Interrupted = std::function<bool()>;

  // Opens a private connection to `address`: authentication and Hello, with
  // no time limit of our own, but given up (ECANCELED) as soon as
  // `interrupted` says so. Does not start the I/O thread. The connection
  // takes no file descriptors: the worker has no use for them, so the bus
  // refuses messages that carry any at their sender.
  static Result<std::unique_ptr<BusConnection>> Open(const std::string& address,
                                                     const Interrupted& interrupted = {});

  // Closes the connection (see Close) and joins the I/O thread.
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // Starts the I/O thread. `on_closed` runs on it once, after the connection
  // was lost (not after Close()), with the reason; the connection is closed
  // by then (the bus sees us gone) and calls in progress have failed. The
  // loop goes on running timers until Close.
  Error Start(Filter filter, std::function<void(const Error&)> on_closed = {});

  // Ends the connection so that everything sent so far reaches the bus, for
  // a process about to exit: writes what is queued, stops the I/O thread,
  // half-closes the socket and discards what the bus still sends until it
  // closes its side too (or `deadline` passes). Closing a socket with unread
  // input would make the bus see a reset and drop the tail of our output.
  Error Shutdown(std::chrono::milliseconds deadline);

  // Stops the I/O thread and closes the connection. Calls still waiting fail
  // with a closed-connection error (or are dropped, see CallWaiter); timers
  // are forgotten; later sends and calls fail at once.
  void Close();

  // The bus lock, for grouping several message operations (hold it with a
  // BusLock).
  BusMutex& Mutex() RETURN_CAPABILITY(mu_) { return mu_; }

  // True on the I/O thread.
  bool OnIoThread() const {
    return io_thread_token_.load(std::memory_order_relaxed) == ThisThreadToken();
  }

  std::string UniqueName();

  // The names are C strings: most are the protocol's constants, which need
  // no std::string made for every message.
  Result<Message> NewSignal(const char* path, const char* interface, const char* member);
  // `interface` may be null (none).
  Result<Message> NewMethodCall(const char* destination, const char* path, const char* interface,
                                const char* member);
  Result<Message> NewMethodReturn(const Message& call);
  // An error reply named `name`; with a body of one string when `body` is set.
  Result<Message> NewMethodError(const Message& call, const std::string& name,
                                 const std::string* body);

  // The largest message D-Bus carries; a bus may be set lower.
  static constexpr size_t kMaxMessageSize = size_t{128} << 20;
  // What a stock system bus accepts (its max_message_size).
  static constexpr size_t kSystemBusMaxMessageSize = size_t{32} << 20;
  // The largest message this connection sends: a bus drops a peer that sends
  // more than it accepts. kMaxMessageSize unless set.
  void SetMaxMessageSize(size_t bytes);
  size_t MaxMessageSize();

  // Queues `message` for sending; the I/O thread finishes what the socket
  // does not take at once. A message too large for the bus is refused here.
  Error Send(Message& message);

  // Waits until everything queued so far was written to the socket (the
  // I/O thread writes it), or fails when the connection closes or `deadline`
  // passes first. For a process about to end: what sits in sd-bus's queue
  // would be lost, what sits in the socket is not.
  Error Flush(std::chrono::milliseconds deadline);

  // Makes a method call; its reply (or failure) goes to `waiter`, without a
  // time limit. Fails at once, without Complete, when the call cannot be
  // built or sent; otherwise Complete runs later, never inside this call.
  //
  // The calls in progress stay within what the bus allows: when the bus
  // itself refuses a call for its limits (LimitsExceeded), the call waits in
  // a queue and is sent again when a call in progress completes, and no more
  // calls are put in flight than the bus last accepted until a reply frees a
  // place. Calls go out in the order they were made. A call to the bus
  // itself (CallWaiter::to_bus) is not limited so and goes out at once.
  //
  // A reply counts only from the callee: the bus itself for calls to the
  // bus, the named peer for a unique name, an owner that the name had since
  // the call was made for a name followed with TrackName, and errors from
  // the bus (NoReply, ServiceUnknown, ...) for any call. Other replies are
  // dropped and the call goes on waiting.
  Error StartCall(CallWaiter* waiter);

  // Takes a call that its waiter gives up out of the connection's books:
  // true when it was still there (Complete will not run), false when it has
  // completed already.
  bool Abandon(CallWaiter* waiter);

  // Makes the method call that `build` builds (perhaps more than once, see
  // StartCall) and waits for its reply, without a time limit. An error reply
  // becomes Error::Bus(name, first string of its body or, if it has none,
  // the name); a lost connection an error too. Not on the I/O thread: it
  // would wait for itself. `on_reply`, when set, sees the reply (or the
  // failure) first, with the bus lock held, on the thread that completes the
  // call (the I/O thread for a reply), and may change the error.
  // With `interrupted`, the wait is given up (ECANCELED) as soon as it says
  // so; a reply that comes later is dropped.
  Result<Message> Call(const std::function<Result<Message>()>& build,
                       std::function<void(Message&, Error&)> on_reply = {},
                       const Interrupted& interrupted = {});

  // Follows the owner of the well-known name `name` from now on (a match on
  // the bus's NameOwnerChanged for it, and one GetNameOwner), for checking
  // who may reply to calls to it and for CurrentOwner. Waits until the
  // owner is known (or `interrupted` gives the wait up). Not on the I/O
  // thread. A change of owner while calls still wait for the former one is
  // logged as a warning: they hold places the new owner's calls may need.
  Error TrackName(const std::string& name, const Interrupted& interrupted = {});
  // The unique name that owns a tracked name now; empty when none (or when
  // the name is not tracked).
  std::string CurrentOwner(const std::string& name);

  // Calls `callback` on the I/O thread, with the bus lock held, at or after
  // `deadline_usec` (CLOCK_MONOTONIC, see MonotonicUsec). Timers keep running
  // after the connection was lost, until Close.
  void AddTimer(uint64_t deadline_usec, std::function<void()> callback);

  // Output that waits to be written, because the bus does not read as fast
  // as we send: an upper estimate of its bytes (the messages queued in
  // sd-bus, the first perhaps written in part) and, while any waits, how
  // long the bus has read none of it (0 when nothing waits or it moves).
  // How far it moved is looked at when this is asked (at most every second
  // or so is enough): what the socket holds and the count of messages left.
  using Output = OutputBacklog::Report;
  Output UnsentOutput();
  // Just the bytes, for admission (cheap: no system call).
  size_t UnsentBytes();

  // Calls in progress (sent, no reply yet) and waiting for a place; for
  // status reports and tests.
  size_t CallsInFlight();
  size_t CallsQueued();
  // Calls in progress to a tracked name that wait for a reply from an owner
  // the name no longer has.
  size_t CallsOnFormerOwners();
  // Calls the bus refused for its limits and queued again, since start.
  uint64_t CallsRequeued();
  // Frees what the books keep for the next calls, after a burst of them.
  void ReleaseSpareMemory();

  static bool IsValidObjectPath(const std::string& path);

 private:
  explicit BusConnection(sd_bus* bus, int wake_fd);

  // The I/O thread's loop, and what it runs with the bus lock held.
  void Loop() EXCLUDES(mu_);
  void RunTimers() REQUIRES(mu_);
  // A reply or an error reply to one of our calls.
  void OnReply(Message& reply) REQUIRES(mu_);

  // Has the I/O thread end its loop and waits for it (unless called on it).
  // Takes the bus lock for a moment; must not be called with it held from
  // another thread than the I/O thread, whose loop needs it to end.
  void StopLoop();
  // Wakes the loop from its poll.
  void Wake();

  // Any thread, with the bus lock held.
  // Wakes the loop when output waits that the I/O thread must finish.
  void WakeIfQueued() REQUIRES(mu_);
  // Fails every call in flight or queued; on the I/O thread it completes
  // all waiters, elsewhere it drops the io_thread_only ones.
  void FailPendingCalls(const Error& err) REQUIRES(mu_);
  // Refuses a message too large for the bus (see SetMaxMessageSize).
  Error CheckSize(const Message& message) REQUIRES(mu_);
  // Builds `call` and sends it; on failure returns the error and keeps nothing.
  Error SendCall(CallTracker::Call call) REQUIRES(mu_);
  // Sends queued calls while there is a place.
  void Pump() REQUIRES(mu_);
  // Keeps the books of unsent output after sd-bus took a message of `size`
  // bytes (0: none taken, only written).
  void NoteOutput(size_t size) REQUIRES(mu_);
  // What a message's header takes on the wire, about, beyond the body whose
  // size a Message keeps: for the books of unsent output.
  static constexpr size_t kHeaderBytes = 256;
  struct Callbacks;  // sd-bus callbacks, defined beside the implementation
  // Takes over one reference to `m`.
  Message Adopt(sd_bus_message* m) { return Message(&mu_, m); }

  // The bus lock, shared with the messages handed out by Message::Share,
  // which may outlive the connection. Both constant after construction.
  const std::shared_ptr<BusMutex> shared_mu_ = std::make_shared<BusMutex>();
  BusMutex& mu_ = *shared_mu_;

  sd_bus* bus_ GUARDED_BY(mu_);  // null once closed by Close
  CallTracker calls_ GUARDED_BY(mu_);
  Timers timers_ GUARDED_BY(mu_);
  size_t max_message_size_ GUARDED_BY(mu_) = kMaxMessageSize;
  OutputBacklog backlog_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;  // the loop is asked to end
  bool closed_ GUARDED_BY(mu_) = false;    // no more sends: lost, closed or shut down
  // Set by Start, run on the I/O thread.
  Filter filter_ GUARDED_BY(mu_);
  std::function<void(const Error&)> on_closed_ GUARDED_BY(mu_);

  const int wake_fd_;  // eventfd that wakes the loop's poll
  // Started by Start, joined by StopLoop: the owner's thread only (the loop
  // could not end while its joiner held the bus lock).
  std::thread io_thread_;
  std::atomic<const void*> io_thread_token_{nullptr};  // the I/O thread's, while Loop runs
};

}  // namespace tarnwick::worker
