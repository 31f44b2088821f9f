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

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/types.h"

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
  Error AppendString(const std::string& s);
  Error AppendU32(uint32_t v);
  Error AppendBool(bool v);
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
  Error ReadStringMap(StringMap* out);  // a{ss}
  Error ReadBytes(Bytes* out);          // ay
  // Reads a basic value of `type` into `out` (sized for that type).
  Error ReadBasic(char type, void* out);
  Error Rewind();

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

class BusConnection {
 public:
  // Runs on the I/O thread with the bus lock held, for every incoming method
  // call and signal (replies to our own calls go to their waiters).
  using Filter = std::function<void(Message& message)>;

  // Opens a private connection to `address`: authentication and Hello, with
  // no time limit of our own. Does not start the I/O thread.
  static Result<std::unique_ptr<BusConnection>> Open(const std::string& address);

  // Closes the connection (see Close) and joins the I/O thread.
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // Starts the I/O thread. `on_closed` runs on it once, after the connection
  // was lost (not after Close()).
  Error Start(Filter filter, std::function<void()> on_closed = {});

  // Ends the connection so that everything sent so far reaches the bus, for
  // a process about to exit: writes what is queued, stops the I/O thread,
  // half-closes the socket and discards what the bus still sends until it
  // closes its side too (or `deadline` passes). Closing a socket with unread
  // input would make the bus see a reset and drop the tail of our output.
  Error Shutdown(std::chrono::milliseconds deadline);

  // Stops the I/O thread and closes the connection. Calls still waiting fail
  // with a closed-connection error; later sends and calls fail at once.
  void Close();

  // The bus lock, for grouping several message operations.
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mu_); }

  std::string UniqueName();

  Result<Message> NewSignal(const std::string& path, const std::string& interface,
                            const std::string& member);
  Result<Message> NewMethodCall(const std::string& destination, const std::string& path,
                                const std::string& interface, const std::string& member);
  Result<Message> NewMethodReturn(const Message& call);
  // An error reply named `name`; with a body of one string when `body` is set.
  Result<Message> NewMethodError(const Message& call, const std::string& name,
                                 const std::string* body);

  // The largest message D-Bus carries (the bus may be set lower).
  static constexpr size_t kMaxMessageSize = size_t{128} << 20;

  // Queues `message` for sending; the I/O thread finishes what the socket
  // does not take at once. A message too large for the bus is refused here.
  Error Send(Message& message);

  // Waits until everything queued so far was written to the socket (the
  // I/O thread writes it), or fails when the connection closes or `deadline`
  // passes first. For a process about to end: what sits in sd-bus's queue
  // would be lost, what sits in the socket is not.
  Error Flush(std::chrono::milliseconds deadline);

  // Sends a method call and waits for its reply, without a time limit. An
  // error reply becomes Error::Bus(name, first string of its body or, if it
  // has none, the name); a lost connection an error too.
  Result<Message> Call(Message& call);

  static bool IsValidObjectPath(const std::string& path);

 private:
  friend class Message;
  struct PendingCall;

  explicit BusConnection(sd_bus* bus, int wake_fd);
  void Loop();
  // Has the I/O thread end its loop and waits for it (unless called on it).
  void StopLoop();
  void WakeIfQueued();
  void FailPendingCalls();
  struct Callbacks;  // sd-bus callbacks, defined beside the implementation
  // Takes over one reference to `m`.
  Message Adopt(sd_bus_message* m) { return Message(this, m); }

  std::recursive_mutex mu_;  // the bus lock
  // Guarded by mu_.
  sd_bus* bus_;
  std::set<PendingCall*> pending_;
  bool stopping_ = false;
  bool closed_ = false;
  Filter filter_;
  std::function<void()> on_closed_;

  const int wake_fd_;
  std::thread io_thread_;
};

// Text of a negative errno value returned by sd-bus.
Error ErrnoError(int negative_errno);

}  // namespace tarnwick::worker
