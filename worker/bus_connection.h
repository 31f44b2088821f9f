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
// Thread-safety: every public member may be called from any thread, except
// that the filter runs on the I/O thread with the bus lock held and must not
// block on anything that needs the I/O thread (Call, for instance).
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

#include "base/error.h"
#include "base/types.h"
#include "internal/spare_nodes.h"
#include "worker/bus_mutex.h"
#include "worker/timers.h"

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;

namespace tarnwick::worker {

class BusConnection;

// A reference to one sd-bus message, dropped under the bus lock. Reading and
// writing the body go through these methods, which take the bus lock; hold
// BusConnection::Lock() around a sequence of them to take it only once.
// A Message is used by one thread at a time.
class Message {
 public:
  Message() = default;
  ~Message();
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  explicit operator bool() const { return m_ != nullptr; }

  bool IsMethodCall() const;
  bool IsSignal() const;
  // Header fields; empty when the message has none.
  std::string_view Path() const;
  std::string_view Interface() const;
  std::string_view Member() const;
  std::string_view Sender() const;
  std::string_view Destination() const;
  std::string_view Signature() const;
  // False for a call sent with the no-reply-expected flag.
  bool ExpectsReply() const;

  // Writing the body.
  Error AppendString(std::string_view s);
  Error AppendU32(uint32_t v);
  Error AppendBool(bool v);
  Error AppendU64(uint64_t v);
  Error AppendDouble(double v);
  Error AppendStringMap(const StringMap& map);                    // a{ss}
  Error AppendBytes(const uint8_t* data, size_t size);            // ay
  Error AppendStringArray(const std::vector<std::string>& list);  // as
  Error OpenContainer(char type, const char* contents);
  Error CloseContainer();

  // Reading the body. PeekType returns the next value's type character and,
  // for containers, its contents signature; '\0' at the end of the body or of
  // the current container.
  char PeekType(std::string* contents = nullptr);
  Error ReadString(std::string* out);
  Error ReadU32(uint32_t* out);
  Error ReadStringMap(StringMap* out);        // a{ss}
  Error ReadStringVariant(std::string* out);  // v holding an s; fails for any other v
  Error ReadBytes(Bytes* out);                // ay
  // Reads a basic value of `type` into `out` (sized for that type).
  Error ReadBasic(char type, void* out);
  Error Rewind();
  // Reads an ay without copying it: *data points into the message and stays
  // valid while the message lives. Fails for an array that cannot be read in
  // place (another byte order); ReadBytes reads those.
  Error ReadBytesInPlace(const uint8_t** data, size_t* size);

  // A shared reference to the same message, for holding on to data read in
  // place: its copies may be kept by anyone for as long as they like, on
  // any thread. The last one drops the message under the bus lock, which
  // it keeps alive for that: the connection may be gone by then (the
  // message keeps sd-bus's own object of the bus alive until it goes).
  std::shared_ptr<const void> Share() const;
  // Another reference to the same message, for answering a call later from
  // the connection's own callbacks; dropped under the bus lock like any
  // Message, so not past the connection.
  Message Ref() const;

 private:
  friend class BusConnection;
  Message(BusConnection* conn, sd_bus_message* m) : conn_(conn), m_(m) {}
  void Reset();

  BusConnection* conn_ = nullptr;
  sd_bus_message* m_ = nullptr;
  // An upper estimate of the body's wire size, kept by the Append methods:
  // sd-bus does not tell, and a message over the bus's limit gets the whole
  // connection dropped by the bus.
  size_t size_ = 0;
};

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

  bool io_thread_only = false;

 private:
  friend class BusConnection;
  uint64_t order_ = 0;  // when the call was made; queued calls keep this order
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
  // place. Calls go out in the order they were made.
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
  struct Output {
    size_t bytes = 0;
    size_t messages = 0;
    uint64_t stalledUsec = 0;
  };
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
  // Calls the bus refused for its limits and queued again, since start; any
  // thread.
  uint64_t CallsRequeued() const { return calls_requeued_.load(std::memory_order_relaxed); }

  static bool IsValidObjectPath(const std::string& path);

 private:
  friend class Message;
  struct Tracked {
    // The owners the name had, oldest first; index `base` is owners[0].
    std::vector<std::string> owners;
    uint64_t base = 0;
    bool known = false;
  };
  using TrackedEntry = std::pair<const std::string, Tracked>;
  struct Pending {
    CallWaiter* waiter = nullptr;
    // A call to a followed name refers to the name's entry in tracked_
    // (entries never move and are never removed) instead of copying it;
    // a call to any other destination keeps its own copy.
    TrackedEntry* tracked = nullptr;
    std::string destination;
    uint64_t owner_since = 0;  // for a tracked destination: its history index at send
    const std::string& Destination() const {
      return tracked != nullptr ? tracked->first : destination;
    }
  };
  using PendingCalls = std::unordered_map<uint64_t, Pending>;

  explicit BusConnection(sd_bus* bus, int wake_fd);
  void Loop();
  // Has the I/O thread end its loop and waits for it (unless called on it).
  void StopLoop();
  void WakeIfQueued();
  // Fails every call in progress or queued; on the I/O thread it completes
  // all waiters, elsewhere it drops the io_thread_only ones.
  void FailPendingCalls(const Error& err);
  // Builds and sends one call; on failure returns the error and keeps nothing.
  Error SendCall(CallWaiter* waiter);
  // Sends queued calls while there is a place.
  void Pump();
  // A reply or an error reply to one of our calls (I/O thread).
  void OnReply(Message& reply);
  // NameOwnerChanged from the bus, for a tracked name (I/O thread).
  void OnOwnerChanged(const std::string& name, const std::string& owner);
  bool ReplyAllowed(const Pending& p, std::string_view sender);
  // The followed name the call `p` went to, or null.
  const Tracked* Followed(const Pending& p);
  // Whether the call `p` to the tracked name `tr` waits for a reply from an
  // owner the name no longer has.
  static bool WaitsOnFormerOwner(const Pending& p, const Tracked& tr);
  void RunTimers();
  // Keeps the books of unsent output after sd-bus took a message of `size`
  // bytes (0: none taken, only written) (bus lock held).
  void NoteOutput(size_t size);
  struct Callbacks;  // sd-bus callbacks, defined beside the implementation
  // Takes over one reference to `m`.
  Message Adopt(sd_bus_message* m) { return Message(this, m); }

  // The bus lock, shared with the messages handed out by Message::Share,
  // which may outlive the connection.
  const std::shared_ptr<BusMutex> shared_mu_ = std::make_shared<BusMutex>();
  BusMutex& mu_ = *shared_mu_;
  // Guarded by mu_.
  sd_bus* bus_;
  PendingCalls pending_;  // by the call's serial
  // Nodes of calls that have ended, reused for the next calls: a call in
  // progress then costs no allocation of its own.
  SpareNodes<PendingCalls, 1024> spare_nodes_;
  std::deque<CallWaiter*> queued_;  // waiting for a place, oldest first
  size_t window_ = SIZE_MAX;        // calls the bus lets us have in flight
  uint64_t next_order_ = 0;
  // Calls queued again after the bus refused them for its limits, for the
  // metrics: written under mu_, read from any thread.
  std::atomic<uint64_t> calls_requeued_{0};
  std::unordered_map<std::string, Tracked> tracked_;
  Timers timers_;
  size_t max_message_size_ = kMaxMessageSize;
  // The sizes of the messages sd-bus holds unwritten, oldest first, and
  // their sum. Messages sd-bus queues on its own (a Hello, a match) are not
  // in it; they only make the count look fuller, never emptier.
  std::deque<size_t> unsent_sizes_;
  size_t unsent_bytes_ = 0;
  // For telling a bus that reads nothing from one that reads slowly: what
  // was left when last looked at, and when it last moved.
  uint64_t unsent_seen_messages_ = 0;
  int unsent_seen_socket_ = -1;
  uint64_t unsent_moved_usec_ = 0;
  bool stopping_ = false;
  bool closed_ = false;
  Filter filter_;
  std::function<void(const Error&)> on_closed_;

  const int wake_fd_;
  std::thread io_thread_;
  std::atomic<const void*> io_thread_token_{nullptr};  // the I/O thread's, while Loop runs
};

// Text of a negative errno value returned by sd-bus.
Error ErrnoError(int negative_errno);

}  // namespace tarnwick::worker
