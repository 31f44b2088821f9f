/*
 * Runs a D-Bus client on a thread of its own, so that tests can make calls, answer them and look
 * at what arrived. Loop() opens the connection and then takes turns between posted closures, due
 * timers and incoming messages until the destructor stops it. Other threads reach the bus by
 * queueing closures under task_mu_ and writing to an eventfd. Messages and replies are decoded
 * into Recorded entries under mu_, with cv_ waking whoever waits for them; a reply then also
 * fulfils the promise of its PendingCall. The handler and the table of pending calls are used on
 * the loop thread only and so take no lock.
 */
#include "tarnwick/testing/bus_peer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <utility>

#include "client/connection.h"
#include "client/message.h"
#include "tarnwick/base/format.h"

namespace tarnwick::testing {
namespace {

using client::Str;
using Clock = std::chrono::steady_clock;

// Open() spells this figure out in its error text, so the two have to change together.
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

// Gives the shortest text that reads back as the same double: 0.1 becomes "0.1" and 1.0 becomes
// "1". to_chars writes no terminating NUL, so the length comes from res.ptr.
std::string DoubleToString(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

// Reads one basic value at the read position into v.
int ReadBasic(sd_bus_message* m, char type, Value* v) {
  // sd-bus writes through an untyped pointer, so each case reads into a local of exactly the wire
  // type's width and widens it afterwards. Reading a 'y' straight into the wider v->u would set
  // one byte of it only.
  int r = 0;
  switch (type) {
    case 'y': {
      uint8_t x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      v->u = x;
      break;
    }
    case 'b': {
      // sd-bus hands out a boolean as a full int, not as a one-byte bool.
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
    // For 'h' this is the descriptor number itself. The descriptor belongs to the message and is
    // not duplicated, so the number is good only while the message lives.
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
      // The string lies in the message's own memory and goes away with it.
      const char* x = nullptr;
      r = sd_bus_message_read_basic(m, type, &x);
      v->s = Str(x);
      break;
    }
    default:
      return -EBADMSG;
  }
  // sd-bus returns a positive number for a value it read; folding that into 0 leaves callers with
  // only negative results to check.
  return r < 0 ? r : 0;
}

// Decodes the values from the read position to the end of the current container.
int DecodeLevel(sd_bus_message* m, std::vector<Value>* out) {
  // One pass handles one value, and containers recurse into v.items. An a{sv} becomes an 'a' value
  // whose items are 'e' entries; each entry holds the key and a 'v' value, whose items[0] is the
  // actual content. On failure, out keeps the values completed before it.
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return r;
    // Zero means the end of this container or, at the top level, of the body.
    if (r == 0) return 0;
    Value v;
    v.type = type;
    switch (type) {
      case SD_BUS_TYPE_ARRAY:
      case SD_BUS_TYPE_VARIANT:
      case SD_BUS_TYPE_STRUCT:
      case SD_BUS_TYPE_DICT_ENTRY: {
        // The peeked contents lack the outer brackets: for (su) the type is 'r' and the contents
        // are "su", so the full signature is put together again below.
        std::string inner = Str(contents);
        if (type == SD_BUS_TYPE_ARRAY) {
          v.signature = "a" + inner;
        } else if (type == SD_BUS_TYPE_VARIANT) {
          // The content's type is left out here, since it can differ from one variant to the next;
          // items[0].signature tells it.
          v.signature = "v";
        } else if (type == SD_BUS_TYPE_STRUCT) {
          v.signature = "(" + inner + ")";
        } else {
          v.signature = "{" + inner + "}";
        }
        // Byte arrays are read in one step and kept behind a shared pointer, so a large payload
        // does not become one Value per byte and copies of the Value share it. items stays empty
        // for them.
        if (type == SD_BUS_TYPE_ARRAY && inner == "y") {
          const void* ptr = nullptr;
          size_t size = 0;
          r = sd_bus_message_read_array(m, 'y', &ptr, &size);
          if (r < 0) return r;
          const auto* p = static_cast<const uint8_t*>(ptr);
          // An empty array still gets a non-null `bytes`; the check on p covers sd-bus giving no
          // pointer for it.
          v.bytes = std::make_shared<const Bytes>(p, p + (p ? size : 0));
        } else {
          r = sd_bus_message_enter_container(m, type, contents);
          if (r < 0) return r;
          r = DecodeLevel(m, &v.items);
          if (r < 0) return r;
          // sd-bus refuses to leave a container that still has unread values; DecodeLevel()
          // returns 0 only once it has reached the end.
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

// Gives a local failure the same name and message fields as an error reply from the bus, so that
// callers need only one way to look at errors. The strings are taken before the free, because the
// sd_bus_error may own them.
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

// Lets sd-bus translate the error name: org.freedesktop.DBus.Error.AccessDenied gives -EACCES, and
// a name that yields no errno ends as -EIO. The timeout is checked first, because a timeout made
// by Call() carries no error name.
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
  // Takes a{ss} as well as a{sv}. Variants that hold something other than a string are skipped, so
  // {"a": <"x">, "b": <1>} gives only a=x; for a repeated key the last entry wins. Any other type
  // gives an empty map.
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

// Decoded messages have `bytes` set; the loop serves an ay whose elements are held as separate
// items. A value of another type gives an empty result, which looks the same as an empty array.
Bytes Value::AsBytes() const {
  if (bytes) return *bytes;
  Bytes out;
  if (signature == "ay") {
    for (const auto& item : items) out.push_back(static_cast<uint8_t>(item.u));
  }
  return out;
}

// Leaves out the signature, which ToString() puts in front once for the whole value. Inside a
// variant the type is not known from outside, so that case goes back to ToString(): an a{uv} with
// key 1 and a uint32 5 prints as {1:<u 5>}.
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
        // With 65 bytes, 64 are printed in hex, followed by " ... (65 bytes)".
        size_t shown = std::min(bytes->size(), kBytesShown);
        for (size_t k = 0; k < shown; ++k) {
          char buf[4];
          snprintf(buf, sizeof buf, "%02x", (*bytes)[k]);
          out += (k ? " " : "") + std::string(buf);
        }
        if (shown < bytes->size()) out += " ... (" + std::to_string(bytes->size()) + " bytes)";
        return out + "]";
      }
      // Decided by the signature and not by the items, so that an empty dictionary still prints as
      // {} and an empty array as [].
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

// Compares nested items recursively and byte arrays by content, not by pointer. An ay held in
// `bytes` is not equal to one held as separate items.
bool Value::operator==(const Value& o) const {
  if (type != o.type || signature != o.signature || i != o.i || u != o.u || b != o.b || s != o.s ||
      items != o.items) {
    return false;
  }
  // A NaN is unequal to itself, so two bodies that both hold one never compare equal.
  if (type == 'd' && !(d == o.d)) return false;
  if (static_cast<bool>(bytes) != static_cast<bool>(o.bytes)) return false;
  return !bytes || *bytes == *o.bytes;
}

// Rewinds before reading and again afterwards, so a message that was partly read is decoded in
// full and the next reader starts at its beginning. After a failure the result holds the top-level
// values decoded so far, and *error is the only sign that it is incomplete.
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
  const int r = client::AppendStringMap(m, map);
  return r < 0 ? ErrnoError("cannot append an a{ss}", r) : Error();
}

Error AppendBytes(sd_bus_message* m, const Bytes& bytes) {
  const int r = client::AppendBytes(m, bytes);
  return r < 0 ? ErrnoError("cannot append an ay", r) : Error();
}

// Takes a reference of its own, so the message outlives the callback that delivered it. sd-bus
// objects are not thread-safe, so the copies should be dropped on the thread that runs the bus.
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

// A broadcast signal looks like "#3 signal :1.5 -> * /a x.y.Z (u 5)"; the star stands for an empty
// destination.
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
  // May be set only once, as a second set_value() throws. Finish() and FailPending() therefore
  // take the call out of pending_ before they set it.
  std::promise<Reply> promise;
  client::SlotPtr slot;
  // Lets OnReply() tell a local timeout from a NoReply error that came over the bus earlier.
  Clock::time_point deadline;
};

BusPeer::BusPeer() = default;

// Blocks until the loop thread has reported how opening went, so the caller gets either a peer
// that is past Hello or the reason for the failure.
Result<std::unique_ptr<BusPeer>> BusPeer::Connect(const std::string& address) {
  std::unique_ptr<BusPeer> peer(new BusPeer());
  // Non-blocking, because Loop() reads it until nothing is left and would otherwise hang on the
  // last read.
  peer->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (peer->wake_fd_ < 0) return {nullptr, ErrnoError("eventfd", -errno)};
  std::promise<Error> started;
  auto result = started.get_future();
  peer->thread_ = std::thread(&BusPeer::Loop, peer.get(), address, std::move(started));
  // On failure the destructor joins the (finished) thread.
  if (Error why = result.get()) return {nullptr, why};
  return {std::move(peer), Error()};
}

// The flag has to be set before the wake-up, or the loop could look at it too early and go back to
// sleep. The eventfd is closed only after the join, since the loop polls it until then. Must not
// run on the peer's own thread, which cannot join itself.
BusPeer::~BusPeer() {
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) close(wake_fd_);
}

sd_bus* BusPeer::bus() const { return conn_ ? conn_->bus() : nullptr; }

Error BusPeer::Open(const std::string& address) {
  client::Connection::SetupError failed;
  conn_ = client::Connection::ToBus(address, &failed);
  if (conn_) {
    // Installed before anything is read, so that what comes with Hello is recorded too.
    conn_->SetHandler([this](sd_bus_message* m) { return OnMessage(m); });
    if (conn_->AwaitHello(Clock::now() + kConnectDeadline, &failed)) {
      unique_name_ = conn_->UniqueName();
      return Error();
    }
  }
  // No failed call was named, so setup itself did not fail and the wait for Hello ran out of time.
  if (*failed.call == '\0') {
    return Error::WithCode(ErrorCode::kDeadlineExceeded, "no answer to Hello within 10 s");
  }
  return ErrnoError(failed.call, failed.error);
}

void BusPeer::Loop(std::string address, std::promise<Error> started) {
  thread_id_ = std::this_thread::get_id();
  if (Error error = Open(address)) {
    // Comes before the report, so that the connection is already gone when Connect() returns the
    // error.
    Shutdown();
    started.set_value(error);
    return;
  }
  // open_ tells this thread whether Process() may still be called; connected_ is the state shown
  // to others. Both are set before the promise, so that the caller of Connect() finds them in
  // place.
  open_ = true;
  connected_ = true;
  started.set_value(Error());

  while (!stop_) {
    RunTasks();
    conn_->RunDueTimers();
    bool busy = false;
    if (open_) {
      // With 100 messages waiting, 64 are handled, then tasks and timers get a turn, then the
      // other 36 follow. A full batch sets busy, which skips the wait: more messages may already
      // sit in sd-bus's queue, where polling the socket would not notice them.
      for (int n = 0; n < kProcessBatch; ++n) {
        int r = conn_->Process();
        if (r < 0) {
          // The loop goes on without a connection, so that posted work is still run and nobody
          // waiting in Run() is left hanging.
          OnDisconnected();
          break;
        }
        if (r == 0) break;
        if (n == kProcessBatch - 1) busy = true;
      }
    }
    if (busy || stop_) continue;

    pollfd wake{wake_fd_, POLLIN, 0};
    const int r = conn_->Wait(Clock::time_point::max(), std::span<pollfd>(&wake, 1));
    if (r < 0 && open_ && !conn_->connected()) {
      OnDisconnected();
      continue;
    }
    if (r > 0 && (wake.revents & POLLIN)) {
      uint64_t value;
      // Resets the counter; otherwise the next wait would return at once. No work is lost by it,
      // because tasks are queued before the write and RunTasks() comes after this read.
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
  // A predicate given to WaitFor() may look at the connection state, so waiters are woken although
  // no message was recorded.
  cv_.notify_all();
}

void BusPeer::FailPending(const char* why) {
  // sd-bus fails the calls it knows about when the connection closes; this catches the rest.
  auto pending = std::move(pending_);
  // A moved-from container is only promised to be valid, not empty.
  pending_.clear();
  for (auto& [raw, call] : pending) {
    call->slot.reset();
    Reply reply;
    reply.error_name = SD_BUS_ERROR_NO_REPLY;
    reply.error_message = why;
    call->promise.set_value(std::move(reply));
  }
}

void BusPeer::Shutdown() {
  // Whoever posted work waits for it (Run), so it still runs; then the queue closes for good.
  for (;;) {
    // Tasks run without the lock and may post more, hence another round until the queue is found
    // empty. The queue is closed under the same lock as that check, so no task can slip in between
    // and be left waiting.
    std::vector<std::function<void(sd_bus*)>> tasks;
    {
      std::lock_guard<std::mutex> lock(task_mu_);
      if (tasks_.empty()) {
        tasks_closed_ = true;
        break;
      }
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task(bus());
  }
  // Closures may hold message references: drop them here, on the thread that owns the bus.
  if (conn_) conn_->ClearTimers();
  handler_ = nullptr;
  // Gives replies and signals that are still queued up to a second to be written; after a lost
  // connection there is nobody to write to.
  if (conn_ && open_) conn_->Drain(Clock::now() + kCloseFlushDeadline);
  open_ = false;
  connected_ = false;
  FailPending("peer shut down");
  // Goes last, after the timers were cleared and FailPending() released the slots that belong to
  // this connection.
  conn_.reset();
}

void BusPeer::Wake() {
  uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;  // A full counter still wakes the loop.
}

// Takes the whole queue and runs it unlocked, so a task may call Post() without a deadlock. What
// it posts runs in the next round, which the eventfd written by Post() starts without delay.
void BusPeer::RunTasks() {
  std::vector<std::function<void(sd_bus*)>> tasks;
  {
    std::lock_guard<std::mutex> lock(task_mu_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task(bus());
}

// Returns before fn has run, so fn must not refer to locals of the caller. Once the queue is
// closed, fn is dropped silently.
void BusPeer::Post(std::function<void(sd_bus*)> fn) {
  {
    std::lock_guard<std::mutex> lock(task_mu_);
    if (tasks_closed_) return;
    tasks_.push_back(std::move(fn));
  }
  Wake();
}

// Waits for fn, so fn may capture by reference. After shutdown it returns without having run fn
// and without saying so; callers that care set a flag inside fn, as CallAsync() does with
// `started`.
void BusPeer::Run(std::function<void(sd_bus*)> fn) {
  // Queueing here would make the loop thread wait for itself.
  if (OnPeerThread()) {
    fn(bus());
    return;
  }
  std::promise<void> done;
  auto ran = done.get_future();
  {
    std::lock_guard<std::mutex> lock(task_mu_);
    if (tasks_closed_) return;
    tasks_.push_back([&](sd_bus* bus) {
      fn(bus);
      // Has to be the last step: it releases the waiting thread, whose stack holds fn and done.
      done.set_value();
    });
  }
  Wake();
  ran.wait();
}

void BusPeer::RunAfter(std::chrono::milliseconds delay, std::function<void(sd_bus*)> fn) {
  // Taken now and not on the loop thread, so time spent in the queue does not lengthen the delay.
  // A timer that is not due by shutdown is dropped, not run.
  auto when = Clock::now() + delay;
  auto add = [this, when, fn = std::move(fn)](sd_bus*) mutable {
    conn_->At(when, [this, fn = std::move(fn)] { fn(bus()); });
  };
  if (OnPeerThread()) {
    add(bus());
  } else {
    Post(std::move(add));
  }
}

// Goes through the loop thread, so the handler never changes while OnMessage() is copying it.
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
  // A decoding error is not kept; the body then holds the values read before it.
  rec.body = DecodeBody(m);
  rec.at = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Numbered and stored under one lock, so received_ stays in ascending order of seq.
    rec.seq = next_seq_++;
    received_.push_back(rec);
  }
  cv_.notify_all();
  return rec;
}

bool BusPeer::OnMessage(sd_bus_message* m) {
  // Whoever sees sd-bus's notice that the connection is gone recorded must also see connected()
  // false.
  if (!conn_->connected()) connected_ = false;
  // Recorded before it is handled, so a waiting test can see a call before the answer to it has
  // gone out.
  Recorded rec = Record(m);
  if (rec.type != SD_BUS_MESSAGE_METHOD_CALL) return false;
  // A copy: the handler may replace itself (SetCallHandler runs inline on this thread).
  CallHandler handler = handler_;
  handling_seq_ = rec.seq;
  if (handler) {
    handler(m);
  } else {
    // Without a handler each call is still answered, which spares the caller from waiting out its
    // timeout.
    sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s.%s",
                               rec.interface.c_str(), rec.member.c_str());
  }
  handling_seq_ = 0;
  return true;  // Handled: sd-bus must not add replies of its own.
}

void BusPeer::OnReply(PendingCall* pending, sd_bus_message* m) {
  Reply reply;
  reply.message = Record(m);
  reply.ok = reply.message.type == SD_BUS_MESSAGE_METHOD_RETURN;
  reply.error_name = reply.message.error_name;
  reply.signature = reply.message.signature;
  reply.body = reply.message.body;
  // By D-Bus custom the first argument of an error reply, if it is a string, is the readable
  // message.
  if (!reply.ok && !reply.body.empty() && reply.body[0].type == 's') {
    reply.error_message = reply.body[0].s;
  }
  // sd-bus reports its own timeout as a NoReply error once the deadline passed.
  reply.timed_out =
      !reply.ok && reply.error_name == SD_BUS_ERROR_NO_REPLY && Clock::now() >= pending->deadline;
  Finish(pending, std::move(reply));
}

void BusPeer::Finish(PendingCall* pending, Reply reply) {
  auto it = pending_.find(pending);
  // No entry means that the call was settled before, for example by FailPending().
  if (it == pending_.end()) return;
  // Keeps the PendingCall alive past the erase, until its promise has been set.
  auto keep = std::move(it->second);
  pending_.erase(it);
  // Inside the reply callback sd-bus holds its own reference to the slot, so this is safe.
  keep->slot.reset();
  keep->promise.set_value(std::move(reply));
}

void BusPeer::StartCall(std::shared_ptr<PendingCall> pending, const std::string& dest,
                        const std::string& path, const std::string& iface,
                        const std::string& member,
                        const std::function<void(sd_bus_message*)>& append,
                        std::chrono::microseconds sd_timeout) {
  client::MessagePtr m;
  int r = conn_->NewMethodCall(&m, dest, path, iface, member);
  if (r >= 0 && append) append(m.get());
  if (r >= 0) {
    pending->deadline = Clock::now() + sd_timeout;
    r = conn_->CallAsync(
        m.get(), static_cast<uint64_t>(sd_timeout.count()),
        [this, raw = pending.get()](sd_bus_message* reply) { OnReply(raw, reply); },
        &pending->slot);
  }
  m.reset();
  // The call never left, so it is settled here and does not enter pending_.
  if (r < 0) {
    Reply reply;
    ReplyFromError(r, &reply);
    pending->promise.set_value(std::move(reply));
    return;
  }
  // Adding the entry after sending is early enough: reply callbacks are run by Process() on this
  // same thread, so none can come in between.
  pending_.emplace(pending.get(), std::move(pending));
}

std::future<Reply> BusPeer::CallAsync(const std::string& dest, const std::string& path,
                                      const std::string& iface, const std::string& member,
                                      std::function<void(sd_bus_message*)> append,
                                      std::chrono::milliseconds timeout) {
  // Shared, because StartCall() takes it over while this function still needs the promise if the
  // call was never started.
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
  // Waiting here would block the very loop that has to read the reply.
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
  // Only the wait is given up. The call stays in pending_, so a late reply is still recorded and
  // settles a future nobody holds any more.
  if (future.wait_for(timeout) != std::future_status::ready) {
    Reply reply;
    reply.timed_out = true;
    reply.error_message = "no reply within " + std::to_string(timeout.count()) + " ms";
    return reply;
  }
  return future.get();
}

Error BusPeer::Send(std::function<sd_bus_message*(sd_bus*)> build) {
  // Stays in place if Run() finds the queue closed and never calls the closure.
  int result = -ESHUTDOWN;
  Run([&](sd_bus* bus) {
    client::MessagePtr m(build(bus));
    result = m ? conn_->Send(m.get()) : -EINVAL;
  });
  return result < 0 ? ErrnoError("cannot send", result) : Error();
}

Error BusPeer::EmitSignal(const std::string& destination, const std::string& path,
                          const std::string& iface, const std::string& member,
                          std::function<void(sd_bus_message*)> append) {
  int error = 0;
  Error sent = Send([&](sd_bus*) -> sd_bus_message* {
    client::MessagePtr m;
    error = conn_->NewSignal(&m, destination, path, iface, member);
    if (error >= 0 && append) append(m.get());
    return error < 0 ? nullptr : m.release();
  });
  // Checked before `sent`, since a signal that could not be made reaches Send() as null and would
  // show up there only as -EINVAL.
  if (error < 0) return ErrnoError("cannot make the signal " + iface + "." + member, error);
  return sent;
}

// Blocks through Call(), so on the peer thread it fails with the deadlock error. A null code means
// that the caller wants no result number and the reply body is not checked.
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

// A refusal is not an Error: if the name is taken and queueing was declined, the daemon answers 3
// and that is returned as the value. Being the primary owner is 1.
Result<uint32_t> BusPeer::RequestName(const std::string& name, uint64_t flags) {
  uint32_t code = 0;
  Error err = DaemonCall(
      "RequestName",
      [&](sd_bus_message* m) {
        // "u" takes a 32-bit argument from the variable argument list, so the 64-bit flags have to
        // be narrowed explicitly.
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

// Returns once the daemon has confirmed the rule, so matching signals sent after that are
// delivered.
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
  // next_seq_ is left alone, so later entries go on counting upwards.
  received_.clear();
}

// The predicate is tried at once, so messages recorded earlier count as well. It runs with mu_
// held and must not call Received() or CountSignals(), which lock it again. On the peer thread
// nothing new could arrive during the wait.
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
        // Counted here and not with CountSignals(), because mu_ is already held. More than n
        // signals also satisfy the wait, and n = 0 does so immediately.
        size_t count = 0;
        for (const auto& rec : all) count += rec.IsSignal(iface, member) ? 1 : 0;
        return count >= n;
      },
      deadline);
}

}  // namespace tarnwick::testing
