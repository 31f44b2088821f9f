// A stand-in for the dispatcher on a private bus: owns its well-known name, records the Transmit
// calls a worker makes and answers them as a test wants (scripted per call or by rule, or by a
// responder of its own), records the workers' Event signals, calls a worker's Dispatch and Cancel,
// sends the dispatcher's Event signal, and can leave the bus and come back as a new owner.
// Installed as part of the test kit (<tarnwick/testing/dispatcher_double.h>).
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnwick/base/error.h"
#include "tarnwick/base/types.h"
#include "tarnwick/testing/bus_peer.h"

namespace tarnwick::testing {

class DispatcherDouble {
 public:
  static constexpr char kBusName[] = "com.orvane.Tarnwick1.Dispatcher1";
  static constexpr char kObjectPath[] = "/com/orvane/Tarnwick1/Dispatcher1";
  static constexpr char kInterface[] = "com.orvane.Tarnwick1.Dispatcher1";
  static constexpr char kTransmitMember[] = "Transmit";
  static constexpr char kEventMember[] = "Event";

  // One Transmit(s addr, s id, s response_to, a{ss} metadata, ay data) call as received.
  struct Transmit {
    std::string sender;
    std::string addr, id, response_to;
    StringMap metadata;
    Bytes data;
    uint64_t seq = 0;  // arrival order on the double's connection, as in peer().Received()
    std::chrono::steady_clock::time_point at;
  };

  // One Event signal of a worker (Event(u code, s id, s response_to, a{ss} data)), as received
  // once WatchEvents was called.
  struct WorkerEvent {
    std::string sender, path;
    uint32_t code = 0;  // 1 BEGIN, 2 END, 3 WORKING, 4 STARTED, 5 STOPPED
    std::string id, response_to;
    StringMap data;
    uint64_t seq = 0;  // arrival order on the double's connection
  };
  static constexpr uint32_t kBegin = 1, kEnd = 2, kWorking = 3, kStarted = 4, kStopped = 5;
  // "BEGIN" ... "STOPPED", or the number.
  static std::string EventName(uint32_t code);

  // How the double answers one Transmit: (i code, a{ss} metadata, ay data), or the error
  // `error_name` with `error_text` when a name is set, or nothing at all (`never`: the caller's
  // call runs into its own timeout); after `delay`.
  struct TransmitAnswer {
    int32_t code = 200;
    StringMap metadata;
    Bytes data;
    std::string error_name, error_text;
    std::chrono::milliseconds delay{0};
    bool never = false;

    static TransmitAnswer Code(int32_t code, std::chrono::milliseconds delay = {}) {
      TransmitAnswer a;
      a.code = code;
      a.delay = delay;
      return a;
    }
    static TransmitAnswer Fail(std::string name, std::string text,
                               std::chrono::milliseconds delay = {}) {
      TransmitAnswer a;
      a.error_name = std::move(name);
      a.error_text = std::move(text);
      a.delay = delay;
      return a;
    }
    static TransmitAnswer Never() {
      TransmitAnswer a;
      a.never = true;
      return a;
    }
  };
  using TransmitMatcher = std::function<bool(const Transmit& t)>;

  // Replies to a Transmit itself (peer thread): any body or error, or no reply yet (Hold the call
  // and reply later inside peer().Run / peer().RunAfter).
  using TransmitResponder = std::function<void(sd_bus_message* call, const Transmit& t)>;

  // Connects and takes the dispatcher's name; fails (null, and the error) if it cannot: with
  // ErrorCode::kAlreadyExists when another connection owns the name.
  static Result<std::unique_ptr<DispatcherDouble>> Start(const std::string& address);
  ~DispatcherDouble();

  DispatcherDouble(const DispatcherDouble&) = delete;
  DispatcherDouble& operator=(const DispatcherDouble&) = delete;

  // An empty responder restores the built-in reply (the default reply, after the reply delay).
  void SetResponder(TransmitResponder responder);
  // The built-in reply; (i 200, a{ss} {}, ay []) unless set.
  void SetDefaultReply(int32_t code, StringMap metadata = {}, Bytes data = {});
  // Sends the built-in reply this long after the call arrived, without blocking the connection.
  void SetReplyDelay(std::chrono::milliseconds delay);

  // Scripted answers, checked in this order before the built-in reply: the answers queued by
  // AnswerNext, one per call, in order; then the rules of AnswerWhen, the newest that matches
  // first. A responder (SetResponder) takes precedence over all of them.
  void AnswerNext(TransmitAnswer answer);
  void AnswerWhen(TransmitMatcher match, TransmitAnswer answer);
  // Drops the queued answers and the rules.
  void ClearAnswers();

  std::vector<Transmit> Transmits() const;
  void ClearTransmits();
  // Waits until at least n Transmit calls were recorded and, for those a responder
  // (SetResponder) took, that responder has returned.
  bool WaitForTransmits(size_t n, std::chrono::milliseconds deadline);

  // The same, with a failure (kDeadlineExceeded) that says how many arrived and what they were.
  Error AwaitTransmits(size_t n, std::chrono::milliseconds timeout);

  // Records the Event signals of every worker from now on (adds a match rule at the bus).
  Error WatchEvents();
  // The Event signals received since WatchEvents, in arrival order (across Leave / Return).
  std::vector<WorkerEvent> Events() const;
  // Waits until an Event with `code` arrived (for the message `id`, unless it is empty); the
  // failure (kDeadlineExceeded) lists the events that did arrive.
  Error AwaitEvent(uint32_t code, const std::string& id, std::chrono::milliseconds timeout);
  // Forgets the Events received so far (and whatever else the double's connection recorded), so
  // that Events and AwaitEvent see only what arrives afterwards: call it before a second worker
  // run on the same double, whose STARTED must not be matched by the first run's. Watching goes
  // on. Transmits are kept (ClearTransmits).
  void ClearEvents();

  // The dispatcher's calls to the worker serving `directive` (its bus name and object path follow
  // from it): Dispatch(s addr, s id, s response_to, a{ss} metadata, ay data), with addr =
  // directive, and Cancel(s directive, s id, s cancel_id). The reply, or what went wrong, is in
  // the Reply (ok, error_name, error_message, timed_out).
  Reply Dispatch(const std::string& directive, const std::string& id, const Bytes& data,
                 const StringMap& metadata = {}, const std::string& response_to = "",
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  Reply Cancel(const std::string& directive, const std::string& id, const std::string& cancel_id,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The bus name of the worker serving `directive`, and its object path.
  static std::string WorkerName(const std::string& directive);
  static std::string WorkerPath(const std::string& directive);

  // Leaves the bus: the name is released and the connection closes, so the dispatcher's name has
  // no owner until Return. Transmit calls made after it returns fail at the bus
  // (ServiceUnknown). Idempotent.
  void Leave();
  // Comes back as a new connection (a new unique name) that owns the dispatcher's name again,
  // watching events again if it did. Recorded Transmits and Events are kept.
  Error Return();

  // Sends the dispatcher's Event signal to `destination` (unicast); append fills the body.
  // Fails as BusPeer::EmitSignal does, and with ENOTCONN after Leave.
  Error SendEvent(const std::string& destination, std::function<void(sd_bus_message*)> append);
  Error SendEvent(const std::string& destination, uint32_t code);

  // Replies (i code, a{ss} metadata, ay data) to a Transmit call; for responders. Fails
  // (kBusFailure) when the reply cannot be made or sent.
  static Error ReplyTransmit(sd_bus_message* call, int32_t code, const StringMap& metadata,
                             const Bytes& data);

  // The double's connection; replaced by Return.
  BusPeer& peer() { return *peer_; }

 private:
  struct Rule {
    TransmitMatcher match;
    TransmitAnswer answer;
  };

  DispatcherDouble() = default;
  Error Connect();
  void OnCall(sd_bus_message* call);
  std::string DescribeTransmits() const;  // under mu_
  bool Handled(size_t n) const;           // under mu_: n calls recorded and out of the responder

  std::string address_;
  bool watching_ = false;                 // test thread only
  std::vector<WorkerEvent> past_events_;  // of connections left behind; test thread only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Transmit> transmits_;
  size_t in_responder_ = 0;  // recorded calls whose responder has not returned
  TransmitResponder responder_;
  int32_t default_code_ = 200;
  StringMap default_metadata_;
  Bytes default_data_;
  std::chrono::milliseconds delay_{0};
  std::vector<TransmitAnswer> next_answers_;
  std::vector<Rule> rules_;

  std::unique_ptr<BusPeer> peer_;  // Destroyed first (see the destructor): it calls OnCall.
  BusPeer* bus_peer_ = nullptr;    // The same, for the peer thread (peer_ changes on Return).
};

}  // namespace tarnwick::testing
