#include "worker/bus_connection.h"

#include "worker/task_pool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::worker {

namespace {

// How many messages the I/O thread handles before it lets other threads take
// the bus lock.
constexpr int kProcessBatch = 64;

uint64_t MonotonicUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

Error ErrnoError(int negative_errno) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(-negative_errno, buf, sizeof buf);
  return Error::New(text);
}

// One outstanding Call(): filled on the I/O thread, waited on by the caller.
struct BusConnection::PendingCall {
  BusConnection* owner = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  Message reply;      // guarded by mu
  Error err;          // guarded by mu

  void Finish(Message m, Error e) {
    std::lock_guard<std::mutex> lock(mu);
    if (done) return;
    reply = std::move(m);
    err = std::move(e);
    done = true;
    cv.notify_all();
  }
};

struct BusConnection::Callbacks {
  // The filter: every incoming message not consumed by sd-bus itself.
  static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* conn = static_cast<BusConnection*>(userdata);
    const uint8_t type = [&] {
      uint8_t t = 0;
      sd_bus_message_get_type(m, &t);
      return t;
    }();
    if (type != SD_BUS_MESSAGE_METHOD_CALL && type != SD_BUS_MESSAGE_SIGNAL) return 0;
    if (!conn->filter_) return 0;
    Message message = conn->Adopt(sd_bus_message_ref(m));
    conn->filter_(message);
    // Never negative: sd-bus would answer the caller with its own error text.
    return 1;
  }

  // The reply (or the error sd-bus synthesizes on close) to one Call().
  static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* holder = static_cast<std::shared_ptr<PendingCall>*>(userdata);
    const std::shared_ptr<PendingCall>& pc = *holder;
    const sd_bus_error* e = sd_bus_message_get_error(m);
    if (e != nullptr && e->name != nullptr) {
      // The error text is the body's first value when that is a string,
      // else the error name.
      std::string text = e->name;
      sd_bus_message_rewind(m, 1);
      char type = 0;
      if (sd_bus_message_peek_type(m, &type, nullptr) > 0 && type == SD_BUS_TYPE_STRING) {
        const char* s = nullptr;
        if (sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &s) > 0 && s != nullptr) text = s;
      }
      pc->Finish(Message(), Error::Bus(e->name, std::move(text)));
    } else {
      pc->Finish(pc->owner->Adopt(sd_bus_message_ref(m)), Error());
    }
    return 1;
  }

  static void OnSlotDestroyed(void* userdata) {
    auto* holder = static_cast<std::shared_ptr<PendingCall>*>(userdata);
    BusConnection* owner = (*holder)->owner;
    owner->pending_.erase(holder->get());
    // Freed without a reply (the bus went away): the waiter must not hang.
    (*holder)->Finish(Message(), Error::Bus(SD_BUS_ERROR_NO_REPLY, "Connection terminated"));
    delete holder;
  }
};

Result<std::unique_ptr<BusConnection>> BusConnection::Open(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return {nullptr, ErrnoError(r)};
  auto fail = [&](int code) -> Result<std::unique_ptr<BusConnection>> {
    sd_bus_close_unref(bus);
    return {nullptr, ErrnoError(code)};
  };
  if ((r = sd_bus_set_address(bus, address.c_str())) < 0) return fail(r);
  if ((r = sd_bus_set_bus_client(bus, 1)) < 0) return fail(r);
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
    r = sd_bus_wait(bus, UINT64_MAX);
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

Error BusConnection::Start(Filter filter, std::function<void()> on_closed) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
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
  std::unique_lock<std::recursive_mutex> lock(mu_);
  bool lost = false;
  while (!stopping_) {
    int r = 0;
    int handled = 0;
    while (handled < kProcessBatch && (r = sd_bus_process(bus_, nullptr)) > 0) ++handled;
    if (r < 0) {
      // The connection is gone and sd-bus has answered every pending call.
      lost = true;
      break;
    }
    if (handled == kProcessBatch) {
      // More may be buffered: let waiting senders in, then go straight back.
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
      continue;
    }
    // Only now poll: messages already read into sd-bus's buffers never wake it.
    pollfd fds[2] = {};
    fds[0].fd = sd_bus_get_fd(bus_);
    const int events = sd_bus_get_events(bus_);
    fds[0].events = static_cast<short>(events < 0 ? POLLIN : events);
    fds[1].fd = wake_fd_;
    fds[1].events = POLLIN;
    uint64_t until = UINT64_MAX;
    sd_bus_get_timeout(bus_, &until);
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
    const int ready = ppoll(fds, 2, tsp, nullptr);
    lock.lock();
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t drained;
      (void)!read(wake_fd_, &drained, sizeof drained);
    }
  }
  if (lost) {
    closed_ = true;
    FailPendingCalls();
    auto on_closed = on_closed_;
    lock.unlock();
    if (on_closed) on_closed();
  }
}

void BusConnection::StopLoop() {
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    stopping_ = true;
  }
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (io_thread_.joinable() && io_thread_.get_id() != std::this_thread::get_id()) {
    io_thread_.join();
  }
}

void BusConnection::Close() {
  StopLoop();
  std::lock_guard<std::recursive_mutex> lock(mu_);
  closed_ = true;
  if (bus_ != nullptr) {
    sd_bus_close(bus_);
    FailPendingCalls();
    sd_bus_unref(bus_);
    bus_ = nullptr;
  }
}

Error BusConnection::Shutdown(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  Error err = Flush(deadline);
  StopLoop();
  std::lock_guard<std::recursive_mutex> lock(mu_);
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
  FailPendingCalls();
  return err;
}

void BusConnection::FailPendingCalls() {
  // Copy first: finishing a call does not remove it, but its slot's destroy
  // callback (run when sd-bus lets go of it) does.
  std::set<PendingCall*> pending = pending_;
  for (PendingCall* pc : pending) {
    pc->Finish(Message(), Error::Bus(SD_BUS_ERROR_NO_REPLY, "Connection terminated"));
  }
}

void BusConnection::WakeIfQueued() {
  uint64_t queued = 0;
  if (bus_ != nullptr && sd_bus_get_n_queued_write(bus_, &queued) >= 0 && queued > 0) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
}

std::string BusConnection::UniqueName() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const char* name = nullptr;
  if (bus_ == nullptr || sd_bus_get_unique_name(bus_, &name) < 0 || name == nullptr) return "";
  return name;
}

Result<Message> BusConnection::NewSignal(const std::string& path, const std::string& interface,
                                         const std::string& member) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (bus_ == nullptr || closed_) return {Message(), ErrnoError(-ENOTCONN)};
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus_, &m, path.c_str(), interface.c_str(), member.c_str());
  if (r < 0) return {Message(), ErrnoError(r)};
  return {Adopt(m), Error()};
}

Result<Message> BusConnection::NewMethodCall(const std::string& destination,
                                             const std::string& path, const std::string& interface,
                                             const std::string& member) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (bus_ == nullptr || closed_) return {Message(), ErrnoError(-ENOTCONN)};
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, destination.c_str(), path.c_str(),
                                         interface.empty() ? nullptr : interface.c_str(),
                                         member.c_str());
  if (r < 0) return {Message(), ErrnoError(r)};
  return {Adopt(m), Error()};
}

Result<Message> BusConnection::NewMethodReturn(const Message& call) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_return(call.m_, &m);
  if (r < 0) return {Message(), ErrnoError(r)};
  return {Adopt(m), Error()};
}

Result<Message> BusConnection::NewMethodError(const Message& call, const std::string& name,
                                              const std::string* body) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // sd-bus adds the one-string body only when a message text is given.
  const sd_bus_error e = {name.c_str(), body != nullptr ? body->c_str() : nullptr, 0};
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_error(call.m_, &m, &e);
  if (r < 0) return {Message(), ErrnoError(r)};
  return {Adopt(m), Error()};
}

namespace {

// Room for the header fields (path, interface, member, names, signature).
constexpr size_t kHeaderAllowance = 4096;

Error CheckSize(const Message& m, size_t size) {
  (void)m;
  if (size + kHeaderAllowance <= BusConnection::kMaxMessageSize) return Error();
  return Error::New("message too large for the bus: about " + std::to_string(size) +
                    " bytes, at most " + std::to_string(BusConnection::kMaxMessageSize));
}

}  // namespace

Error BusConnection::Send(Message& message) {
  if (Error e = CheckSize(message, message.size_)) return e;
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (bus_ == nullptr || closed_) return ErrnoError(-ENOTCONN);
  int r = sd_bus_send(bus_, message.m_, nullptr);
  if (r < 0) return ErrnoError(r);
  WakeIfQueued();
  return Error();
}

Error BusConnection::Flush(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(mu_);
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

Result<Message> BusConnection::Call(Message& call) {
  if (Error e = CheckSize(call, call.size_)) return {Message(), e};
  auto pc = std::make_shared<PendingCall>();
  pc->owner = this;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (bus_ == nullptr || closed_) return {Message(), ErrnoError(-ENOTCONN)};
    auto* holder = new std::shared_ptr<PendingCall>(pc);
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_call_async(bus_, &slot, call.m_, &Callbacks::OnReply, holder, UINT64_MAX);
    if (r < 0) {
      delete holder;
      return {Message(), ErrnoError(r)};
    }
    pending_.insert(pc.get());
    // The bus owns the slot from here; its destroy callback frees the holder
    // once the reply was handled or the bus let go of it.
    sd_bus_slot_set_destroy_callback(slot, &Callbacks::OnSlotDestroyed);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    WakeIfQueued();
  }
  std::unique_lock<std::mutex> lock(pc->mu);
  pc->cv.wait(lock, [&] { return pc->done; });
  return {std::move(pc->reply), std::move(pc->err)};
}

bool BusConnection::IsValidObjectPath(const std::string& path) {
  return sd_bus_object_path_is_valid(path.c_str()) > 0;
}

}  // namespace tarnwick::worker
