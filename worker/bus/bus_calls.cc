// BusConnection's method calls: sending them within the bus's limits,
// matching their replies, and waiting on them from a thread of their own.
// The books of the calls are a CallTracker's; this drives it.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "internal/sync/mutex.h"
#include "tarnwick/ipc/errors.h"
#include "worker/bus/bus_connection.h"

namespace tarnwick::worker {

namespace {

constexpr const char* kBusName = ipc::kBusDriverName.data();
constexpr const char* kBusPath = ipc::kBusDriverPath.data();

// The error of an error reply: its name, and as text the body's first value
// when that is a string, else the name.
Error ReplyError(sd_bus_message* m, const sd_bus_error* e) {
  std::string text = e->name;
  sd_bus_message_rewind(m, 1);
  char type = 0;
  if (sd_bus_message_peek_type(m, &type, nullptr) > 0 && type == SD_BUS_TYPE_STRING) {
    const char* s = nullptr;
    if (sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &s) > 0 && s != nullptr) text = s;
  }
  return Error::Bus(e->name, std::move(text));
}

// A call waited on by a thread of its own. Owned by that thread, which keeps
// it alive until Wait returns; Complete runs on the thread that completes the
// call.
class BlockingWaiter : public CallWaiter {
 public:
  explicit BlockingWaiter(const std::function<Result<Message>()>& build,
                          std::function<void(Message&, Error&)> on_reply = {})
      : build_(build), on_reply_(std::move(on_reply)) {}

  Result<Message> Build() override { return build_(); }

  void Complete(Message reply, Error err) override {
    if (on_reply_) on_reply_(reply, err);
    // Notified under the lock: the waiter owns this object and may destroy
    // it as soon as it sees `done_`.
    sync::MutexLock lock(mu_);
    reply_ = std::move(reply);
    err_ = std::move(err);
    done_ = true;
    cv_.notify_one();
  }

  // Waits for Complete; with `interrupted`, gives the call up as soon as it
  // says so (looked at every 50 ms: such waits are rare and long).
  Result<Message> Wait(BusConnection* conn = nullptr,
                       const BusConnection::Interrupted& interrupted = {}) {
    sync::MutexLock lock(mu_);
    const auto done = [this]() REQUIRES(mu_) { return done_; };
    if (!interrupted) {
      lock.Wait(cv_, done);
    } else {
      while (!lock.WaitFor(cv_, std::chrono::milliseconds(50), done)) {
        if (!interrupted()) continue;
        lock.unlock();
        const bool abandoned = conn->Abandon(this);
        lock.lock();
        if (abandoned) return {Message(), ErrnoError(-ECANCELED)};
        // Completed meanwhile: take the answer.
      }
    }
    return {std::move(reply_), std::move(err_)};
  }

 private:
  // Constant after construction; used on the threads that build and
  // complete the call, one after the other.
  const std::function<Result<Message>()> build_;
  const std::function<void(Message&, Error&)> on_reply_;  // runs before the waiter wakes
  sync::Mutex mu_;
  std::condition_variable cv_;
  bool done_ GUARDED_BY(mu_) = false;
  Message reply_ GUARDED_BY(mu_);
  Error err_ GUARDED_BY(mu_);
};

}  // namespace

Error BusConnection::SendCall(CallTracker::Call call) {
  auto [m, err] = call.waiter->Build();
  if (err) return err;
  if (Error e = CheckSize(m)) return e;
  uint64_t serial = 0;
  // With a place for the serial, sd-bus leaves the call expecting a reply;
  // the reply comes to the filter, which matches it (OnReply).
  const int r = sd_bus_send(bus_, m.m_, &serial);
  if (r < 0) return ErrnoError(r);
  NoteOutput(m.size_ + kHeaderBytes);
  calls_.Sent(serial, call, sd_bus_message_get_destination(m.m_));
  return Error();
}

Error BusConnection::StartCall(CallWaiter* waiter) {
  BusLock lock(mu_);
  if (bus_ == nullptr || closed_) return ErrnoError(-ENOTCONN);
  const CallTracker::Call call = calls_.NewCall(waiter, waiter->to_bus);
  if (!calls_.HasPlace(call)) {
    calls_.Queue(call);
    return Error();
  }
  if (Error e = SendCall(call)) return e;
  WakeIfQueued();
  return Error();
}

void BusConnection::Pump() {
  while (!closed_) {
    const CallTracker::Call next = calls_.NextToSend();
    if (next.waiter == nullptr) break;
    if (Error e = SendCall(next)) next.waiter->Complete(Message(), e);
  }
}

void BusConnection::OnReply(Message& reply) {
  uint64_t serial = 0;
  if (sd_bus_message_get_reply_cookie(reply.m_, &serial) < 0) return;
  const sd_bus_error* e = sd_bus_message_get_error(reply.m_);
  CallWaiter* waiter = nullptr;
  const CallTracker::Reply taken =
      calls_.TakeReply(serial, reply.Sender(), e != nullptr ? e->name : nullptr, &waiter);
  if (taken == CallTracker::Reply::kLimitsExceeded) waiter->Requeued();
  if (taken != CallTracker::Reply::kTaken) return;
  Pump();  // a place is free
  if (e != nullptr && e->name != nullptr) {
    waiter->Complete(Message(), ReplyError(reply.m_, e));
  } else {
    sd_bus_message_rewind(reply.m_, 1);
    waiter->Complete(Adopt(sd_bus_message_ref(reply.m_)), Error());
  }
}

Result<Message> BusConnection::Call(const std::function<Result<Message>()>& build,
                                    std::function<void(Message&, Error&)> on_reply,
                                    const Interrupted& interrupted) {
  if (OnIoThread()) {
    return {Message(), Error::WithCode(ErrorCode::kInternal,
                                       "a blocking call on the bus thread would wait for itself")};
  }
  BlockingWaiter waiter(build, std::move(on_reply));
  if (Error e = StartCall(&waiter)) return {Message(), e};
  return waiter.Wait(this, interrupted);
}

bool BusConnection::Abandon(CallWaiter* waiter) {
  BusLock lock(mu_);
  // Complete runs with the bus lock held, after the call left these books:
  // not found here means it has run.
  return calls_.Abandon(waiter);
}

Error BusConnection::TrackName(const std::string& name, const Interrupted& interrupted) {
  if (OnIoThread())
    return Error::WithCode(ErrorCode::kInternal, "cannot follow a name from the bus thread");
  {
    BusLock lock(mu_);
    calls_.Track(name);
  }
  const std::string rule =
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
      name + "'";
  auto call_bus = [&](const char* member, const std::string& arg) {
    return [this, member, &arg]() -> Result<Message> {
      auto [m, err] = NewMethodCall(kBusName, kBusPath, kBusName, member);
      if (!err) err = m.AppendString(arg);
      return {std::move(m), err};
    };
  };
  const auto add_match = call_bus("AddMatch", rule);
  if (Error e = Call(add_match, {}, interrupted).err) {
    return Error::Wrap("cannot follow " + name + ": ", e);
  }
  // The answer is handled on the I/O thread, in order with the owner changes
  // that follow it.
  const auto get_owner = call_bus("GetNameOwner", name);
  BlockingWaiter waiter(get_owner, [this, &name](Message& reply, Error& err) {
    // Complete runs with the bus lock held.
    mu_.AssertHeld();
    std::string owner;
    if (!err) {
      const char* s = nullptr;
      if (sd_bus_message_read_basic(reply.m_, SD_BUS_TYPE_STRING, &s) > 0 && s != nullptr) {
        owner = s;
      }
    } else if (err.BusName() != ipc::kNameHasNoOwnerErrorName) {
      return;
    }
    err = Error();
    calls_.OwnerChanged(name, owner);
  });
  if (Error e = StartCall(&waiter)) return Error::Wrap("cannot follow " + name + ": ", e);
  if (Error e = waiter.Wait(this, interrupted).err) {
    return Error::Wrap("cannot follow " + name + ": ", e);
  }
  return Error();
}

std::string BusConnection::CurrentOwner(const std::string& name) {
  BusLock lock(mu_);
  return calls_.CurrentOwner(name);
}

size_t BusConnection::CallsInFlight() {
  BusLock lock(mu_);
  return calls_.InFlight();
}

size_t BusConnection::CallsQueued() {
  BusLock lock(mu_);
  return calls_.Queued();
}

uint64_t BusConnection::CallsRequeued() {
  BusLock lock(mu_);
  return calls_.Requeued();
}

void BusConnection::ReleaseSpareMemory() {
  BusLock lock(mu_);
  calls_.ReleaseSpare();
}

size_t BusConnection::CallsOnFormerOwners() {
  BusLock lock(mu_);
  return calls_.OnFormerOwners();
}

}  // namespace tarnwick::worker
