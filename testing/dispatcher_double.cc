/*
 * Answers Transmit calls on the bus peer's thread while a test thread sets up answers, waits, and
 * inspects what arrived. OnCall checks a call, records it under mu_, picks a responder or a
 * built-in answer, and wakes the waits through cv_. Worker events take another path: WatchEvents
 * subscribes to them, the peer records them, and EventsIn decodes that record on each query. Leave
 * and Return drop and remake the connection, with past_events_ carrying over the events seen
 * before. WatchEvents must succeed before AwaitEvent can be used.
 */
#include "tarnwick/testing/dispatcher_double.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "client/message.h"
#include "tarnwick/base/format.h"

namespace tarnwick::testing {
namespace {

// Three strings, a string map and a byte array. ReadTransmit reads in this same order, so the two
// have to change together.
constexpr char kTransmitSignature[] = "sssa{ss}ay";

using client::Str;

// Reads a Transmit body (signature already checked) and rewinds the message for the responder.
int ReadTransmit(sd_bus_message* m, DispatcherDouble::Transmit* t) {
  const char *addr = nullptr, *id = nullptr, *response_to = nullptr;
  int r = sd_bus_message_read(m, "sss", &addr, &id, &response_to);
  if (r < 0) return r;
  t->addr = Str(addr);
  t->id = Str(id);
  t->response_to = Str(response_to);
  r = client::ReadStringMap(m, &t->metadata);
  if (r >= 0) r = client::ReadBytes(m, &t->data);
  if (r < 0) return r;
  // The reads above left the cursor at the end of the body. Rewinding the complete message lets a
  // responder read the arguments again from the first string.
  return sd_bus_message_rewind(m, 1);
}

}  // namespace

Result<std::unique_ptr<DispatcherDouble>> DispatcherDouble::Start(const std::string& address) {
  std::unique_ptr<DispatcherDouble> d(new DispatcherDouble());
  d->address_ = address;
  // On failure d is destroyed on return, along with any connection Connect had opened, so the
  // caller gets a double that owns the name or a null pointer with the error.
  if (Error e = d->Connect()) return {nullptr, e};
  return {std::move(d), Error()};
}

Error DispatcherDouble::Connect() {
  auto [peer, err] = BusPeer::Connect(address_);
  if (err) return err;
  // Set before the handler goes in, because OnCall dereferences it on the peer thread as soon as a
  // call arrives.
  bus_peer_ = peer.get();
  peer_ = std::move(peer);
  DispatcherDouble* self = this;
  // Installed before the name is taken, so no call can find the name without a handler.
  peer_->SetCallHandler([self](sd_bus_message* call) { self->OnCall(call); });
  const std::string what = std::string("cannot own ") + kBusName + ": ";
  auto [r, request_err] = peer_->RequestName(kBusName);
  if (request_err) return Error::Wrap(what, request_err);
  // In the D-Bus protocol 1 means primary owner. With 2 (queued) or 3 (taken), calls to the name
  // would go to another connection, so that is an error here.
  if (r != 1) {
    return Error::WithCode(ErrorCode::kAlreadyExists,
                           what + "RequestName replied " + std::to_string(r));
  }
  return Error();
}

DispatcherDouble::~DispatcherDouble() {
  // The peer thread calls OnCall and runs timers that use this object: stop it first.
  peer_.reset();
}

// Each step runs only if the ones before it succeeded, so the first error is the one returned and
// an incomplete reply is not sent.
Error DispatcherDouble::ReplyTransmit(sd_bus_message* call, int32_t code, const StringMap& metadata,
                                      const Bytes& data) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = sd_bus_message_append(reply, "i", code);
  Error err = r < 0
                  ? Error::FromErrno(r, std::string("cannot make the reply: ") + std::strerror(-r))
                  : Error();
  if (!err) err = AppendStringMap(reply, metadata);
  if (!err) err = AppendBytes(reply, data);
  // With a null bus, sd_bus_send uses the connection the message belongs to, so this static
  // function needs no peer.
  if (!err && (r = sd_bus_send(nullptr, reply, nullptr)) < 0) {
    err = Error::FromErrno(r, std::string("cannot send the reply: ") + std::strerror(-r));
  }
  // Reached on the failure paths too; unref accepts the null left when no reply could be created.
  sd_bus_message_unref(reply);
  return err;
}

void DispatcherDouble::OnCall(sd_bus_message* call) {
  // A call refused here or for its signature returns before it is recorded, so Transmits and the
  // waits do not count it.
  if (!sd_bus_message_is_method_call(call, kInterface, kTransmitMember) ||
      Str(sd_bus_message_get_path(call)) != kObjectPath) {
    sd_bus_reply_method_errorf(call, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s.%s at %s",
                               Str(sd_bus_message_get_interface(call)).c_str(),
                               Str(sd_bus_message_get_member(call)).c_str(),
                               Str(sd_bus_message_get_path(call)).c_str());
    return;
  }
  const char* signature = sd_bus_message_get_signature(call, 1);
  Transmit t;
  // The match is exact: a body of "sss" becomes -EINVAL unread, although its three strings would
  // fit the first three arguments.
  int r = signature && std::strcmp(signature, kTransmitSignature) == 0 ? ReadTransmit(call, &t)
                                                                       : -EINVAL;
  if (r < 0) {
    sd_bus_reply_method_errorf(call, SD_BUS_ERROR_INVALID_ARGS, "Transmit takes (%s), got (%s)",
                               kTransmitSignature, Str(signature).c_str());
    return;
  }
  t.sender = Str(sd_bus_message_get_sender(call));
  t.seq = bus_peer_->HandlingSeq();
  t.at = std::chrono::steady_clock::now();

  TransmitResponder responder;
  TransmitAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    transmits_.push_back(t);
    responder = responder_;
    // Counted under the same lock as the push_back, so a wait cannot see the call as recorded but
    // not yet as being in the responder.
    if (responder) ++in_responder_;
    // Start from the default answer. A queued answer or a matching rule replaces it whole, delay
    // included: after SetReplyDelay(50 ms), an answer from AnswerNext uses its own delay, not 50
    // ms.
    answer.code = default_code_;
    answer.metadata = default_metadata_;
    answer.data = default_data_;
    answer.delay = delay_;
    if (!next_answers_.empty()) {
      answer = std::move(next_answers_.front());
      next_answers_.erase(next_answers_.begin());
    } else {
      // Newest rule first, so a later AnswerWhen overrides an earlier one that matches the same
      // call.
      for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        // The matcher runs with mu_ held, and mu_ is not recursive: a matcher that calls Transmits
        // or another locking method would deadlock.
        if (it->match(t)) {
          answer = it->answer;
          break;
        }
      }
    }
  }
  if (responder) {
    // Runs without mu_, on a copy of the responder, so it may call Transmits or even SetResponder.
    // Waiting in here for its own call would time out, since in_responder_ still counts it.
    responder(call, t);
    // A wait for this call returns only now, so a test sees what its responder did with it.
    {
      std::lock_guard<std::mutex> lock(mu_);
      --in_responder_;
    }
    cv_.notify_all();
    return;
  }
  // Waits are woken before the built-in reply goes out, so a test may see the call recorded while
  // the caller still has no answer.
  cv_.notify_all();
  if (answer.never) return;
  // Captures the answer by value, because a delayed reply runs after OnCall has returned and its
  // locals are gone.
  auto reply = [answer](sd_bus_message* m) {
    if (answer.error_name.empty()) {
      // A caller that left meanwhile has no one to hear of a reply that failed.
      (void)ReplyTransmit(m, answer.code, answer.metadata, answer.data);
    } else {
      client::ReplyError(m, answer.error_name, answer.error_text);
    }
  };
  if (answer.delay.count() > 0) {
    // The held reference keeps the call message alive until the timer fires; the peer thread is
    // free to take other calls meanwhile.
    bus_peer_->RunAfter(answer.delay, [held = Hold(call), reply](sd_bus*) { reply(held.get()); });
  } else {
    reply(call);
  }
}

// Queued answers are used once each, in the order added, and come before the rules of AnswerWhen.
void DispatcherDouble::AnswerNext(TransmitAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  next_answers_.push_back(std::move(answer));
}

// A rule stays in force for any number of calls until ClearAnswers.
void DispatcherDouble::AnswerWhen(TransmitMatcher match, TransmitAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.push_back(Rule{std::move(match), std::move(answer)});
}

// The default reply, its delay and the responder stay as they were.
void DispatcherDouble::ClearAnswers() {
  std::lock_guard<std::mutex> lock(mu_);
  next_answers_.clear();
  rules_.clear();
}

std::string DispatcherDouble::EventName(uint32_t code) {
  static const char* const kNames[] = {"BEGIN", "END", "WORKING", "STARTED", "STOPPED"};
  // Codes start at 1, so 3 gives "WORKING", while 0 and 6 fall outside the table and come back as
  // "0" and "6".
  return code >= 1 && code <= 5 ? kNames[code - 1] : std::to_string(code);
}

// The caller must hold mu_, as AwaitTransmits does; locking here would deadlock.
std::string DispatcherDouble::DescribeTransmits() const {
  std::string out;
  for (const auto& t : transmits_) {
    out += "\n  Transmit addr=" + t.addr + " id=" + t.id + " response_to=" + t.response_to +
           " data=" + Quote(std::string(t.data.begin(), t.data.end())) + " metadata={";
    for (const auto& [k, v] : t.metadata) out += Quote(k) + ":" + Quote(v) + ",";
    // Drops the comma after the last pair. With no metadata the last character is '{', so nothing
    // is removed.
    if (out.back() == ',') out.pop_back();
    out += "}";
  }
  return out.empty() ? " none" : out;
}

bool DispatcherDouble::Handled(size_t n) const {
  // The calls still in the responder are the newest ones recorded (one at most: the peer
  // thread runs it), also when the record was cleared meanwhile.
  return transmits_.size() >= n + in_responder_;
}

// Waits on the same condition as WaitForTransmits but describes the recorded calls on timeout. The
// count reported can already be n if a responder was still running at the deadline.
Error DispatcherDouble::AwaitTransmits(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (cv_.wait_for(lock, timeout, [&] { return Handled(n); })) return Error();
  return Error::WithCode(ErrorCode::kDeadlineExceeded,
                         "waited " + std::to_string(timeout.count()) + " ms for " +
                             std::to_string(n) + " Transmit calls; " +
                             std::to_string(transmits_.size()) + " arrived:" + DescribeTransmits());
}

namespace {

constexpr char kWorkerIface[] = "com.orvane.Tarnwick1.Worker1";

std::vector<DispatcherDouble::WorkerEvent> EventsIn(const std::vector<Recorded>& received) {
  std::vector<DispatcherDouble::WorkerEvent> out;
  for (const auto& r : received) {
    // The signature and size checks make the fixed indexes below valid. An Event with another body
    // is skipped, so it appears neither in Events nor in a timeout message.
    if (!r.IsSignal(kWorkerIface, "Event") || r.signature != "ussa{ss}" || r.body.size() != 4) {
      continue;
    }
    DispatcherDouble::WorkerEvent e;
    e.sender = r.sender;
    e.path = r.path;
    e.code = static_cast<uint32_t>(r.body[0].u);
    e.id = r.body[1].s;
    e.response_to = r.body[2].s;
    e.data = r.body[3].AsStringMap();
    e.seq = r.seq;
    out.push_back(std::move(e));
  }
  return out;
}

Reply NotOnTheBus() {
  Reply r;
  r.error_name = "org.freedesktop.DBus.Error.Disconnected";
  r.error_message = "the dispatcher double has left the bus (Leave)";
  return r;
}

// An empty id matches an event with any id.
bool Matches(const DispatcherDouble::WorkerEvent& e, uint32_t code, const std::string& id) {
  return e.code == code && (id.empty() || e.id == id);
}

}  // namespace

Error DispatcherDouble::WatchEvents() {
  if (!peer_) {
    return Error::FromErrno(ENOTCONN, "the dispatcher double has left the bus (Leave)");
  }
  if (Error e = peer_->AddMatch(std::string("type='signal',interface='") + kWorkerIface +
                                "',member='Event'")) {
    return Error::Wrap("cannot watch the workers' events: ", e);
  }
  // Stays set through Leave, which tells Return to subscribe again: a match rule belongs to one
  // connection and goes with it.
  watching_ = true;
  return Error();
}

// Events from earlier connections come first, then those of the current one, decoded afresh on
// each call.
std::vector<DispatcherDouble::WorkerEvent> DispatcherDouble::Events() const {
  std::vector<WorkerEvent> out = past_events_;
  if (peer_) {
    auto now = EventsIn(peer_->Received());
    out.insert(out.end(), now.begin(), now.end());
  }
  return out;
}

void DispatcherDouble::ClearEvents() {
  past_events_.clear();
  if (peer_) peer_->ClearReceived();
}

Error DispatcherDouble::AwaitEvent(uint32_t code, const std::string& id,
                                   std::chrono::milliseconds timeout) {
  if (!watching_)
    return Error::WithCode(ErrorCode::kInternal, "AwaitEvent needs WatchEvents first");
  // Events that arrived before the call count too, even from before a Leave. To wait for a new
  // one, call ClearEvents first.
  for (const auto& e : past_events_) {
    if (Matches(e, code, id)) return Error();
  }
  if (peer_ && peer_->WaitFor(
                   [&](const std::vector<Recorded>& received) {
                     for (const auto& e : EventsIn(received)) {
                       if (Matches(e, code, id)) return true;
                     }
                     return false;
                   },
                   timeout)) {
    return Error();
  }
  std::string seen;
  for (const auto& e : Events()) {
    seen += "\n  " + EventName(e.code) + (e.id.empty() ? "" : " id=" + e.id) +
            (e.response_to.empty() ? "" : " response_to=" + e.response_to) + " from " + e.sender;
  }
  return Error::WithCode(ErrorCode::kDeadlineExceeded,
                         "waited " + std::to_string(timeout.count()) + " ms for " +
                             EventName(code) + (id.empty() ? "" : " of " + id) +
                             "; the events that arrived:" + (seen.empty() ? " none" : seen));
}

// For the directive "echo" this gives "com.orvane.Tarnwick1.Worker1.echo", and WorkerPath gives
// "/com/orvane/Tarnwick1/Worker1/echo".
std::string DispatcherDouble::WorkerName(const std::string& directive) {
  return std::string(kWorkerIface) + "." + directive;
}

std::string DispatcherDouble::WorkerPath(const std::string& directive) {
  return "/com/orvane/Tarnwick1/Worker1/" + directive;
}

Reply DispatcherDouble::Dispatch(const std::string& directive, const std::string& id,
                                 const Bytes& data, const StringMap& metadata,
                                 const std::string& response_to,
                                 std::chrono::milliseconds timeout) {
  if (!peer_) return NotOnTheBus();
  return peer_->Call(
      WorkerName(directive), WorkerPath(directive), kWorkerIface, "Dispatch",
      [&](sd_bus_message* m) {
        // The wire order is directive, id, response_to, metadata, data, which differs from the
        // parameter order of Dispatch.
        sd_bus_message_append(m, "sss", directive.c_str(), id.c_str(), response_to.c_str());
        // A message that could not be completed fails to send: the Reply says so.
        (void)AppendStringMap(m, metadata);
        (void)AppendBytes(m, data);
      },
      timeout);
}

Reply DispatcherDouble::Cancel(const std::string& directive, const std::string& id,
                               const std::string& cancel_id, std::chrono::milliseconds timeout) {
  if (!peer_) return NotOnTheBus();
  return peer_->Call(
      WorkerName(directive), WorkerPath(directive), kWorkerIface, "Cancel",
      [&](sd_bus_message* m) {
        sd_bus_message_append(m, "sss", directive.c_str(), id.c_str(), cancel_id.c_str());
      },
      timeout);
}

void DispatcherDouble::Leave() {
  if (!peer_) return;
  if (watching_) {
    // The record belongs to the peer and is lost with it, so its events are copied out before the
    // reset below.
    auto events = EventsIn(peer_->Received());
    past_events_.insert(past_events_.end(), events.begin(), events.end());
  }
  // The name is given up before the connection closes: the bus answers the release only once
  // the name is gone, so a call made after Leave cannot still be routed to this connection (a
  // bus that takes the hang-up later would fail it with NoReply, not ServiceUnknown). A bus that
  // cannot answer loses the name with the connection anyway.
  (void)peer_->ReleaseName(kBusName);
  peer_.reset();
  // Cleared after the reset, since OnCall may use the pointer until the peer's thread has stopped.
  bus_peer_ = nullptr;
}

Error DispatcherDouble::Return() {
  // Does nothing if the double has already left, so Return also works as a plain reconnect.
  Leave();
  if (Error e = Connect()) return e;
  return watching_ ? WatchEvents() : Error();
}

void DispatcherDouble::SetResponder(TransmitResponder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  responder_ = std::move(responder);
}

// Affects calls that arrive later; a delayed reply already scheduled keeps the answer it copied.
void DispatcherDouble::SetDefaultReply(int32_t code, StringMap metadata, Bytes data) {
  std::lock_guard<std::mutex> lock(mu_);
  default_code_ = code;
  default_metadata_ = std::move(metadata);
  default_data_ = std::move(data);
}

void DispatcherDouble::SetReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = delay;
}

std::vector<DispatcherDouble::Transmit> DispatcherDouble::Transmits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return transmits_;
}

void DispatcherDouble::ClearTransmits() {
  std::lock_guard<std::mutex> lock(mu_);
  transmits_.clear();
}

bool DispatcherDouble::WaitForTransmits(size_t n, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return Handled(n); });
}

Error DispatcherDouble::SendEvent(const std::string& destination,
                                  std::function<void(sd_bus_message*)> append) {
  if (!peer_) {
    return Error::FromErrno(ENOTCONN, "the dispatcher double has left the bus (Leave)");
  }
  return peer_->EmitSignal(destination, kObjectPath, kInterface, kEventMember, std::move(append));
}

Error DispatcherDouble::SendEvent(const std::string& destination, uint32_t code) {
  // The body is the code alone, a single "u"; use the other overload for more arguments.
  return SendEvent(destination, [code](sd_bus_message* m) { sd_bus_message_append(m, "u", code); });
}

}  // namespace tarnwick::testing
