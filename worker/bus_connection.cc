#include "worker/bus_connection.h"

#include "worker/task_pool.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "log/log.h"

namespace tarnwick::worker {

namespace {

// How many messages the I/O thread handles before it lets other threads take
// the bus lock.
constexpr int kProcessBatch = 64;
// What a message's header takes on the wire, about, beyond the body whose
// size a Message keeps: for the books of unsent output.
constexpr size_t kHeaderBytes = 256;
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

}  // namespace

Error ErrnoError(int negative_errno) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(-negative_errno, buf, sizeof buf);
  return Error::New(text);
}

namespace {

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";
constexpr char kNoMemory[] = "org.freedesktop.DBus.Error.NoMemory";

// Room for the header fields (path, interface, member, names, signature).
constexpr size_t kHeaderAllowance = 4096;

Error CheckSize(size_t size, size_t limit) {
  if (size + kHeaderAllowance <= limit) return Error();
  return Error::New("message too large for the bus: a body of about " + std::to_string(size) +
                    " bytes and up to " + std::to_string(kHeaderAllowance) +
                    " bytes of header, at most " + std::to_string(limit) + " bytes in all");
}

Error Terminated() { return Error::Bus(SD_BUS_ERROR_NO_REPLY, "Connection terminated"); }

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

// A call waited on by a thread of its own.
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
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(reply);
    err_ = std::move(err);
    done_ = true;
    cv_.notify_one();
  }

  // Waits for Complete; with `interrupted`, gives the call up as soon as it
  // says so (looked at every 50 ms: such waits are rare and long).
  Result<Message> Wait(BusConnection* conn = nullptr,
                       const BusConnection::Interrupted& interrupted = {}) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!interrupted) {
      cv_.wait(lock, [&] { return done_; });
    } else {
      while (!cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return done_; })) {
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
  std::function<Result<Message>()> build_;
  std::function<void(Message&, Error&)> on_reply_;  // runs before the waiter wakes
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  Message reply_;      // guarded by mu_
  Error err_;          // guarded by mu_
};

}  // namespace

struct BusConnection::Callbacks {
  // The filter: every incoming message not consumed by sd-bus itself.
  static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* conn = static_cast<BusConnection*>(userdata);
    uint8_t type = 0;
    sd_bus_message_get_type(m, &type);
    try {
      if (type == SD_BUS_MESSAGE_METHOD_RETURN || type == SD_BUS_MESSAGE_METHOD_ERROR) {
        Message reply = conn->Adopt(sd_bus_message_ref(m));
        conn->OnReply(reply);
        return 1;
      }
      if (type == SD_BUS_MESSAGE_SIGNAL && !conn->tracked_.empty() &&
          sd_bus_message_is_signal(m, kBusName, "NameOwnerChanged") > 0) {
        const char* sender = sd_bus_message_get_sender(m);
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sender != nullptr && std::strcmp(sender, kBusName) == 0 &&
            sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) > 0) {
          conn->OnOwnerChanged(name, new_owner);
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
  std::lock_guard<BusMutex> lock(mu_);
  if (closed_ || bus_ == nullptr) return ErrnoError(-ENOTCONN);
  if (io_thread_.joinable()) return Error::New("bus connection already started");
  filter_ = std::move(filter);
  on_closed_ = std::move(on_closed);
  int r = sd_bus_add_filter(bus_, nullptr, &Callbacks::OnMessage, this);
  if (r < 0) return ErrnoError(r);
  try {
    SignalsBlocked blocked;
    io_thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    return Error::New(std::string("cannot start the bus thread: ") + e.what());
  }
  return Error();
}

void BusConnection::Loop() {
  io_thread_token_ = ThisThreadToken();
  std::unique_lock<BusMutex> lock(mu_);
  uint64_t read_failing_since = 0;  // when reading first failed, of a failure that may pass
  while (!stopping_) {
    bool back_off = false;
    if (!closed_) {
      int r = 0;
      int handled = 0;
      while (handled < kProcessBatch && (r = sd_bus_process(bus_, nullptr)) > 0) ++handled;
      if (!unsent_sizes_.empty()) NoteOutput(0);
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
  std::lock_guard<BusMutex> lock(mu_);
  const bool sooner = deadline_usec < timers_.Next();
  timers_.Add(deadline_usec, std::move(callback));
  if (sooner && !OnIoThread()) {
    // The loop may be polling with a later deadline.
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
}

void BusConnection::StopLoop() {
  {
    std::lock_guard<BusMutex> lock(mu_);
    stopping_ = true;
  }
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (io_thread_.joinable() && !OnIoThread()) io_thread_.join();
}

void BusConnection::Close() {
  StopLoop();
  std::lock_guard<BusMutex> lock(mu_);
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
  std::lock_guard<BusMutex> lock(mu_);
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
  std::vector<CallWaiter*> waiters;
  waiters.reserve(pending_.size() + queued_.size());
  for (auto& [serial, p] : pending_) waiters.push_back(p.waiter);
  for (CallWaiter* w : queued_) waiters.push_back(w);
  pending_.clear();
  queued_.clear();
  window_ = SIZE_MAX;
  std::sort(waiters.begin(), waiters.end(),
            [](const CallWaiter* a, const CallWaiter* b) { return a->order_ < b->order_; });
  const bool io_thread = OnIoThread();
  for (CallWaiter* w : waiters) {
    // A coroutine is resumed only on the I/O thread; off it, its frame is
    // about to be destroyed by its owner.
    if (w->io_thread_only && !io_thread) continue;
    w->Complete(Message(), err);
  }
}

void BusConnection::WakeIfQueued() {
  uint64_t queued = 0;
  if (!OnIoThread() && bus_ != nullptr && sd_bus_get_n_queued_write(bus_, &queued) >= 0 &&
      queued > 0) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
}

std::string BusConnection::UniqueName() {
  std::lock_guard<BusMutex> lock(mu_);
  const char* name = nullptr;
  if (bus_ == nullptr || sd_bus_get_unique_name(bus_, &name) < 0 || name == nullptr) return "";
  return name;
}

Result<Message> BusConnection::NewSignal(const char* path, const char* interface,
                                         const char* member) {
  std::lock_guard<BusMutex> lock(mu_);
  if (bus_ == nullptr || closed_) return {Message(), ErrnoError(-ENOTCONN)};
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus_, &m, path, interface, member);
  if (r < 0) return {Message(), ErrnoError(r)};
  return {Adopt(m), Error()};
}

Result<Message> BusConnection::NewMethodCall(const char* destination, const char* path,
                                             const char* interface, const char* member) {
  std::lock_guard<BusMutex> lock(mu_);
  if (bus_ == nullptr || closed_) return {Message(), ErrnoError(-ENOTCONN)};
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, destination, path, interface, member);
  if (r < 0) return {Message(), ErrnoError(r)};
  return {Adopt(m), Error()};
}

Result<Message> BusConnection::NewMethodReturn(const Message& call) {
  std::lock_guard<BusMutex> lock(mu_);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_return(call.m_, &m);
  if (r < 0) return {Message(), ErrnoError(r)};
  return {Adopt(m), Error()};
}

Result<Message> BusConnection::NewMethodError(const Message& call, const std::string& name,
                                              const std::string* body) {
  std::lock_guard<BusMutex> lock(mu_);
  // sd-bus adds the one-string body only when a message text is given.
  const sd_bus_error e = {name.c_str(), body != nullptr ? body->c_str() : nullptr, 0};
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_error(call.m_, &m, &e);
  if (r < 0) return {Message(), ErrnoError(r)};
  return {Adopt(m), Error()};
}

void BusConnection::SetMaxMessageSize(size_t bytes) {
  std::lock_guard<BusMutex> lock(mu_);
  max_message_size_ = std::min(bytes, kMaxMessageSize);
}

size_t BusConnection::MaxMessageSize() {
  std::lock_guard<BusMutex> lock(mu_);
  return max_message_size_;
}

Error BusConnection::Send(Message& message) {
  std::lock_guard<BusMutex> lock(mu_);
  if (Error e = CheckSize(message.size_, max_message_size_)) return e;
  if (bus_ == nullptr || closed_) return ErrnoError(-ENOTCONN);
  int r = sd_bus_send(bus_, message.m_, nullptr);
  if (r < 0) return ErrnoError(r);
  NoteOutput(message.size_ + kHeaderBytes);
  WakeIfQueued();
  return Error();
}

void BusConnection::NoteOutput(size_t size) {
  uint64_t queued = 0;
  if (bus_ == nullptr || sd_bus_get_n_queued_write(bus_, &queued) < 0) queued = 0;
  if (queued == 0) {
    // All written: the usual case, which costs nothing more.
    if (!unsent_sizes_.empty()) {
      unsent_sizes_.clear();
      unsent_bytes_ = 0;
    }
    return;
  }
  if (size > 0) {
    unsent_sizes_.push_back(size);
    unsent_bytes_ += size;
  }
  // sd-bus writes in order: what it no longer holds is the oldest.
  while (unsent_sizes_.size() > queued) {
    unsent_bytes_ -= unsent_sizes_.front();
    unsent_sizes_.pop_front();
  }
}

size_t BusConnection::UnsentBytes() {
  std::lock_guard<BusMutex> lock(mu_);
  return unsent_bytes_;
}

BusConnection::Output BusConnection::UnsentOutput() {
  std::lock_guard<BusMutex> lock(mu_);
  Output out;
  uint64_t queued = 0;
  if (bus_ == nullptr || closed_ || sd_bus_get_n_queued_write(bus_, &queued) < 0) queued = 0;
  const uint64_t now = MonotonicUsec();
  // What the socket still holds moves as the bus reads, even while one
  // large message keeps the count of messages where it is.
  int in_socket = -1;
  if (queued > 0) {
    const int fd = sd_bus_get_fd(bus_);
    if (fd < 0 || ioctl(fd, SIOCOUTQ, &in_socket) < 0) in_socket = -1;
  }
  if (queued == 0 || queued < unsent_seen_messages_ || in_socket != unsent_seen_socket_) {
    unsent_moved_usec_ = now;
  }
  unsent_seen_messages_ = queued;
  unsent_seen_socket_ = in_socket;
  out.messages = static_cast<size_t>(queued);
  out.bytes = queued > 0 ? unsent_bytes_ : 0;
  out.stalledUsec = queued > 0 ? now - unsent_moved_usec_ : 0;
  return out;
}

Error BusConnection::Flush(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    {
      std::lock_guard<BusMutex> lock(mu_);
      if (bus_ == nullptr || closed_) return ErrnoError(-ENOTCONN);
      uint64_t queued = 0;
      const int r = sd_bus_get_n_queued_write(bus_, &queued);
      if (r < 0) return ErrnoError(r);
      if (queued == 0) return Error();
      uint64_t one = 1;
      (void)!write(wake_fd_, &one, sizeof one);
    }
    if (std::chrono::steady_clock::now() >= until) return ErrnoError(-ETIMEDOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Error BusConnection::SendCall(CallWaiter* waiter) {
  auto [m, err] = waiter->Build();
  if (err) return err;
  if (Error e = CheckSize(m.size_, max_message_size_)) return e;
  uint64_t serial = 0;
  // With a place for the serial, sd-bus leaves the call expecting a reply;
  // the reply comes to the filter, which matches it (OnReply).
  const int r = sd_bus_send(bus_, m.m_, &serial);
  if (r < 0) return ErrnoError(r);
  NoteOutput(m.size_ + kHeaderBytes);
  Pending p;
  p.waiter = waiter;
  const char* destination = sd_bus_message_get_destination(m.m_);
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
  return Error();
}

Error BusConnection::StartCall(CallWaiter* waiter) {
  std::lock_guard<BusMutex> lock(mu_);
  if (bus_ == nullptr || closed_) return ErrnoError(-ENOTCONN);
  waiter->order_ = next_order_++;
  if (!queued_.empty() || pending_.size() >= window_) {
    queued_.push_back(waiter);
    return Error();
  }
  if (Error e = SendCall(waiter)) return e;
  WakeIfQueued();
  return Error();
}

void BusConnection::Pump() {
  while (!closed_ && !queued_.empty() && pending_.size() < window_) {
    CallWaiter* w = queued_.front();
    queued_.pop_front();
    if (Error e = SendCall(w)) w->Complete(Message(), e);
  }
  if (queued_.empty()) window_ = SIZE_MAX;
}

bool BusConnection::WaitsOnFormerOwner(const Pending& p, const Tracked& tr) {
  // Sent to an owner before the latest one the name has had.
  return !tr.owners.empty() && p.owner_since < tr.base + tr.owners.size() - 1;
}

const BusConnection::Tracked* BusConnection::Followed(const Pending& p) {
  if (p.tracked != nullptr) return &p.tracked->second;
  // A name followed only after the call was made.
  auto t = tracked_.find(p.destination);
  return t != tracked_.end() ? &t->second : nullptr;
}

bool BusConnection::ReplyAllowed(const Pending& p, std::string_view sender) {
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

void BusConnection::OnReply(Message& reply) {
  uint64_t serial = 0;
  if (sd_bus_message_get_reply_cookie(reply.m_, &serial) < 0) return;
  auto it = pending_.find(serial);
  if (it == pending_.end()) return;  // not ours, or already failed
  const std::string_view sender = reply.Sender();
  const sd_bus_error* e = sd_bus_message_get_error(reply.m_);
  const bool from_bus = sender == kBusName;
  if (!(from_bus && e != nullptr) && !ReplyAllowed(it->second, sender)) {
    if (log::Enabled(log::Level::kDebug)) {
      log::Debug("ignoring a reply from " + std::string(sender) + " to a call to " +
                 it->second.Destination() + ": not from the callee");
    }
    return;
  }
  CallWaiter* waiter = it->second.waiter;
  spare_nodes_.Erase(pending_, it);
  if (from_bus && e != nullptr && e->name != nullptr &&
      std::strcmp(e->name, kLimitsExceeded) == 0 && !pending_.empty()) {
    // The bus holds no more calls of ours in progress: wait for a place,
    // ahead of the calls made after this one.
    window_ = pending_.size();
    auto pos = std::upper_bound(
        queued_.begin(), queued_.end(), waiter,
        [](const CallWaiter* a, const CallWaiter* b) { return a->order_ < b->order_; });
    queued_.insert(pos, waiter);
    calls_requeued_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Pump();  // a place is free
  if (e != nullptr && e->name != nullptr) {
    waiter->Complete(Message(), ReplyError(reply.m_, e));
  } else {
    sd_bus_message_rewind(reply.m_, 1);
    waiter->Complete(Adopt(sd_bus_message_ref(reply.m_)), Error());
  }
}

void BusConnection::OnOwnerChanged(const std::string& name, const std::string& owner) {
  auto t = tracked_.find(name);
  if (t == tracked_.end()) return;
  Tracked& tr = t->second;
  tr.known = true;
  if (!tr.owners.empty() && tr.owners.back() == owner) return;
  const bool had_owner = !tr.owners.empty();
  tr.owners.push_back(owner);
  if (had_owner) {
    // Calls sent before the change still wait for the former owner, and a
    // bus that limits our calls in progress lets no new one out while they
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
  if (tr.owners.size() > 64) {
    // Forget owners that no call in progress may hear from any more.
    uint64_t oldest = tr.base + tr.owners.size() - 1;
    for (const auto& [serial, p] : pending_) {
      if (p.Destination() == name) oldest = std::min(oldest, p.owner_since);
    }
    const uint64_t drop = std::max(oldest, tr.base) - tr.base;
    tr.owners.erase(tr.owners.begin(), tr.owners.begin() + static_cast<ptrdiff_t>(drop));
    tr.base += drop;
  }
}

Result<Message> BusConnection::Call(const std::function<Result<Message>()>& build,
                                    std::function<void(Message&, Error&)> on_reply,
                                    const Interrupted& interrupted) {
  if (OnIoThread()) {
    return {Message(), Error::New("a blocking call on the bus thread would wait for itself")};
  }
  BlockingWaiter waiter(build, std::move(on_reply));
  if (Error e = StartCall(&waiter)) return {Message(), e};
  return waiter.Wait(this, interrupted);
}

bool BusConnection::Abandon(CallWaiter* waiter) {
  std::lock_guard<BusMutex> lock(mu_);
  // Complete runs with the bus lock held, after the call left these books:
  // not found here means it has run.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.waiter == waiter) {
      // Its place frees with the next reply; calls given up are rare (a
      // stop while connecting), not worth a send from this thread.
      pending_.erase(it);
      return true;
    }
  }
  auto q = std::find(queued_.begin(), queued_.end(), waiter);
  if (q == queued_.end()) return false;
  queued_.erase(q);
  return true;
}

Error BusConnection::TrackName(const std::string& name, const Interrupted& interrupted) {
  if (OnIoThread()) return Error::New("cannot follow a name from the bus thread");
  {
    std::lock_guard<BusMutex> lock(mu_);
    tracked_.emplace(name, Tracked{});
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
    std::string owner;
    if (!err) {
      const char* s = nullptr;
      if (sd_bus_message_read_basic(reply.m_, SD_BUS_TYPE_STRING, &s) > 0 && s != nullptr) {
        owner = s;
      }
    } else if (err.BusName() != "org.freedesktop.DBus.Error.NameHasNoOwner") {
      return;
    }
    err = Error();
    OnOwnerChanged(name, owner);
  });
  if (Error e = StartCall(&waiter)) return Error::Wrap("cannot follow " + name + ": ", e);
  if (Error e = waiter.Wait(this, interrupted).err) {
    return Error::Wrap("cannot follow " + name + ": ", e);
  }
  return Error();
}

std::string BusConnection::CurrentOwner(const std::string& name) {
  std::lock_guard<BusMutex> lock(mu_);
  auto t = tracked_.find(name);
  if (t == tracked_.end() || t->second.owners.empty()) return "";
  return t->second.owners.back();
}

size_t BusConnection::CallsInFlight() {
  std::lock_guard<BusMutex> lock(mu_);
  return pending_.size();
}

size_t BusConnection::CallsOnFormerOwners() {
  std::lock_guard<BusMutex> lock(mu_);
  if (tracked_.empty()) return 0;
  size_t n = 0;
  for (const auto& [serial, p] : pending_) {
    if (const Tracked* tr = Followed(p)) n += WaitsOnFormerOwner(p, *tr);
  }
  return n;
}

size_t BusConnection::CallsQueued() {
  std::lock_guard<BusMutex> lock(mu_);
  return queued_.size();
}

bool BusConnection::IsValidObjectPath(const std::string& path) {
  return sd_bus_object_path_is_valid(path.c_str()) > 0;
}

}  // namespace tarnwick::worker
