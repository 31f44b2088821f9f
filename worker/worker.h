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
// program's handler on a task of its own, framed by BEGIN and END events.
// Handlers talk back through Transmit, SetFeature and EmitEvent.
//
// Thread-safety: after NewWorker, Connect is called once, from one thread;
// EmitEvent, SetFeature, GetFeature and Transmit may be called from any
// thread at once, while connected. Handlers run on their own threads.
// Destroying a Worker closes its connection and waits for running handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/types.h"
#include "ipc/interfaces.h"
#include "worker/signal_queue.h"

namespace tarnwick::worker {

class BusConnection;
class Message;
class TaskPool;
class Worker;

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

// The dispatcher's answer to Transmit. On failure the code is -1 and the
// metadata and data carry no meaning.
struct TransmitResult {
  int64_t code = -1;
  StringMap metadata;
  Bytes data;
  Error err;
};

class Worker {
 public:
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Connects, serves, and blocks until one notification arrives on `quit`.
  // Returns success after a clean stop (STOPPED sent), or the first error.
  Error Connect(SignalQueue& quit);

  // For a process about to end after Connect returned: ends the bus
  // connection so that everything sent so far (STOPPED above all) reaches
  // the bus, waiting at most `deadline`, and stops the connection's thread
  // and the dispatcher listener (after the event it is handling). The worker
  // serves no more after it; handlers still running keep running.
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

  const std::string& Directive() const { return directive; }
  const std::string& ObjectPath() const { return objectPath; }
  const std::string& BusName() const { return busName; }

 private:
  friend Result<std::unique_ptr<Worker>> NewWorker(std::string, bool, StringMap, CancelRxFunc,
                                                   RxFunc, EventHandlerFunc);
  Worker();

  // An error reply: a name and a body of one string.
  struct ErrorReply {
    std::string name;
    std::string body;
  };
  std::optional<ErrorReply> dispatch(const std::string& addr, const std::string& id,
                                     const std::string& responseTo, StringMap metadata, Bytes data);
  std::optional<ErrorReply> cancel(const std::string& directive, const std::string& id,
                                   const std::string& cancelID);
  // Runs `job` on a task of its own. When no task can be started: logs
  // `failure` and the reason, sends END for the BEGIN already sent, and
  // returns the error reply for the caller.
  std::optional<ErrorReply> runHandler(const std::string& id, const std::string& responseTo,
                                       const char* failure, std::function<void()> job);
  // Sends END; a failure is logged, there is no one else to tell.
  void emitEnd(const std::string& id, const std::string& responseTo);

  // The filter of all incoming traffic (I/O thread).
  void onMessage(Message& m);
  void onMethodCall(Message& m);
  void onSignal(Message& m);
  void onProperties(Message& m, const std::string& member);
  void listen();
  // Ends the dispatcher listener and waits for it.
  void stopListener();

  std::string directive;
  StringMap features;  // guarded by featuresMu
  bool remoteContent = false;
  RxFunc rx;
  CancelRxFunc cancelRx;
  std::unique_ptr<BusConnection> conn;
  std::string objectPath;
  std::string busName;
  EventHandlerFunc eventHandler;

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

// Builds a worker for `directive`; touches no bus. Fails when the directive
// contains "-".
Result<std::unique_ptr<Worker>> NewWorker(std::string directive, bool remoteContent,
                                          StringMap features, CancelRxFunc cancelRx, RxFunc rx,
                                          EventHandlerFunc eventHandler);

// Lexically cleans a slash-separated path: repeated slashes collapse, "."
// elements go, ".." removes the element before it, no trailing slash.
std::string CleanPath(const std::string& path);

// A new random version-4 UUID in its 36-character lowercase text form.
Result<std::string> NewUUID();

}  // namespace tarnwick::worker
