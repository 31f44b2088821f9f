#include "worker/bus/bus_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/signals_blocked.h"
#include "tarnwick/ipc/errors.h"
#include "tarnwick/log/log.h"

namespace tarnwick::worker {

namespace {

// How many messages the I/O thread handles before it lets other threads take
// the bus lock.
constexpr int kProcessBatch = 64;
// How long reading may fail, with the connection still open, before the
// connection counts as lost, and how often it is tried meanwhile.
constexpr uint64_t kReadFailureGraceUsec = 10'000'000;
constexpr uint64_t kReadRetryUsec = 50'000;

// Whether a failure of sd_bus_process() ended the connection, rather than
// the taking in of one message.
bool ConnectionLost(sd_bus* bus, int r) {
  switch (-r) {
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ESHUTDOWN:
    case EBADF:
    case ENOTSOCK:
      return true;
    default:
      return sd_bus_is_open(bus) <= 0;
  }
}

constexpr const char* kBusName = ipc::kBusDriverName.data();
constexpr const char* kNoMemory = ipc::kNoMemoryErrorName.data();

Error Terminated() { return Error::Bus(SD_BUS_ERROR_NO_REPLY, "Connection terminated"); }

}  // namespace

struct BusConnection::Callbacks {
  // The filter: every incoming message not consumed by sd-bus itself.
  static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* conn = static_cast<BusConnection*>(userdata);
    // sd-bus runs this from sd_bus_process, which the loop calls under the lock.
    conn->mu_.AssertHeld();
    uint8_t type = 0;
    sd_bus_message_get_type(m, &type);
    try {
      if (type == SD_BUS_MESSAGE_METHOD_RETURN || type == SD_BUS_MESSAGE_METHOD_ERROR) {
        Message reply = conn->Adopt(sd_bus_message_ref(m));
        conn->OnReply(reply);
        return 1;
      }
      if (type == SD_BUS_MESSAGE_SIGNAL && conn->calls_.TracksAny() &&
          sd_bus_message_is_signal(m, kBusName, "NameOwnerChanged") > 0) {
        const char* sender = sd_bus_message_get_sender(m);
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sender != nullptr && std::strcmp(sender, kBusName) == 0 &&
            sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) > 0) {
          conn->calls_.OwnerChanged(name, new_owner);
        }
        sd_bus_message_rewind(m, 1);
      }
      if (type != SD_BUS_MESSAGE_METHOD_CALL && type != SD_BUS_MESSAGE_SIGNAL) return 0;
      if (!conn->filter_) return 0;
      Message message = conn->Adopt(sd_bus_message_ref(m));
      conn->filter_(message);
    } catch (const std::bad_alloc&) {
      // One message that could not be handled: its caller learns it, and the
      // worker goes on serving the others.
      if (type == SD_BUS_MESSAGE_METHOD_CALL && sd_bus_message_get_expect_reply(m) > 0) {
        const sd_bus_error e = {kNoMemory, "Not enough memory to handle the call", 0};
        sd_bus_message* r = nullptr;
        if (sd_bus_message_new_method_error(m, &r, &e) >= 0) {
          sd_bus_send(conn->bus_, r, nullptr);
          sd_bus_message_unref(r);
        }
      }
    }
    // Never negative: sd-bus would answer the caller with its own error text.
    return 1;
  }
};

Result<std::unique_ptr<BusConnection>> BusConnection::Open(const std::string& address,
                                                           const Interrupted& interrupted) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return {nullptr, ErrnoError(r)};
  auto fail = [&](int code) -> Result<std::unique_ptr<BusConnection>> {
    sd_bus_close_unref(bus);
    return {nullptr, ErrnoError(code)};
  };
  if ((r = sd_bus_set_address(bus, address.c_str())) < 0) return fail(r);
  if ((r = sd_bus_set_bus_client(bus, 1)) < 0) return fail(r);
  // Descriptors passed to us would be held with the messages that carry
  // them, and a peer could exhaust ours; we have no use for any.
  if ((r = sd_bus_negotiate_fds(bus, 0)) < 0) return fail(r);
  // No time limit on calls: UINT64_MAX means none, 0 would mean sd-bus's 25 s.
  if ((r = sd_bus_set_method_call_timeout(bus, UINT64_MAX)) < 0) return fail(r);
  if ((r = sd_bus_start(bus)) < 0) return fail(r);
  // Drive authentication and Hello on this thread; the I/O thread does not
  // exist yet, so nothing else reads the socket.
  for (;;) {
    r = sd_bus_is_ready(bus);
    if (r > 0) break;
    if (r < 0) return fail(r);
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return fail(r);
    if (r > 0) continue;
    if (interrupted && interrupted()) return fail(-ECANCELED);
    // A bus that never answers must not keep a stop from being heard.
    r = sd_bus_wait(bus, interrupted ? 50'000 : UINT64_MAX);
    if (r < 0 && r != -EINTR) return fail(r);
  }
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return fail(-errno);
  return {std::unique_ptr<BusConnection>(new BusConnection(bus, wake_fd)), Error()};
}

BusConnection::BusConnection(sd_bus* bus, int wake_fd) : bus_(bus), wake_fd_(wake_fd) {}

BusConnection::~BusConnection() {
  Close();
  close(wake_fd_);
}

Error BusConnection::Start(Filter filter, std::function<void(const Error&)> on_closed) {
  BusLock lock(mu_);
  if (closed_ || bus_ == nullptr) return ErrnoError(-ENOTCONN);
  if (io_thread_.joinable())
    return Error::WithCode(ErrorCode::kInternal, "bus connection already started");
  filter_ = std::move(filter);
  on_closed_ = std::move(on_closed);
  int r = sd_bus_add_filter(bus_, nullptr, &Callbacks::OnMessage, this);
  if (r < 0) return ErrnoError(r);
  try {
    SignalsBlocked blocked;
    io_thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    return Error::WithCode(ErrorCode::kLimitsExceeded,
                           std::string("cannot start the bus thread: ") + e.what());
  }
  return Error();
}

void BusConnection::Loop() {
  io_thread_token_ = ThisThreadToken();
  BusLock lock(mu_);
  uint64_t read_failing_since = 0;  // when reading first failed, of a failure that may pass
  while (!stopping_) {
    bool back_off = false;
    if (!closed_) {
      int r = 0;
      int handled = 0;
      while (handled < kProcessBatch && (r = sd_bus_process(bus_, nullptr)) > 0) ++handled;
      if (!backlog_.Empty()) NoteOutput(0);
      if (r < 0 && !ConnectionLost(bus_, r)) {
        // One message could not be taken in (no memory for it, say, or
        // something sd-bus refuses to read): the connection itself is
        // fine, and what is running may soon free what was missing. Try
        // again a little later; only a failure that lasts makes the
        // connection unusable.
        const uint64_t now = MonotonicUsec();
        if (read_failing_since == 0) {
          read_failing_since = now;
          log::Debug("cannot read from the bus: " + ErrnoError(r).Text() + "; trying again");
        }
        if (now - read_failing_since < kReadFailureGraceUsec) {
          back_off = true;
          r = 0;
        }
      } else if (r >= 0) {
        read_failing_since = 0;
      }
      if (r < 0) {
        // The connection cannot be used again (the peer closed it, or it
        // sent what sd-bus refuses): close it at once, so that the bus
        // releases our names instead of keeping a deaf owner, and fail what
        // waits on it.
        const Error why = ErrnoError(r);
        closed_ = true;
        sd_bus_close(bus_);
        FailPendingCalls(Terminated());
        if (on_closed_) on_closed_(why);
        continue;
      }
      if (handled == kProcessBatch) {
        // More may be buffered: run the timers that are due (a flood of
        // input must not hold up pauses and the watchdog), let senders that
        // wait for the lock in, then go straight back.
        if (timers_.Next() <= MonotonicUsec()) RunTimers();
        if (mu_.Contended()) {
          lock.unlock();
          std::this_thread::yield();
          lock.lock();
        }
        continue;
      }
    }
    if (timers_.Next() <= MonotonicUsec()) {
      RunTimers();
      continue;  // what they sent or read may need processing before a poll
    }
    // Only now poll: messages already read into sd-bus's buffers never wake it.
    pollfd fds[2] = {};
    nfds_t n = 0;
    fds[n].fd = wake_fd_;
    fds[n].events = POLLIN;
    ++n;
    uint64_t until = timers_.Next();
    if (back_off) {
      until = std::min(until, MonotonicUsec() + kReadRetryUsec);
    } else if (!closed_) {
      fds[n].fd = sd_bus_get_fd(bus_);
      const int events = sd_bus_get_events(bus_);
      fds[n].events = static_cast<short>(events < 0 ? POLLIN : events);
      ++n;
      uint64_t bus_until = UINT64_MAX;
      if (sd_bus_get_timeout(bus_, &bus_until) >= 0 && bus_until < until) until = bus_until;
    }
    timespec ts{};
    timespec* tsp = nullptr;
    if (until != UINT64_MAX) {
      const uint64_t now = MonotonicUsec();
      const uint64_t rel = until > now ? until - now : 0;
      ts.tv_sec = static_cast<time_t>(rel / 1000000u);
      ts.tv_nsec = static_cast<long>((rel % 1000000u) * 1000u);
      tsp = &ts;
    }
    lock.unlock();
    const int ready = ppoll(fds, n, tsp, nullptr);
    lock.lock();
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      uint64_t drained;
      (void)!read(wake_fd_, &drained, sizeof drained);
    }
  }
  // A thread made later may get this one's token.
  io_thread_token_ = nullptr;
}

void BusConnection::RunTimers() {
  std::vector<Timers::Callback> due;
  timers_.TakeExpired(MonotonicUsec(), &due);
  for (auto& callback : due) callback();
}

void BusConnection::AddTimer(uint64_t deadline_usec, std::function<void()> callback) {
  BusLock lock(mu_);
  const bool sooner = deadline_usec < timers_.Next();
  timers_.Add(deadline_usec, std::move(callback));
  if (sooner && !OnIoThread()) {
    // The loop may be polling with a later deadline.
    Wake();
  }
}

void BusConnection::StopLoop() {
  {
    BusLock lock(mu_);
    stopping_ = true;
  }
  Wake();
  if (io_thread_.joinable() && !OnIoThread()) io_thread_.join();
}

void BusConnection::Close() {
  StopLoop();
  BusLock lock(mu_);
  closed_ = true;
  FailPendingCalls(Terminated());
  timers_.Clear();
  if (bus_ != nullptr) {
    sd_bus_close(bus_);
    sd_bus_unref(bus_);
    bus_ = nullptr;
  }
}

Error BusConnection::Shutdown(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  Error err = Flush(deadline);
  StopLoop();
  BusLock lock(mu_);
  if (bus_ == nullptr || closed_) return err ? err : ErrnoError(-ENOTCONN);
  const int fd = sd_bus_get_fd(bus_);
  if (fd >= 0 && shutdown(fd, SHUT_WR) == 0) {
    char buf[65536];
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      pollfd p = {fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      const int r = poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) break;  // the bus closed its side: it has read everything
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
  }
  closed_ = true;
  sd_bus_close(bus_);
  FailPendingCalls(Terminated());
  timers_.Clear();
  return err;
}

void BusConnection::FailPendingCalls(const Error& err) {
  const bool io_thread = OnIoThread();
  for (CallWaiter* w : calls_.TakeAll()) {
    // A coroutine is resumed only on the I/O thread; off it, its frame is
    // about to be destroyed by its owner.
    if (w->io_thread_only && !io_thread) continue;
    w->Complete(Message(), err);
  }
}

void BusConnection::Wake() {
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

std::string BusConnection::UniqueName() {
  BusLock lock(mu_);
  const char* name = nullptr;
  if (bus_ == nullptr || sd_bus_get_unique_name(bus_, &name) < 0 || name == nullptr) return "";
  return name;
}

// Messages made on this connection's bus: each is guarded by its bus lock.

Result<Message> BusConnection::NewSignal(const char* path, const char* interface,
                                         const char* member) {
  BusLock lock(mu_);
  if (bus_ == nullptr || closed_) return {Message(), ErrnoError(-ENOTCONN)};
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus_, &m, path, interface, member);
  if (r < 0) return {Message(), ErrnoError(r)};
  return {Adopt(m), Error()};
}

Result<Message> BusConnection::NewMethodCall(const char* destination, const char* path,
                                             const char* interface, const char* member) {
  BusLock lock(mu_);
  if (bus_ == nullptr || closed_) return {Message(), ErrnoError(-ENOTCONN)};
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, destination, path, interface, member);
  if (r < 0) return {Message(), ErrnoError(r)};
  return {Adopt(m), Error()};
}

Result<Message> BusConnection::NewMethodReturn(const Message& call) {
  BusLock lock(mu_);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_return(call.m_, &m);
  if (r < 0) return {Message(), ErrnoError(r)};
  return {Adopt(m), Error()};
}

Result<Message> BusConnection::NewMethodError(const Message& call, const std::string& name,
                                              const std::string* body) {
  BusLock lock(mu_);
  // sd-bus adds the one-string body only when a message text is given.
  const sd_bus_error e = {name.c_str(), body != nullptr ? body->c_str() : nullptr, 0};
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_error(call.m_, &m, &e);
  if (r < 0) return {Message(), ErrnoError(r)};
  return {Adopt(m), Error()};
}

bool BusConnection::IsValidObjectPath(const std::string& path) {
  return sd_bus_object_path_is_valid(path.c_str()) > 0;
}

}  // namespace tarnwick::worker
