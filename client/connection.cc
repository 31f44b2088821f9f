/*
 * Wraps one sd-bus connection, either to a message bus or directly to a peer over a descriptor,
 * and runs its messages and timers from the caller's own loop. Both factories configure the bus,
 * then share one start path that installs a filter through which incoming messages reach the
 * handler. Process dispatches messages, Wait sleeps until the bus, a timer or a caller's
 * descriptor needs attention, and Pump alternates the two. They share connected_, which drops to
 * false when the link fails and takes the bus out of the poll set.
 */
#include "client/connection.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tarnwick::client {
namespace {

using Usec = std::chrono::microseconds;

// The reply callback of CallAsync: its userdata is the handler, which the slot's destroy
// callback deletes.
int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* handler = static_cast<Connection::ReplyHandler*>(userdata);
  // An empty handler still consumes the reply. A timeout or failed call also arrives here, as an
  // error message.
  if (*handler) (*handler)(m);
  return 1;
}

void DeleteReplyHandler(void* userdata) { delete static_cast<Connection::ReplyHandler*>(userdata); }

const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying, so the product is 64-bit: 2 s and 5 ns give 2000000005.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::unique_ptr<Connection> Connection::ToBus(const std::string& address, SetupError* error) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) {
    *error = {"sd_bus_new", r};
    return nullptr;
  }
  // Wrapped this early so that a failure in any later step closes and frees the bus through the
  // destructor.
  std::unique_ptr<Connection> conn(new Connection(bus));
  const char* call = "sd_bus_set_address";
  r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) {
    call = "sd_bus_set_bus_client";
    // Makes sd-bus open with the Hello call, whose answer AwaitHello waits for; ToPeer leaves this
    // off, as a peer assigns no names.
    r = sd_bus_set_bus_client(bus, 1);
  }
  return Start(std::move(conn), {call, r}, error);
}

// Takes over `fd` whatever the outcome: the failure path below closes it, and later failures close
// it with the connection.
std::unique_ptr<Connection> Connection::ToPeer(int fd, SetupError* error) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_fd(bus, fd, fd);
  if (r < 0) {
    sd_bus_unref(bus);
    close(fd);
    *error = {bus == nullptr ? "sd_bus_new" : "sd_bus_set_fd", r};
    return nullptr;
  }
  // From here on the connection owns `fd`.
  std::unique_ptr<Connection> conn(new Connection(bus));
  return Start(std::move(conn), {"sd_bus_negotiate_fds", sd_bus_negotiate_fds(bus, 1)}, error);
}

// Carries on from the factory's last setup step: a negative `so_far` skips the rest and is
// reported under the name of the call that failed. Returning null destroys `conn`, and the bus
// with it.
std::unique_ptr<Connection> Connection::Start(std::unique_ptr<Connection> conn, SetupError so_far,
                                              SetupError* error) {
  if (so_far.error >= 0) {
    so_far = {"sd_bus_add_filter",
              sd_bus_add_filter(conn->bus_, nullptr, &Connection::OnMessage, conn.get())};
  }
  if (so_far.error >= 0) so_far = {"sd_bus_start", sd_bus_start(conn->bus_)};
  if (so_far.error < 0) {
    *error = so_far;
    return nullptr;
  }
  return conn;
}

Connection::~Connection() {
  // The timers' closures may hold messages of this connection: dropped while it still exists.
  timers_.clear();
  // Closes without flushing, so messages still queued are lost unless Flush or Drain ran first.
  sd_bus_close_unref(bus_);
}

int Connection::OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<Connection*>(userdata);
  // sd-bus's own notice that the connection is gone: a handler that sees it must also see
  // connected() false.
  if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
    self->connected_ = false;
  }
  if (!self->handler_) return 0;
  if (self->handler_(m)) return 1;  // sd-bus must not add a reply of its own
  // The handler may have read part of the message before declining it; whoever sees it next must
  // start from the first argument.
  sd_bus_message_rewind(m, 1);
  return 0;
}

bool Connection::AwaitHello(Clock::time_point deadline, SetupError* error) {
  for (;;) {
    int r = Process();
    if (r < 0) {
      *error = {"sd_bus_process", r};
      return false;
    }
    if (sd_bus_is_ready(bus_) > 0) return true;
    // Something was processed, so more may already be buffered; sleeping now could miss it. The
    // deadline is therefore looked at only once there is nothing left to do.
    if (r > 0) continue;
    const auto now = Clock::now();
    if (now >= deadline) {
      *error = {"", -ETIMEDOUT};
      return false;
    }
    r = sd_bus_wait(bus_, std::chrono::duration_cast<Usec>(deadline - now).count());
    if (r < 0) {
      *error = {"sd_bus_wait", r};
      return false;
    }
  }
}

std::string Connection::UniqueName() const {
  const char* name = nullptr;
  return sd_bus_get_unique_name(bus_, &name) < 0 ? std::string() : Str(name);
}

// Handles at most one step of work: positive means call again, 0 means idle, negative means the
// connection is lost.
int Connection::Process() {
  const int r = sd_bus_process(bus_, nullptr);
  if (r < 0) connected_ = false;
  return r;
}

int Connection::Wait(Clock::time_point deadline, std::span<pollfd> fds) {
  if (deadline == Clock::time_point::max()) return WaitFor(Usec(-1), fds);
  const auto now = Clock::now();
  return WaitFor(deadline > now ? std::chrono::duration_cast<Usec>(deadline - now) : Usec(0), fds);
}

// Sleeps until the earliest of the caller's timeout, the first timer and sd-bus's own timeout.
// Returns ppoll's count, 0 on timeout or interruption, or a negative errno.
int Connection::WaitFor(Usec timeout, std::span<pollfd> fds) {
  // Microseconds to wait; -1 for no limit.
  int64_t wait_usec = timeout.count() < 0 ? -1 : timeout.count();
  // Keeps the shortest limit, with -1 as unlimited: from -1, a timer 5000 us away gives 5000, then
  // a bus timeout in 2000 us gives 2000.
  auto bound = [&wait_usec](int64_t left) {
    wait_usec = wait_usec < 0 ? left : std::min(wait_usec, left);
  };
  if (!timers_.empty()) {
    const auto now = Clock::now();
    const auto next = timers_.begin()->first;
    bound(next > now ? std::chrono::duration_cast<Usec>(next - now).count() : 0);
  }

  // The connection's descriptor first, then the caller's.
  pollfd one[4];
  std::vector<pollfd> many;
  pollfd* all = one;
  // Up to three caller descriptors plus the connection's fit the stack array; more go to the
  // vector.
  const size_t n = fds.size() + (connected_ ? 1 : 0);
  if (n > std::size(one)) {
    many.resize(n);
    all = many.data();
  }
  size_t at = 0;
  if (connected_) {
    const int fd = sd_bus_get_fd(bus_);
    const int events = sd_bus_get_events(bus_);
    uint64_t until = UINT64_MAX;
    // The first negative result among the three calls ends up in `r`. `until` is an absolute
    // monotonic time in microseconds, and UINT64_MAX means none.
    const int r = fd < 0 ? fd : events < 0 ? events : sd_bus_get_timeout(bus_, &until);
    if (r < 0) {
      connected_ = false;
      return r;
    }
    all[at++] = {fd, static_cast<short>(events), 0};
    if (until != UINT64_MAX) {
      const uint64_t mono = MonotonicUsec();
      bound(until > mono ? static_cast<int64_t>(until - mono) : 0);
    }
  }
  std::copy(fds.begin(), fds.end(), all + at);

  timespec ts{};
  if (wait_usec >= 0) {
    ts.tv_sec = static_cast<time_t>(wait_usec / 1000000);
    ts.tv_nsec = static_cast<long>(wait_usec % 1000000) * 1000;
  }
  const int r = ppoll(all, n, wait_usec >= 0 ? &ts : nullptr, nullptr);
  // Saved before the copy below, which hands the revents back to the caller's own entries.
  const int error = errno;
  std::copy(all + at, all + n, fds.begin());
  if (r < 0) return error == EINTR ? 0 : -error;
  return r;
}

// True only once `done` holds; false on a lost connection, a passed deadline or any event on
// `input_fd`, which is left unread for the caller. A negative `input_fd` is not polled.
bool Connection::Pump(const std::function<bool()>& done, Clock::time_point deadline, int input_fd) {
  for (;;) {
    // Everything already read into sd-bus's buffers is handled before waiting: such messages
    // never wake a poll.
    while (Process() > 0) {
      // Checked after each message, so the one that satisfies `done` is the last handled and the
      // rest stay queued.
      if (done && done()) return true;
    }
    RunDueTimers();
    if (done && done()) return true;
    if (!connected_) return false;
    if (Clock::now() >= deadline) return false;
    pollfd input{input_fd, POLLIN, 0};
    const int r =
        Wait(deadline, input_fd >= 0 ? std::span<pollfd>(&input, 1) : std::span<pollfd>());
    if (r < 0) {
      connected_ = false;
      return false;
    }
    if (input.revents != 0) return false;
  }
}

// Runs timers in time order against a single reading of the clock and returns when the next is
// due: at 100, entries for 90 and 100 run and 101 is returned.
Connection::Clock::time_point Connection::RunDueTimers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    auto fn = std::move(timers_.begin()->second);
    // Erased before the call, so the closure may add or clear timers without invalidating anything
    // in use here.
    timers_.erase(timers_.begin());
    fn();
  }
  return timers_.empty() ? Clock::time_point::max() : timers_.begin()->first;
}

int Connection::NewMethodCall(MessagePtr* out, const std::string& destination,
                              const std::string& path, const std::string& iface,
                              const std::string& member) {
  sd_bus_message* m = nullptr;
  const int r = sd_bus_message_new_method_call(bus_, &m, OrNull(destination), path.c_str(),
                                               OrNull(iface), member.c_str());
  // On failure `m` is still null, so `out` is emptied.
  out->reset(m);
  return r;
}

int Connection::NewSignal(MessagePtr* out, const std::string& destination, const std::string& path,
                          const std::string& iface, const std::string& member) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus_, &m, path.c_str(), iface.c_str(), member.c_str());
  out->reset(m);
  if (r >= 0 && !destination.empty()) r = sd_bus_message_set_destination(m, destination.c_str());
  return r;
}

int Connection::Send(sd_bus_message* m) { return sd_bus_send(bus_, m, nullptr); }

int Connection::CallAsync(sd_bus_message* m, uint64_t timeout_usec, ReplyHandler on_reply,
                          SlotPtr* slot) {
  // Held here until the call is accepted, so a failed call frees the handler on return.
  auto handler = std::make_unique<ReplyHandler>(std::move(on_reply));
  sd_bus_slot* s = nullptr;
  const int r = sd_bus_call_async(bus_, &s, m, &OnReply, handler.get(), timeout_usec);
  if (r < 0) return r;
  // From here on the slot owns the handler.
  sd_bus_slot_set_destroy_callback(s, &DeleteReplyHandler);
  handler.release();
  if (slot != nullptr) {
    // The caller now controls the call: releasing the slot before the reply cancels it and deletes
    // the handler.
    slot->reset(s);
  } else {
    // The bus takes a reference of its own, which it drops once the reply was handled.
    sd_bus_slot_set_floating(s, 1);
    sd_bus_slot_unref(s);
  }
  return 0;
}

// No slot is handed back, so the call can't be cancelled through one; `userdata` stays the
// caller's and must remain valid until the callback has run.
int Connection::CallAsync(sd_bus_message* m, uint64_t timeout_usec,
                          sd_bus_message_handler_t callback, void* userdata) {
  return sd_bus_call_async(bus_, nullptr, m, callback, userdata, timeout_usec);
}

// Blocks until the reply or the timeout. Other messages arriving meanwhile are queued by sd-bus
// for a later Process.
int Connection::Call(sd_bus_message* m, uint64_t timeout_usec, sd_bus_error* error,
                     MessagePtr* reply) {
  sd_bus_message* r_msg = nullptr;
  const int r = sd_bus_call(bus_, m, timeout_usec, error, &r_msg);
  reply->reset(r_msg);
  return r;
}

int Connection::RequestName(const std::string& name, uint64_t flags) {
  return sd_bus_request_name(bus_, name.c_str(), flags);
}

int Connection::AddMatch(const std::string& rule) {
  // With no callback of its own, the match only asks the bus for the messages; they arrive through
  // OnMessage.
  return sd_bus_add_match(bus_, nullptr, rule.c_str(), nullptr, nullptr);
}

int Connection::Flush() { return sd_bus_flush(bus_); }

// Unlike Flush, gives up at the deadline, and doesn't report whether the queue emptied. Process
// also dispatches incoming messages, so the handler can run from here.
void Connection::Drain(Clock::time_point deadline) {
  constexpr auto kStep = std::chrono::milliseconds(10);
  uint64_t queued = 0;
  while (connected_ && sd_bus_get_n_queued_write(bus_, &queued) >= 0 && queued > 0) {
    const auto now = Clock::now();
    if (now >= deadline || Process() < 0) break;
    // Waits at most 10 ms before the queue is counted again: with 25 ms left, up to 10, 10 and
    // then 5.
    sd_bus_wait(
        bus_,
        std::chrono::duration_cast<Usec>(std::min<Clock::duration>(deadline - now, kStep)).count());
  }
}

}  // namespace tarnwick::client
