// The books of the method calls a connection has made: which are in flight
// (sent, no reply yet), which wait for a place, who may answer each, and the
// owners of the well-known names whose callers are followed. It decides; the
// connection sends and completes. No sd-bus here, so every rule can be tried
// without a bus.
//
// Calls in flight stay within what the bus allows: when the bus itself refuses
// a call for its limits, the call goes back to the queue, ahead of the calls
// made after it, and no more calls go out than the bus last accepted until a
// reply frees a place. Calls go out in the order they were made.
//
// A reply counts only from the callee: the bus itself for calls to the bus,
// the named peer for a unique name, an owner that the name had since the call
// was made for a name that is followed, and errors from the bus (NoReply,
// ServiceUnknown, ...) for any call. Other replies are dropped and the call
// goes on waiting.
//
// Calls to the bus itself (its driver) take no place in the window: the bus
// counts only calls to its peers among those a connection has in flight, so
// they go out at once, ahead of calls that wait for a place. An operator's
// request that needs the caller's uid, or the worker's probe of the bus,
// must not wait behind calls a slow dispatcher holds.
//
// Thread-safety: none. The owner (BusConnection) guards it with its bus lock.
// The tracker never looks into a CallWaiter; it only keeps the pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/spare_nodes.h"
#include "tarnwick/ipc/interfaces.h"

namespace tarnwick::worker {

class CallWaiter;

class CallTracker {
 public:
  // The bus's own name: its replies and errors are always its own.
  static constexpr std::string_view kBusName = ipc::kBusDriverName;

  // A call and when it was made; queued calls keep this order.
  struct Call {
    CallWaiter* waiter = nullptr;
    uint64_t order = 0;
    bool to_bus = false;  // to the bus itself: outside the window
  };

  // A new call, ordered after every call made before it.
  Call NewCall(CallWaiter* waiter, bool to_bus = false) {
    return Call{waiter, next_order_++, to_bus};
  }
  // Whether `call` may be sent now: a call to the bus always may; another
  // when nothing waits before it and the window has a place.
  bool HasPlace(const Call& call) const {
    return call.to_bus || (queued_.empty() && InFlight() < window_);
  }
  // Puts `call` in the queue at its place by order.
  void Queue(Call call);
  // The oldest queued call, taken out, when the window has a place for it;
  // a call with no waiter otherwise. Once the queue is empty the window is
  // open again.
  Call NextToSend();

  // Records `call` as sent with `serial`, to `destination` (null: none, a
  // direct connection).
  void Sent(uint64_t serial, Call call, const char* destination);

  // What became of a reply.
  enum class Reply {
    kUnknown,         // to no call in flight (not ours, or given up)
    kNotFromCallee,   // dropped: the call goes on waiting
    kLimitsExceeded,  // the bus refused the call for its limits: queued again
    kTaken,           // the call is done; *waiter gets its answer
  };
  // Takes the reply to `serial` from `sender`; `error_name` is the error
  // reply's name, null for a method return.
  Reply TakeReply(uint64_t serial, std::string_view sender, const char* error_name,
                  CallWaiter** waiter);

  // Takes a call its waiter gives up out of the books: true when it was
  // still there (in flight or queued).
  bool Abandon(CallWaiter* waiter);

  // Empties the books, for a connection that ends: every waiter, in the
  // order their calls were made. The window is open again.
  std::vector<CallWaiter*> TakeAll();

  // Follows the owners of `name` from now on (no change for a name already
  // followed). Its owner is unknown until OwnerChanged tells it.
  void Track(const std::string& name);
  bool TracksAny() const { return !tracked_.empty(); }
  // `name` is now owned by `owner` (empty: by nobody). Ignored for a name
  // not followed. A change while calls still wait for the former owner is
  // logged as a warning: they hold places the new owner's calls may need.
  void OwnerChanged(const std::string& name, const std::string& owner);
  // The owner of a followed name now; empty when none or not followed.
  std::string CurrentOwner(const std::string& name) const;

  // Calls in flight to peers (those to the bus are not counted).
  size_t InFlight() const { return pending_.size() - to_bus_in_flight_; }
  // Frees the entries kept for the next calls (see spare_nodes_).
  void ReleaseSpare() { spare_nodes_.Clear(); }
  size_t Queued() const { return queued_.size(); }
  // Calls in flight to a followed name that wait for a reply from an owner
  // the name no longer has.
  size_t OnFormerOwners() const;
  // Calls the bus lets us have in flight now (SIZE_MAX: no limit seen).
  size_t Window() const { return window_; }
  // Calls the bus refused for its limits and that were queued again, since
  // the tracker was made.
  uint64_t Requeued() const { return requeued_; }

 private:
  struct Tracked {
    // The owners the name had, oldest first; index `base` is owners[0].
    std::vector<std::string> owners;
    uint64_t base = 0;
    bool known = false;
  };
  using TrackedEntry = std::pair<const std::string, Tracked>;
  struct Pending {
    Call call;
    // A call to a followed name refers to the name's entry in tracked_
    // (entries never move and are never removed) instead of copying it;
    // a call to any other destination keeps its own copy.
    TrackedEntry* tracked = nullptr;
    std::string destination;
    uint64_t owner_since = 0;  // for a followed destination: its history index at send
    const std::string& Destination() const {
      return tracked != nullptr ? tracked->first : destination;
    }
  };
  using PendingCalls = std::unordered_map<uint64_t, Pending>;

  bool ReplyAllowed(const Pending& p, std::string_view sender) const;
  // The followed name the call `p` went to, or null.
  const Tracked* Followed(const Pending& p) const;
  // Whether the call `p` to the followed name `tr` waits for a reply from an
  // owner the name no longer has.
  static bool WaitsOnFormerOwner(const Pending& p, const Tracked& tr);

  PendingCalls pending_;  // by the call's serial
  // Nodes of calls that have ended, reused for the next calls: a call in
  // flight then costs no allocation of its own.
  SpareNodes<PendingCalls, 1024> spare_nodes_;
  std::deque<Call> queued_;      // waiting for a place, oldest first
  size_t window_ = SIZE_MAX;     // calls the bus lets us have in flight
  size_t to_bus_in_flight_ = 0;  // of pending_, the calls to the bus
  uint64_t requeued_ = 0;
  uint64_t next_order_ = 0;
  std::unordered_map<std::string, Tracked> tracked_;
};

}  // namespace tarnwick::worker
