// A plain sd-bus connection for tests, driven by a thread of its own, that records everything it
// receives. Independent of the worker library on purpose: it is the other side of the bus (it
// shares only the library's Error values). A failed sd-bus call, or a call to the bus itself that
// the bus refused, is an Error with the code ErrorCode::kBusFailure and the errno in Errno().
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/base/error.h"
#include "tarnwick/base/types.h"

namespace tarnwick::client {
class Connection;
}

namespace tarnwick::testing {

// A decoded D-Bus value.
struct Value {
  char type = 0;          // y b n q i u x t d s o g h a v r e
  std::string signature;  // of this value, e.g. "u", "a{ss}", "(sd)"
  int64_t i = 0;          // n i x, and h (the fd number as seen in the message, owned by it)
  uint64_t u = 0;         // y q u t
  double d = 0;           // d
  bool b = false;         // b
  std::string s;          // s o g
  // Array elements; for a dict entry (e) the key and the value; for a variant (v) the one value it
  // holds; for a struct (r) the fields. Empty for "ay": see `bytes`.
  std::vector<Value> items;
  // The contents of an "ay", kept packed (and shared between copies) so that recording large
  // payloads stays cheap. Null for every other type.
  std::shared_ptr<const Bytes> bytes;

  // a{ss} (or a{sv} whose variants hold strings) as a map; empty for anything else.
  StringMap AsStringMap() const;
  // The contents of an ay; empty for anything else.
  Bytes AsBytes() const;
  // Readable form with the signature first: `u 4`, `s "x"`, `a{ss} {"k":"v"}`, `ay [01 02]`.
  std::string ToString() const;
  // The same without the leading signature: `4`, `"x"`, `{"k":"v"}`.
  std::string ToStringBare() const;
  bool operator==(const Value& other) const;
};

// Decodes the body of `m` (any valid signature) and rewinds it, so it can be read again. On a
// decode failure returns what was decoded so far and sets *error to the failure (kBusFailure);
// else *error is success.
std::vector<Value> DecodeBody(sd_bus_message* m, Error* error = nullptr);
// Renders a whole body as `u 4, s "x"`.
std::string BodyToString(const std::vector<Value>& body);

// Appends an a{ss} / an ay to a message under construction.
Error AppendStringMap(sd_bus_message* m, const StringMap& map);
Error AppendBytes(sd_bus_message* m, const Bytes& bytes);

// Takes a reference on a message (e.g. a call whose reply is sent later). The last copy must be
// dropped on the peer thread (inside a handler, Run or RunAfter): sd-bus is not thread-safe.
std::shared_ptr<sd_bus_message> Hold(sd_bus_message* m);

// One message as it was received, copied into plain values on the peer thread. This includes
// what sd-bus makes up locally: NoReply errors for timed-out calls and for calls pending when the
// connection drops, and the org.freedesktop.DBus.Local.Disconnected signal.
struct Recorded {
  uint8_t type = 0;  // SD_BUS_MESSAGE_METHOD_CALL / _METHOD_RETURN / _METHOD_ERROR / _SIGNAL
  std::string sender, destination, path, interface, member, error_name, signature;
  uint64_t cookie = 0;
  uint64_t reply_cookie = 0;  // for replies: the cookie of the call they answer
  bool expect_reply = false;
  std::vector<Value> body;
  uint64_t seq = 0;  // arrival order on this connection, from 1
  std::chrono::steady_clock::time_point at;

  bool IsSignal(const std::string& iface, const std::string& member) const;
  bool IsCall(const std::string& iface, const std::string& member) const;
  std::string ToString() const;  // one line, for failure messages
};

// The outcome of a method call made by a BusPeer.
struct Reply {
  bool ok = false;            // a method return arrived
  bool timed_out = false;     // no reply within the timeout
  std::string error_name;     // for error replies, or when the call could not be sent at all
  std::string error_message;  // first string of an error body; empty if the body is empty
  std::string signature;
  std::vector<Value> body;
  Recorded message;  // the reply as recorded (empty when there was none)

  std::string ToString() const;  // for failure messages
};

class BusPeer {
 public:
  using CallHandler = std::function<void(sd_bus_message* call)>;

  // Connects to `address` as a bus client and waits (10 s at most) until Hello was answered. On
  // failure the value is null: kBusFailure when sd-bus failed, kDeadlineExceeded when Hello had
  // no answer in time.
  static Result<std::unique_ptr<BusPeer>> Connect(const std::string& address);
  // Stops the thread and closes the connection. Calls still pending resolve with an error. Work
  // already posted with Run runs first; timers not yet due are dropped.
  ~BusPeer();

  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  const std::string& UniqueName() const { return unique_name_; }
  // False once the connection is gone (e.g. the daemon died). Run keeps working after that; every
  // sd-bus call then fails with ENOTCONN.
  bool connected() const { return connected_.load(); }

  // Runs fn on the peer thread and waits until it ran; called on the peer thread, runs it inline.
  void Run(std::function<void(sd_bus*)> fn);
  // Queues fn for the peer thread without waiting.
  void Post(std::function<void(sd_bus*)> fn);
  // Runs fn on the peer thread after `delay`, without blocking it meanwhile.
  void RunAfter(std::chrono::milliseconds delay, std::function<void(sd_bus*)> fn);

  // org.freedesktop.DBus.RequestName: the reply code (1 = primary owner, 2 = in queue, 3 = exists,
  // 4 = already owner). Flag 4 = do not queue. A refusal of the bus fails with the errno its error
  // name stands for (AccessDenied: EACCES, InvalidArgs: EINVAL, ...), the name in the text.
  Result<uint32_t> RequestName(const std::string& name, uint64_t flags = 4);
  // The ReleaseName reply code (1 = released, 2 = non-existent, 3 = not owner), failing likewise.
  Result<uint32_t> ReleaseName(const std::string& name);
  // Adds / removes a match rule at the daemon, failing likewise. Everything that reaches the
  // connection is recorded, so this is what makes broadcast signals show up in Received().
  Error AddMatch(const std::string& rule);
  Error RemoveMatch(const std::string& rule);

  // Handles incoming method calls on the peer thread (after they were recorded). The handler
  // replies itself, at once or later (Hold the call and reply inside Run / RunAfter). Without a
  // handler calls get org.freedesktop.DBus.Error.UnknownMethod.
  void SetCallHandler(CallHandler handler);
  // Inside a handler (peer thread): the seq of the message being handled, as in Received().
  uint64_t HandlingSeq() const { return handling_seq_; }

  // Calls a method and waits up to `timeout` for the reply. `iface` may be empty (no interface
  // field); `append` fills the body. The sd-bus timeout itself is long, so a late reply is still
  // recorded in Received(). Must not be called on the peer thread (it would wait on itself).
  Reply Call(const std::string& dest, const std::string& path, const std::string& iface,
             const std::string& member, std::function<void(sd_bus_message*)> append = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The same without waiting for the reply: returns once the call was handed to sd-bus (so
  // `append` may capture by reference, and calls leave in the order they were made). The future
  // resolves with the reply, with timed_out after `timeout` (the sd-bus timeout here), or with an
  // error when the connection goes away. Safe to call on the peer thread.
  std::future<Reply> CallAsync(const std::string& dest, const std::string& path,
                               const std::string& iface, const std::string& member,
                               std::function<void(sd_bus_message*)> append = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends a message built on the peer thread (a signal, a call with the no-reply flag, a reply…);
  // build returns a new reference, which Send drops, or null for a message it could not build
  // (EINVAL). Fails when sd_bus_send does.
  Error Send(std::function<sd_bus_message*(sd_bus*)> build);
  // Sends a signal; `destination` empty = broadcast.
  Error EmitSignal(const std::string& destination, const std::string& path,
                   const std::string& iface, const std::string& member,
                   std::function<void(sd_bus_message*)> append = {});

  // Everything received so far, in arrival order.
  std::vector<Recorded> Received() const;
  void ClearReceived();
  // Waits until pred(received) holds (true) or the deadline passes (false). pred runs under the
  // peer's lock: it must not call back into this peer.
  bool WaitFor(std::function<bool(const std::vector<Recorded>&)> pred,
               std::chrono::milliseconds deadline);
  size_t CountSignals(const std::string& iface, const std::string& member) const;
  bool WaitForSignals(const std::string& iface, const std::string& member, size_t n,
                      std::chrono::milliseconds deadline);

 private:
  struct PendingCall;

  BusPeer();
  void Loop(std::string address, std::promise<Error> started);
  Error Open(const std::string& address);
  sd_bus* bus() const;
  void RunTasks();
  void Shutdown();
  void OnDisconnected();
  void FailPending(const char* why);
  void Wake();
  void StartCall(std::shared_ptr<PendingCall> pending, const std::string& dest,
                 const std::string& path, const std::string& iface, const std::string& member,
                 const std::function<void(sd_bus_message*)>& append,
                 std::chrono::microseconds sd_timeout);
  void Finish(PendingCall* pending, Reply reply);
  Recorded Record(sd_bus_message* m);
  bool OnMessage(sd_bus_message* m);
  void OnReply(PendingCall* pending, sd_bus_message* m);
  bool OnPeerThread() const { return std::this_thread::get_id() == thread_id_; }
  Error DaemonCall(const std::string& member, const std::function<void(sd_bus_message*)>& append,
                   uint32_t* code);

  // Peer-thread state. The connection also holds the RunAfter timers.
  std::unique_ptr<client::Connection> conn_;
  CallHandler handler_;
  uint64_t handling_seq_ = 0;
  bool open_ = false;  // the loop still drives the connection
  std::map<PendingCall*, std::shared_ptr<PendingCall>> pending_;

  // Set before Connect returns, then read-only.
  std::string unique_name_;
  std::thread::id thread_id_;

  std::atomic<bool> connected_{false};
  std::atomic<bool> stop_{false};
  int wake_fd_ = -1;
  std::thread thread_;

  std::mutex task_mu_;
  std::vector<std::function<void(sd_bus*)>> tasks_;
  bool tasks_closed_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> received_;
  uint64_t next_seq_ = 1;
};

}  // namespace tarnwick::testing
