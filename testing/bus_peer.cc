#include "tarnwick/testing/bus_peer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "tarnwick/base/format.h"

namespace tarnwick::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectDeadline = std::chrono::seconds(10);
// The sd-bus timeout of calls made with Call(): the caller's own wait decides, so a late reply
// still arrives (and is recorded) instead of being replaced by a local timeout error.
constexpr auto kLongCallTimeout = std::chrono::hours(24);
// How long closing waits for queued outgoing messages to be written.
constexpr auto kCloseFlushDeadline = std::chrono::seconds(1);
// Messages handled in a row before posted work gets its turn again.
constexpr int kProcessBatch = 64;
// Bytes shown by ToString() for an ay before it is cut short.
constexpr size_t kBytesShown = 64;

std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

std::string DoubleToString(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

uint64_t MonotonicUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Reads one basic value at the read position into v.
int ReadBasic(sd_bus_message* m, char type, Value* v) {
  int r = 0;
  switch (type) {
    case 'y': {
      uint8_t x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      v->u = x;
      break;
    }
    case 'b': {
      int x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      v->b = x != 0;
      break;
    }
    case 'n': {
      int16_t x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      v->i = x;
      break;
    }
    case 'q': {
      uint16_t x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      v->u = x;
      break;
    }
    case 'i':
    case 'h': {
      int32_t x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      v->i = x;
      break;
    }
    case 'u': {
      uint32_t x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      v->u = x;
      break;
    }
    case 'x': {
      int64_t x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      v->i = x;
      break;
    }
    case 't': {
      uint64_t x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      v->u = x;
      break;
    }
    case 'd': {
      double x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      v->d = x;
      break;
    }
    case 's':
    case 'o':
    case 'g': {
      const char* x = nullptr;
      r = sd_bus_message_read_basic(m, type, &x);
      v->s = Str(x);
      break;
    }
    default:
      return -EBADMSG;
  }
  return r < 0 ? r : 0;
}

// Decodes the values from the read position to the end of the current container.
int DecodeLevel(sd_bus_message* m, std::vector<Value>* out) {
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return r;
    if (r == 0) return 0;
    Value v;
    v.type = type;
    switch (type) {
      case SD_BUS_TYPE_ARRAY:
      case SD_BUS_TYPE_VARIANT:
      case SD_BUS_TYPE_STRUCT:
      case SD_BUS_TYPE_DICT_ENTRY: {
        std::string inner = Str(contents);
        if (type == SD_BUS_TYPE_ARRAY) {
          v.signature = "a" + inner;
        } else if (type == SD_BUS_TYPE_VARIANT) {
          v.signature = "v";
        } else if (type == SD_BUS_TYPE_STRUCT) {
          v.signature = "(" + inner + ")";
        } else {
          v.signature = "{" + inner + "}";
        }
        if (type == SD_BUS_TYPE_ARRAY && inner == "y") {
          const void* ptr = nullptr;
          size_t size = 0;
          r = sd_bus_message_read_array(m, 'y', &ptr, &size);
          if (r < 0) return r;
          const auto* p = static_cast<const uint8_t*>(ptr);
          v.bytes = std::make_shared<const Bytes>(p, p + (p ? size : 0));
        } else {
          r = sd_bus_message_enter_container(m, type, contents);
          if (r < 0) return r;
          r = DecodeLevel(m, &v.items);
          if (r < 0) return r;
          r = sd_bus_message_exit_container(m);
          if (r < 0) return r;
        }
        break;
      }
      default:
        v.signature = std::string(1, type);
        r = ReadBasic(m, type, &v);
        if (r < 0) return r;
    }
    out->push_back(std::move(v));
  }
}

void ReplyFromError(int r, Reply* reply) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_error_set_errno(&e, r);
  reply->error_name = Str(e.name);
  reply->error_message = Str(e.message);
  sd_bus_error_free(&e);
}

// The failure of an sd-bus call that returned the negative errno `r`.
Error ErrnoError(const std::string& what, int r) {
  return Error::FromErrno(r, what + ": " + std::strerror(-r));
}

int ErrnoFromReply(const Reply& reply) {
  if (reply.timed_out) return -ETIMEDOUT;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  int r = sd_bus_error_set(
      &e, reply.error_name.empty() ? SD_BUS_ERROR_FAILED : reply.error_name.c_str(), nullptr);
  sd_bus_error_free(&e);
  return r < 0 ? r : -EIO;
}

const char* TypeName(uint8_t type) {
  switch (type) {
    case SD_BUS_MESSAGE_METHOD_CALL:
      return "method_call";
    case SD_BUS_MESSAGE_METHOD_RETURN:
      return "method_return";
    case SD_BUS_MESSAGE_METHOD_ERROR:
      return "error";
    case SD_BUS_MESSAGE_SIGNAL:
      return "signal";
    default:
      return "unknown";
  }
}

}  // namespace

// ---- Value ----------------------------------------------------------------------------------

StringMap Value::AsStringMap() const {
  StringMap map;
  if (type != SD_BUS_TYPE_ARRAY || signature.rfind("a{s", 0) != 0) return map;
  for (const auto& entry : items) {
    if (entry.items.size() != 2) continue;
    const Value& val = entry.items[1];
    if (val.type == 's') {
      map[entry.items[0].s] = val.s;
    } else if (val.type == 'v' && val.items.size() == 1 && val.items[0].type == 's') {
      map[entry.items[0].s] = val.items[0].s;
    }
  }
  return map;
}

Bytes Value::AsBytes() const {
  if (bytes) return *bytes;
  Bytes out;
  if (signature == "ay") {
    for (const auto& item : items) out.push_back(static_cast<uint8_t>(item.u));
  }
  return out;
}

std::string Value::ToStringBare() const {
  switch (type) {
    case 'y':
    case 'q':
    case 'u':
    case 't':
      return std::to_string(u);
    case 'n':
    case 'i':
    case 'x':
      return std::to_string(i);
    case 'h':
      return "fd:" + std::to_string(i);
    case 'b':
      return b ? "true" : "false";
    case 'd':
      return DoubleToString(d);
    case 's':
    case 'o':
    case 'g':
      return tarnwick::Quote(s);
    case 'v':
      return "<" + (items.empty() ? std::string() : items[0].ToString()) + ">";
    case 'e': {
      std::string out;
      for (size_t k = 0; k < items.size(); ++k) out += (k ? ":" : "") + items[k].ToStringBare();
      return out;
    }
    case 'r': {
      std::string out = "(";
      for (size_t k = 0; k < items.size(); ++k) out += (k ? ", " : "") + items[k].ToStringBare();
      return out + ")";
    }
    case 'a': {
      if (bytes) {
        std::string out = "[";
        size_t shown = std::min(bytes->size(), kBytesShown);
        for (size_t k = 0; k < shown; ++k) {
          char buf[4];
          snprintf(buf, sizeof buf, "%02x", (*bytes)[k]);
          out += (k ? " " : "") + std::string(buf);
        }
        if (shown < bytes->size()) out += " ... (" + std::to_string(bytes->size()) + " bytes)";
        return out + "]";
      }
      bool dict = signature.size() > 1 && signature[1] == '{';
      std::string out = dict ? "{" : "[";
      for (size_t k = 0; k < items.size(); ++k) out += (k ? "," : "") + items[k].ToStringBare();
      return out + (dict ? "}" : "]");
    }
    default:
      return "?";
  }
}

std::string Value::ToString() const { return signature + " " + ToStringBare(); }

bool Value::operator==(const Value& o) const {
  if (type != o.type || signature != o.signature || i != o.i || u != o.u || b != o.b || s != o.s ||
      items != o.items) {
    return false;
  }
  if (type == 'd' && !(d == o.d)) return false;
  if (static_cast<bool>(bytes) != static_cast<bool>(o.bytes)) return false;
  return !bytes || *bytes == *o.bytes;
}

std::vector<Value> DecodeBody(sd_bus_message* m, Error* error) {
  std::vector<Value> body;
  int r = sd_bus_message_rewind(m, 1);
  if (r >= 0) r = DecodeLevel(m, &body);
  sd_bus_message_rewind(m, 1);
  if (error) *error = r < 0 ? ErrnoError("cannot decode the body", r) : Error();
  return body;
}

std::string BodyToString(const std::vector<Value>& body) {
  std::string out;
  for (size_t k = 0; k < body.size(); ++k) out += (k ? ", " : "") + body[k].ToString();
  return out;
}

Error AppendStringMap(sd_bus_message* m, const StringMap& map) {
  int r = sd_bus_message_open_container(m, 'a', "{ss}");
  for (auto it = map.begin(); r >= 0 && it != map.end(); ++it) {
    r = sd_bus_message_append(m, "{ss}", it->first.c_str(), it->second.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r < 0 ? ErrnoError("cannot append an a{ss}", r) : Error();
}

Error AppendBytes(sd_bus_message* m, const Bytes& bytes) {
  const int r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
  return r < 0 ? ErrnoError("cannot append an ay", r) : Error();
}

std::shared_ptr<sd_bus_message> Hold(sd_bus_message* m) {
  return std::shared_ptr<sd_bus_message>(sd_bus_message_ref(m),
                                         [](sd_bus_message* p) { sd_bus_message_unref(p); });
}

// ---- Recorded / Reply -----------------------------------------------------------------------

bool Recorded::IsSignal(const std::string& iface, const std::string& mem) const {
  return type == SD_BUS_MESSAGE_SIGNAL && interface == iface && member == mem;
}

bool Recorded::IsCall(const std::string& iface, const std::string& mem) const {
  return type == SD_BUS_MESSAGE_METHOD_CALL && interface == iface && member == mem;
}

std::string Recorded::ToString() const {
  std::string out = "#" + std::to_string(seq) + " " + TypeName(type) + " " + sender + " -> " +
                    (destination.empty() ? "*" : destination);
  if (!path.empty()) out += " " + path;
  if (!interface.empty() || !member.empty()) out += " " + interface + "." + member;
  if (!error_name.empty()) out += " " + error_name;
  if (reply_cookie) out += " reply_to=" + std::to_string(reply_cookie);
  return out + " (" + BodyToString(body) + ")";
}

std::string Reply::ToString() const {
  if (timed_out) return "timed out";
  if (ok) return "return (" + BodyToString(body) + ")";
  return "error " + error_name + ": " + error_message;
}

// ---- BusPeer --------------------------------------------------------------------------------

struct BusPeer::PendingCall {
  BusPeer* peer = nullptr;
  std::promise<Reply> promise;
  sd_bus_slot* slot = nullptr;
  Clock::time_point deadline;
};

BusPeer::BusPeer() = default;

Result<std::unique_ptr<BusPeer>> BusPeer::Connect(const std::string& address) {
  std::unique_ptr<BusPeer> peer(new BusPeer());
  peer->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (peer->wake_fd_ < 0) return {nullptr, ErrnoError("eventfd", -errno)};
  std::promise<Error> started;
  auto result = started.get_future();
  peer->thread_ = std::thread(&BusPeer::Loop, peer.get(), address, std::move(started));
  // On failure the destructor joins the (finished) thread.
  if (Error why = result.get()) return {nullptr, why};
  return {std::move(peer), Error()};
}

BusPeer::~BusPeer() {
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) close(wake_fd_);
}

Error BusPeer::Open(const std::string& address) {
  auto fail = [](const char* what, int r) { return ErrnoError(what, r); };
  int r = sd_bus_new(&bus_);
  if (r < 0) return fail("sd_bus_new", r);
  r = sd_bus_set_address(bus_, address.c_str());
  if (r < 0) return fail("sd_bus_set_address", r);
  r = sd_bus_set_bus_client(bus_, 1);
  if (r < 0) return fail("sd_bus_set_bus_client", r);
  r = sd_bus_add_filter(bus_, nullptr, &BusPeer::OnMessage, this);
  if (r < 0) return fail("sd_bus_add_filter", r);
  r = sd_bus_start(bus_);
  if (r < 0) return fail("sd_bus_start", r);
  const uint64_t deadline = MonotonicUsec() + std::chrono::microseconds(kConnectDeadline).count();
  for (;;) {
    r = sd_bus_process(bus_, nullptr);
    if (r < 0) return fail("sd_bus_process", r);
    if (sd_bus_is_ready(bus_) > 0) break;
    if (r > 0) continue;
    uint64_t now = MonotonicUsec();
    if (now >= deadline) {
      return Error::WithCode(ErrorCode::kDeadlineExceeded, "no answer to Hello within 10 s");
    }
    r = sd_bus_wait(bus_, deadline - now);
    if (r < 0) return fail("sd_bus_wait", r);
  }
  const char* name = nullptr;
  r = sd_bus_get_unique_name(bus_, &name);
  if (r < 0) return fail("sd_bus_get_unique_name", r);
  unique_name_ = Str(name);
  return Error();
}

void BusPeer::Loop(std::string address, std::promise<Error> started) {
  thread_id_ = std::this_thread::get_id();
  if (Error error = Open(address)) {
    Shutdown();
    started.set_value(error);
    return;
  }
  open_ = true;
  connected_ = true;
  started.set_value(Error());

  while (!stop_) {
    RunTasks();
    RunDueTimers();
    bool busy = false;
    if (open_) {
      for (int n = 0; n < kProcessBatch; ++n) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
          OnDisconnected();
          break;
        }
        if (r == 0) break;
        if (n == kProcessBatch - 1) busy = true;
      }
    }
    if (busy || stop_) continue;

    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
    nfds_t nfds = 1;
    int64_t wait_usec = -1;  // forever
    if (open_) {
      int fd = sd_bus_get_fd(bus_);
      int events = sd_bus_get_events(bus_);
      uint64_t until = UINT64_MAX;
      if (fd < 0 || events < 0 || sd_bus_get_timeout(bus_, &until) < 0) {
        OnDisconnected();
        continue;
      }
      fds[1] = {fd, static_cast<short>(events), 0};
      nfds = 2;
      if (until != UINT64_MAX) {
        uint64_t now = MonotonicUsec();
        wait_usec = until > now ? static_cast<int64_t>(until - now) : 0;
      }
    }
    if (!timers_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(timers_.begin()->first -
                                                                        Clock::now());
      int64_t t = std::max<int64_t>(0, left.count());
      wait_usec = wait_usec < 0 ? t : std::min(wait_usec, t);
    }
    timespec ts{};
    if (wait_usec >= 0) {
      ts.tv_sec = wait_usec / 1000000;
      ts.tv_nsec = (wait_usec % 1000000) * 1000;
    }
    int r = ppoll(fds, nfds, wait_usec >= 0 ? &ts : nullptr, nullptr);
    if (r > 0 && (fds[0].revents & POLLIN)) {
      uint64_t value;
      while (read(wake_fd_, &value, sizeof value) > 0) {
      }
    }
  }
  Shutdown();
}

void BusPeer::OnDisconnected() {
  open_ = false;
  connected_ = false;  // Usually already false, from the Disconnected signal.
  FailPending("connection closed");
  cv_.notify_all();
}

void BusPeer::FailPending(const char* why) {
  // sd-bus fails the calls it knows about when the connection closes; this catches the rest.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [raw, call] : pending) {
    call->slot = sd_bus_slot_unref(call->slot);
    Reply reply;
    reply.error_name = SD_BUS_ERROR_NO_REPLY;
    reply.error_message = why;
    call->promise.set_value(std::move(reply));
  }
}

void BusPeer::Shutdown() {
  // Whoever posted work waits for it (Run), so it still runs; then the queue closes for good.
  for (;;) {
    std::vector<std::function<void(sd_bus*)>> tasks;
    {
      std::lock_guard<std::mutex> lock(task_mu_);
      if (tasks_.empty()) {
        tasks_closed_ = true;
        break;
      }
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task(bus_);
  }
  // Closures may hold message references: drop them here, on the thread that owns the bus.
  timers_.clear();
  handler_ = nullptr;
  if (bus_ && open_) {
    const uint64_t deadline =
        MonotonicUsec() + std::chrono::microseconds(kCloseFlushDeadline).count();
    uint64_t queued = 0;
    while (sd_bus_get_n_queued_write(bus_, &queued) >= 0 && queued > 0) {
      uint64_t now = MonotonicUsec();
      if (now >= deadline || sd_bus_process(bus_, nullptr) < 0) break;
      sd_bus_wait(bus_, std::min<uint64_t>(deadline - now, 10000));
    }
  }
  open_ = false;
  connected_ = false;
  FailPending("peer shut down");
  if (bus_) bus_ = sd_bus_close_unref(bus_);
}

void BusPeer::Wake() {
  uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;  // A full counter still wakes the loop.
}

void BusPeer::RunTasks() {
  std::vector<std::function<void(sd_bus*)>> tasks;
  {
    std::lock_guard<std::mutex> lock(task_mu_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task(bus_);
}

void BusPeer::RunDueTimers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    auto fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    fn(bus_);
  }
}

void BusPeer::Post(std::function<void(sd_bus*)> fn) {
  {
    std::lock_guard<std::mutex> lock(task_mu_);
    if (tasks_closed_) return;
    tasks_.push_back(std::move(fn));
  }
  Wake();
}

void BusPeer::Run(std::function<void(sd_bus*)> fn) {
  if (OnPeerThread()) {
    fn(bus_);
    return;
  }
  std::promise<void> done;
  auto ran = done.get_future();
  {
    std::lock_guard<std::mutex> lock(task_mu_);
    if (tasks_closed_) return;
    tasks_.push_back([&](sd_bus* bus) {
      fn(bus);
      done.set_value();
    });
  }
  Wake();
  ran.wait();
}

void BusPeer::RunAfter(std::chrono::milliseconds delay, std::function<void(sd_bus*)> fn) {
  auto when = Clock::now() + delay;
  auto add = [this, when, fn = std::move(fn)](sd_bus*) mutable {
    timers_.emplace(when, std::move(fn));
  };
  if (OnPeerThread()) {
    add(bus_);
  } else {
    Post(std::move(add));
  }
}

void BusPeer::SetCallHandler(CallHandler handler) {
  Run([&](sd_bus*) { handler_ = std::move(handler); });
}

Recorded BusPeer::Record(sd_bus_message* m) {
  Recorded rec;
  sd_bus_message_get_type(m, &rec.type);
  rec.sender = Str(sd_bus_message_get_sender(m));
  rec.destination = Str(sd_bus_message_get_destination(m));
  rec.path = Str(sd_bus_message_get_path(m));
  rec.interface = Str(sd_bus_message_get_interface(m));
  rec.member = Str(sd_bus_message_get_member(m));
  if (rec.type == SD_BUS_MESSAGE_METHOD_ERROR) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    if (e) rec.error_name = Str(e->name);
  }
  rec.signature = Str(sd_bus_message_get_signature(m, 1));
  uint64_t cookie = 0;
  if (sd_bus_message_get_cookie(m, &cookie) >= 0) rec.cookie = cookie;
  if (sd_bus_message_get_reply_cookie(m, &cookie) >= 0) rec.reply_cookie = cookie;
  rec.expect_reply = sd_bus_message_get_expect_reply(m) > 0;
  rec.body = DecodeBody(m);
  rec.at = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    rec.seq = next_seq_++;
    received_.push_back(rec);
  }
  cv_.notify_all();
  return rec;
}

int BusPeer::OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BusPeer*>(userdata);
  // sd-bus's own notice that the connection is gone: whoever sees it recorded must also see
  // connected() false.
  if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
    self->connected_ = false;
  }
  Recorded rec = self->Record(m);
  if (rec.type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  // A copy: the handler may replace itself (SetCallHandler runs inline on this thread).
  CallHandler handler = self->handler_;
  self->handling_seq_ = rec.seq;
  if (handler) {
    handler(m);
  } else {
    sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s.%s",
                               rec.interface.c_str(), rec.member.c_str());
  }
  self->handling_seq_ = 0;
  return 1;  // Handled: sd-bus must not add replies of its own.
}

int BusPeer::OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<PendingCall*>(userdata);
  BusPeer* self = pending->peer;
  Reply reply;
  reply.message = self->Record(m);
  reply.ok = reply.message.type == SD_BUS_MESSAGE_METHOD_RETURN;
  reply.error_name = reply.message.error_name;
  reply.signature = reply.message.signature;
  reply.body = reply.message.body;
  if (!reply.ok && !reply.body.empty() && reply.body[0].type == 's') {
    reply.error_message = reply.body[0].s;
  }
  // sd-bus reports its own timeout as a NoReply error once the deadline passed.
  reply.timed_out =
      !reply.ok && reply.error_name == SD_BUS_ERROR_NO_REPLY && Clock::now() >= pending->deadline;
  self->Finish(pending, std::move(reply));
  return 1;  // Consumed: the filter must not record it a second time.
}

void BusPeer::Finish(PendingCall* pending, Reply reply) {
  auto it = pending_.find(pending);
  if (it == pending_.end()) return;
  auto keep = std::move(it->second);
  pending_.erase(it);
  // Inside the reply callback sd-bus holds its own reference to the slot, so this is safe.
  keep->slot = sd_bus_slot_unref(keep->slot);
  keep->promise.set_value(std::move(reply));
}

void BusPeer::StartCall(std::shared_ptr<PendingCall> pending, const std::string& dest,
                        const std::string& path, const std::string& iface,
                        const std::string& member,
                        const std::function<void(sd_bus_message*)>& append,
                        std::chrono::microseconds sd_timeout) {
  sd_bus_message* m = nullptr;
  int r =
      sd_bus_message_new_method_call(bus_, &m, dest.empty() ? nullptr : dest.c_str(), path.c_str(),
                                     iface.empty() ? nullptr : iface.c_str(), member.c_str());
  if (r >= 0 && append) append(m);
  if (r >= 0) {
    pending->peer = this;
    pending->deadline = Clock::now() + sd_timeout;
    r = sd_bus_call_async(bus_, &pending->slot, m, &BusPeer::OnReply, pending.get(),
                          static_cast<uint64_t>(sd_timeout.count()));
  }
  sd_bus_message_unref(m);
  if (r < 0) {
    Reply reply;
    ReplyFromError(r, &reply);
    pending->promise.set_value(std::move(reply));
    return;
  }
  pending_.emplace(pending.get(), std::move(pending));
}

std::future<Reply> BusPeer::CallAsync(const std::string& dest, const std::string& path,
                                      const std::string& iface, const std::string& member,
                                      std::function<void(sd_bus_message*)> append,
                                      std::chrono::milliseconds timeout) {
  auto pending = std::make_shared<PendingCall>();
  auto future = pending->promise.get_future();
  bool started = false;
  // Waits until the call was handed to sd-bus, so `append` may capture by reference and calls
  // made one after another leave in that order.
  Run([&](sd_bus*) {
    started = true;
    StartCall(pending, dest, path, iface, member, append, timeout);
  });
  if (!started) {
    Reply reply;
    ReplyFromError(-ESHUTDOWN, &reply);
    pending->promise.set_value(std::move(reply));
  }
  return future;
}

Reply BusPeer::Call(const std::string& dest, const std::string& path, const std::string& iface,
                    const std::string& member, std::function<void(sd_bus_message*)> append,
                    std::chrono::milliseconds timeout) {
  if (OnPeerThread()) {
    Reply reply;
    ReplyFromError(-EDEADLK, &reply);
    return reply;
  }
  auto pending = std::make_shared<PendingCall>();
  auto future = pending->promise.get_future();
  bool started = false;
  Run([&](sd_bus*) {
    started = true;
    StartCall(pending, dest, path, iface, member, append, kLongCallTimeout);
  });
  if (!started) {
    Reply reply;
    ReplyFromError(-ESHUTDOWN, &reply);
    return reply;
  }
  if (future.wait_for(timeout) != std::future_status::ready) {
    Reply reply;
    reply.timed_out = true;
    reply.error_message = "no reply within " + std::to_string(timeout.count()) + " ms";
    return reply;
  }
  return future.get();
}

Error BusPeer::Send(std::function<sd_bus_message*(sd_bus*)> build) {
  int result = -ESHUTDOWN;
  Run([&](sd_bus* bus) {
    sd_bus_message* m = build(bus);
    if (!m) {
      result = -EINVAL;
      return;
    }
    result = sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
  });
  return result < 0 ? ErrnoError("cannot send", result) : Error();
}

Error BusPeer::EmitSignal(const std::string& destination, const std::string& path,
                          const std::string& iface, const std::string& member,
                          std::function<void(sd_bus_message*)> append) {
  int error = 0;
  Error sent = Send([&](sd_bus* bus) -> sd_bus_message* {
    sd_bus_message* m = nullptr;
    error = sd_bus_message_new_signal(bus, &m, path.c_str(), iface.c_str(), member.c_str());
    if (error >= 0 && !destination.empty()) {
      error = sd_bus_message_set_destination(m, destination.c_str());
    }
    if (error >= 0 && append) append(m);
    if (error < 0) m = sd_bus_message_unref(m);
    return m;
  });
  if (error < 0) return ErrnoError("cannot make the signal " + iface + "." + member, error);
  return sent;
}

Error BusPeer::DaemonCall(const std::string& member,
                          const std::function<void(sd_bus_message*)>& append, uint32_t* code) {
  Reply reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     member, append, std::chrono::seconds(30));
  if (!reply.ok) return Error::FromErrno(ErrnoFromReply(reply), member + ": " + reply.ToString());
  if (code) {
    if (reply.body.empty() || reply.body[0].type != 'u') {
      return Error::FromErrno(EBADMSG, member + ": a reply of (" + reply.signature + ")");
    }
    *code = static_cast<uint32_t>(reply.body[0].u);
  }
  return Error();
}

Result<uint32_t> BusPeer::RequestName(const std::string& name, uint64_t flags) {
  uint32_t code = 0;
  Error err = DaemonCall(
      "RequestName",
      [&](sd_bus_message* m) {
        sd_bus_message_append(m, "su", name.c_str(), static_cast<uint32_t>(flags));
      },
      &code);
  return {code, err};
}

Result<uint32_t> BusPeer::ReleaseName(const std::string& name) {
  uint32_t code = 0;
  Error err = DaemonCall(
      "ReleaseName", [&](sd_bus_message* m) { sd_bus_message_append(m, "s", name.c_str()); },
      &code);
  return {code, err};
}

Error BusPeer::AddMatch(const std::string& rule) {
  return DaemonCall(
      "AddMatch", [&](sd_bus_message* m) { sd_bus_message_append(m, "s", rule.c_str()); }, nullptr);
}

Error BusPeer::RemoveMatch(const std::string& rule) {
  return DaemonCall(
      "RemoveMatch", [&](sd_bus_message* m) { sd_bus_message_append(m, "s", rule.c_str()); },
      nullptr);
}

std::vector<Recorded> BusPeer::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void BusPeer::ClearReceived() {
  std::lock_guard<std::mutex> lock(mu_);
  received_.clear();
}

bool BusPeer::WaitFor(std::function<bool(const std::vector<Recorded>&)> pred,
                      std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return pred(received_); });
}

size_t BusPeer::CountSignals(const std::string& iface, const std::string& member) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& rec : received_) n += rec.IsSignal(iface, member) ? 1 : 0;
  return n;
}

bool BusPeer::WaitForSignals(const std::string& iface, const std::string& member, size_t n,
                             std::chrono::milliseconds deadline) {
  return WaitFor(
      [&](const std::vector<Recorded>& all) {
        size_t count = 0;
        for (const auto& rec : all) count += rec.IsSignal(iface, member) ? 1 : 0;
        return count >= n;
      },
      deadline);
}

}  // namespace tarnwick::testing
