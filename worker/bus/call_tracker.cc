#include "worker/bus/call_tracker.h"

#include <algorithm>
#include <cstring>

#include "tarnwick/ipc/errors.h"
#include "tarnwick/log/log.h"

namespace tarnwick::worker {

namespace {

constexpr const char* kLimitsExceeded = ipc::kLimitsExceededErrorName.data();
// Owners a followed name keeps in its history before those no call in
// flight may hear from are forgotten.
constexpr size_t kOwnersKept = 64;

}  // namespace

void CallTracker::Queue(Call call) {
  if (queued_.empty() || queued_.back().order < call.order) {
    queued_.push_back(call);  // a new call: the usual case
    return;
  }
  auto pos = std::upper_bound(queued_.begin(), queued_.end(), call,
                              [](const Call& a, const Call& b) { return a.order < b.order; });
  queued_.insert(pos, call);
}

CallTracker::Call CallTracker::NextToSend() {
  if (queued_.empty()) {
    window_ = SIZE_MAX;
    return Call{};
  }
  if (InFlight() >= window_) return Call{};
  Call next = queued_.front();
  queued_.pop_front();
  return next;
}

void CallTracker::Sent(uint64_t serial, Call call, const char* destination) {
  Pending p;
  p.call = call;
  to_bus_in_flight_ += call.to_bus;
  if (destination != nullptr) {
    // One or two names are followed: a look through them costs less than
    // a key made for a lookup.
    for (TrackedEntry& entry : tracked_) {
      if (entry.first == destination) {
        p.tracked = &entry;
        const Tracked& tr = entry.second;
        p.owner_since = tr.owners.empty() ? tr.base : tr.base + tr.owners.size() - 1;
        break;
      }
    }
    if (p.tracked == nullptr) p.destination = destination;
  }
  spare_nodes_.Insert(pending_, serial, std::move(p));
}

bool CallTracker::WaitsOnFormerOwner(const Pending& p, const Tracked& tr) {
  // Sent to an owner before the latest one the name has had.
  return !tr.owners.empty() && p.owner_since < tr.base + tr.owners.size() - 1;
}

const CallTracker::Tracked* CallTracker::Followed(const Pending& p) const {
  if (p.tracked != nullptr) return &p.tracked->second;
  // A name followed only after the call was made.
  auto t = tracked_.find(p.destination);
  return t != tracked_.end() ? &t->second : nullptr;
}

bool CallTracker::ReplyAllowed(const Pending& p, std::string_view sender) const {
  const std::string& d = p.Destination();
  if (d.empty()) return true;  // a direct connection: only the peer is there
  if (d == kBusName || d[0] == ':') return sender == d;
  const Tracked* followed = Followed(p);
  if (followed == nullptr || !followed->known) return true;  // cannot tell
  const Tracked& tr = *followed;
  for (uint64_t i = std::max(p.owner_since, tr.base); i < tr.base + tr.owners.size(); ++i) {
    if (tr.owners[i - tr.base] == sender) return true;
  }
  return false;
}

CallTracker::Reply CallTracker::TakeReply(uint64_t serial, std::string_view sender,
                                          const char* error_name, CallWaiter** waiter) {
  auto it = pending_.find(serial);
  if (it == pending_.end()) return Reply::kUnknown;  // not ours, or already failed
  const bool bus_error = sender == kBusName && error_name != nullptr;
  if (!bus_error && !ReplyAllowed(it->second, sender)) {
    if (log::Enabled(log::Level::kDebug)) {
      log::Debug("ignoring a reply from " + std::string(sender) + " to a call to " +
                 it->second.Destination() + ": not from the callee");
    }
    return Reply::kNotFromCallee;
  }
  const Call call = it->second.call;
  spare_nodes_.Erase(pending_, it);
  to_bus_in_flight_ -= call.to_bus;
  *waiter = call.waiter;
  if (bus_error && !call.to_bus && std::strcmp(error_name, kLimitsExceeded) == 0 &&
      InFlight() > 0) {
    // The bus holds no more calls of ours in flight: wait for a place, ahead
    // of the calls made after this one.
    window_ = InFlight();
    ++requeued_;
    Queue(call);
    return Reply::kLimitsExceeded;
  }
  return Reply::kTaken;
}

bool CallTracker::Abandon(CallWaiter* waiter) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.call.waiter == waiter) {
      // Its place frees with the next reply; calls given up are rare (a
      // stop while connecting), not worth a send from here.
      to_bus_in_flight_ -= it->second.call.to_bus;
      pending_.erase(it);
      return true;
    }
  }
  auto q = std::find_if(queued_.begin(), queued_.end(),
                        [waiter](const Call& c) { return c.waiter == waiter; });
  if (q == queued_.end()) return false;
  queued_.erase(q);
  return true;
}

std::vector<CallWaiter*> CallTracker::TakeAll() {
  std::vector<Call> calls;
  calls.reserve(pending_.size() + queued_.size());
  for (auto& [serial, p] : pending_) calls.push_back(p.call);
  calls.insert(calls.end(), queued_.begin(), queued_.end());
  pending_.clear();
  queued_.clear();
  window_ = SIZE_MAX;
  to_bus_in_flight_ = 0;
  std::sort(calls.begin(), calls.end(),
            [](const Call& a, const Call& b) { return a.order < b.order; });
  std::vector<CallWaiter*> waiters;
  waiters.reserve(calls.size());
  for (const Call& c : calls) waiters.push_back(c.waiter);
  return waiters;
}

void CallTracker::Track(const std::string& name) { tracked_.emplace(name, Tracked{}); }

void CallTracker::OwnerChanged(const std::string& name, const std::string& owner) {
  auto t = tracked_.find(name);
  if (t == tracked_.end()) return;
  Tracked& tr = t->second;
  tr.known = true;
  if (!tr.owners.empty() && tr.owners.back() == owner) return;
  const bool had_owner = !tr.owners.empty();
  tr.owners.push_back(owner);
  if (had_owner) {
    // Calls sent before the change still wait for the former owner, and a
    // bus that limits our calls in flight lets no new one out while they
    // fill its limit: the operator must hear of it.
    size_t waiting = 0;
    for (const auto& [serial, p] : pending_) {
      waiting += p.Destination() == name && WaitsOnFormerOwner(p, tr);
    }
    if (waiting > 0) {
      const std::string& former = tr.owners[tr.owners.size() - 2];
      log::Warn("the owner of " + name + " changed from " +
                (former.empty() ? std::string("none") : former) + " to " +
                (owner.empty() ? std::string("none") : owner) + "; " + std::to_string(waiting) +
                (waiting == 1 ? " call still waits" : " calls still wait") +
                " for a reply from a former owner");
    }
  }
  if (tr.owners.size() > kOwnersKept) {
    // Forget owners that no call in flight may hear from any more.
    uint64_t oldest = tr.base + tr.owners.size() - 1;
    for (const auto& [serial, p] : pending_) {
      if (p.Destination() == name) oldest = std::min(oldest, p.owner_since);
    }
    const uint64_t drop = std::max(oldest, tr.base) - tr.base;
    tr.owners.erase(tr.owners.begin(), tr.owners.begin() + static_cast<ptrdiff_t>(drop));
    tr.base += drop;
  }
}

std::string CallTracker::CurrentOwner(const std::string& name) const {
  auto t = tracked_.find(name);
  if (t == tracked_.end() || t->second.owners.empty()) return "";
  return t->second.owners.back();
}

size_t CallTracker::OnFormerOwners() const {
  if (tracked_.empty()) return 0;
  size_t n = 0;
  for (const auto& [serial, p] : pending_) {
    if (const Tracked* tr = Followed(p)) n += WaitsOnFormerOwner(p, *tr);
  }
  return n;
}

}  // namespace tarnwick::worker
