#include "worker/worker.h"

#include <systemd/sd-id128.h>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>
#include <vector>

#include "base/format.h"
#include "log/log.h"
#include "worker/bus_connection.h"
#include "worker/service_notify.h"
#include "worker/task_pool.h"
#include "worker/timers.h"
#include "worker/worker_impl.h"

namespace tarnwick::worker {

namespace {

constexpr char kSystemBusDefaultAddress[] = "unix:path=/var/run/dbus/system_bus_socket";
constexpr char kBusService[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr uint32_t kNameFlagDoNotQueue = 4;
constexpr uint32_t kNameReplyPrimaryOwner = 1;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Runs a handler, turning an escaping exception into an error so that one
// faulty handler cannot take the process down.
template <typename F>
Error Guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return Job::ErrorFrom(std::current_exception());
  }
}

// What a job that goes on after STOPPED gets from the worker.
Error Stopped() { return Error::New("the worker has stopped"); }

constexpr char kLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";

// The heap a string takes beyond its own object: none while its text fits
// in the object, else the text with its terminator and the allocator's
// header, in the allocator's steps.
size_t HeldSize(const std::string& s) {
  return s.size() < 16 ? 0 : (s.size() + 1 + 8 + 15) / 16 * 16;
}

// The memory a map holds: a node each entry (the tree's links and two
// string objects, with the allocator's header) and the texts that do not
// fit in their objects.
size_t HeldSize(const StringMap& map) {
  constexpr size_t kNodeBytes = 112;
  size_t n = 0;
  for (const auto& [k, v] : map) n += kNodeBytes + HeldSize(k) + HeldSize(v);
  return n;
}

}  // namespace

Error Job::ErrorFrom(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Error::New(std::string("handler failed: ") + x.what());
  } catch (...) {
    return Error::New("handler failed");
  }
}

Payload::Payload(Bytes bytes) {
  auto owned = std::make_shared<const Bytes>(std::move(bytes));
  data_ = owned->data();
  size_ = owned->size();
  owner_ = std::move(owned);
}

std::string CleanPath(const std::string& path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(std::move(elem));
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

namespace {

// Random bytes for message ids, taken from the kernel a page at a time
// instead of with a system call per id (an echo makes one id per Transmit).
// The page is one the kernel wipes in a forked child (MADV_WIPEONFORK): a
// child finds it empty and fills its own, so parent and child never hand
// out the same bytes. Where such a page cannot be had, every id is drawn
// on its own as before.
class RandomPool {
 public:
  // Fills `out` with 16 random bytes; false when the pool cannot serve.
  bool Take(uint8_t* out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (page_ == nullptr && !Map()) return false;
    if (page_->left < 16) {
      const ssize_t n = getrandom(page_->bytes, sizeof page_->bytes, 0);
      if (n < 16) return false;
      page_->left = static_cast<size_t>(n);
    }
    // Handed out from the end of what is left; bytes handed out are not kept.
    page_->left -= 16;
    uint8_t* taken = page_->bytes + page_->left;
    std::memcpy(out, taken, 16);
    std::memset(taken, 0, 16);
    return true;
  }

 private:
  struct Page {
    size_t left;  // unused bytes, at the start of `bytes`; 0 in a new child
    uint8_t bytes[4096 - sizeof(size_t)];
  };
  static_assert(sizeof(Page) == 4096);

  bool Map() {
    if (unavailable_) return false;
    void* p =
        mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      unavailable_ = true;
      return false;
    }
    if (madvise(p, sizeof(Page), MADV_WIPEONFORK) != 0) {
      munmap(p, sizeof(Page));
      unavailable_ = true;
      return false;
    }
    page_ = static_cast<Page*>(p);  // zero: empty
    return true;
  }

  std::mutex mu_;
  Page* page_ = nullptr;  // kept for the life of the process
  bool unavailable_ = false;
};

RandomPool randomPool;

}  // namespace

Result<std::string> NewUUID() {
  sd_id128_t id;
  if (randomPool.Take(id.bytes)) {
    // A version 4 (random) UUID, as sd_id128_randomize makes it.
    id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  } else if (const int r = sd_id128_randomize(&id); r < 0) {
    return {"", ErrnoError(r)};
  }
  char text[SD_ID128_UUID_STRING_MAX];
  return {sd_id128_to_uuid_string(id, text), Error()};
}

Result<std::unique_ptr<Worker>> NewWorker(std::string directive, bool remoteContent,
                                          StringMap features, CancelRxFunc cancelRx, RxFunc rx,
                                          EventHandlerFunc eventHandler) {
  if (directive.find('-') != std::string::npos) {
    return {nullptr, Error::New("invalid directive '" + directive + "'")};
  }
  // Any other directive that cannot form the names would fail only in Connect.
  if (Error e = ipc::CheckDirective(directive)) return {nullptr, e};
  std::unique_ptr<Worker> w(new Worker());
  Worker::Impl& impl = *w->impl;
  impl.objectPath = CleanPath(std::string(ipc::kWorkerObjectPathPrefix) + "/" + directive);
  impl.busName = ipc::WorkerBusName(directive);
  impl.directive = std::move(directive);
  impl.features = std::move(features);
  impl.remoteContent = remoteContent;
  impl.rx = std::move(rx);
  impl.cancelRx = std::move(cancelRx);
  impl.eventHandler = std::move(eventHandler);
  return {std::move(w), Error()};
}

Result<std::unique_ptr<Worker>> NewWorker(std::string directive, bool remoteContent,
                                          StringMap features, AsyncCancelRxFunc cancelRx,
                                          AsyncRxFunc rx, EventHandlerFunc eventHandler) {
  auto [w, err] = NewWorker(std::move(directive), remoteContent, std::move(features),
                            CancelRxFunc(), RxFunc(), std::move(eventHandler));
  if (err) return {nullptr, err};
  // The library's own cancel handler needs the library's registry.
  using CancelFn = Job (*)(Worker&, const std::string&, const std::string&, const std::string&);
  if (const CancelFn* f = cancelRx.target<CancelFn>(); f != nullptr && *f == &CancelRunningJob) {
    w->EnableCancel();
  }
  w->impl->asyncRx = std::move(rx);
  w->impl->asyncCancelRx = std::move(cancelRx);
  return {std::move(w), Error()};
}

// The public Worker: each call goes to its Impl.
Worker::Worker() : impl(std::make_unique<Impl>(*this)) {}

Worker::~Worker() {
  // The Impl stays in place until the work is over: blocking handlers still
  // running may call the Worker meanwhile.
  impl->Shutdown();
}

Error Worker::Connect(SignalQueue& quit) { return impl->Connect(quit); }
Error Worker::Disconnect(std::chrono::milliseconds deadline) { return impl->Disconnect(deadline); }
Error Worker::EmitEvent(ipc::WorkerEventName name, const std::string& messageID,
                        const std::string& responseTo, const StringMap& data) {
  return impl->EmitEvent(name, messageID, responseTo, data);
}
Error Worker::SetFeature(const std::string& name, const std::string& value) {
  return impl->SetFeature(name, value);
}
std::string Worker::GetFeature(const std::string& name) { return impl->GetFeature(name); }
TransmitResult Worker::Transmit(const std::string& addr, const std::string& id,
                                const std::string& responseTo, const StringMap& metadata,
                                const Bytes& data) {
  return impl->Transmit(addr, id, responseTo, metadata, data);
}
void Worker::SetMaxMessageSize(size_t bytes) { impl->maxMessageSize = bytes; }
void Worker::SetStopDeadline(std::chrono::milliseconds deadline) { impl->stopDeadline = deadline; }
void Worker::SetMaxJobs(size_t jobs) { impl->maxJobs = jobs > 0 ? jobs : 1; }
void Worker::SetMaxJobMemory(size_t bytes) { impl->maxJobMemory = bytes > 0 ? bytes : 1; }
size_t Worker::JobMemory() const { return impl->JobMemory(); }
size_t Worker::RunningHandlers() const { return impl->running.load(std::memory_order_relaxed); }
uint64_t Worker::ServedMessages() const { return impl->served.load(std::memory_order_relaxed); }
size_t Worker::CallsInFlight() const { return impl->CallsInFlight(); }
size_t Worker::CallsQueued() const { return impl->CallsQueued(); }
size_t Worker::CallsOnFormerDispatchers() const { return impl->CallsOnFormerDispatchers(); }
const std::string& Worker::Directive() const { return impl->directive; }
const std::string& Worker::ObjectPath() const { return impl->objectPath; }
const std::string& Worker::BusName() const { return impl->busName; }

Worker::Impl::Impl(Worker& owner) : owner(owner), tasks(std::make_unique<TaskPool>()) {}

void Worker::Impl::Shutdown() {
  // Stop the I/O first: waiting calls fail and blocking handlers can finish;
  // suspended jobs will never be resumed, so they go.
  if (conn) conn->Close();
  destroyJobs();
  stopListener();
  tasks.reset();
  statusConn.store(nullptr, std::memory_order_release);
  conn.reset();
}

void Worker::Impl::destroyJobs() {
  std::unique_lock<BusMutex> lock;
  if (conn) lock = std::unique_lock(conn->Mutex());
  JobCalls calls;
  calls.swap(jobs);
  // The frames first: a frame being destroyed may still read its call.
  for (const JobCall& call : calls) Job::Destroy(call.frame);
  for (const JobCall& call : calls) heldBytes -= call.run.bytes;
  for (const JobCall& call : calls) unregisterCancel(call.run);
  running -= calls.size();
}

Error Worker::Impl::Connect(SignalQueue& quit) {
  quitQueue = &quit;
  // A stop asked for while the bus is slow to answer is heard at once: a
  // stuck bus must not keep the process from ending.
  const std::function<bool()> interrupted = [&quit] { return quit.Pending(); };
  bool stopAsked = false;
  // 1-4. The connection, and the object on it.
  if (Error e = openBus(interrupted, &stopAsked)) return e;
  // 5-6. The well-known name and STARTED.
  if (!stopAsked) {
    if (Error e = takeName(interrupted, &stopAsked)) return e;
  }
  // 7. The dispatcher listener and the service manager.
  if (!stopAsked) {
    if (Error e = startListening()) return e;
  }
  // 8. Serve until told to stop, or until the connection is lost: a worker
  // that can never serve again must not look alive.
  quit.Wait();
  // 9. Stop: let what runs finish, then STOPPED.
  return stop(quit);
}

Error Worker::Impl::openBus(const std::function<bool()>& interrupted, bool* stopAsked) {
  // The bus: a session bus named in the environment, else the system bus.
  std::string address = Env("DBUS_SESSION_BUS_ADDRESS");
  size_t maxSize = BusConnection::kMaxMessageSize;
  if (!address.empty()) {
    if (log::Enabled(log::Level::kDebug)) log::Debug("connecting to session bus: " + address);
  } else {
    log::Debug("connecting to system bus");
    address = Env("DBUS_SYSTEM_BUS_ADDRESS");
    if (address.empty()) address = kSystemBusDefaultAddress;
    maxSize = BusConnection::kSystemBusMaxMessageSize;
  }
  if (maxMessageSize != 0) maxSize = maxMessageSize;
  auto [c, err] = BusConnection::Open(address, interrupted);
  if (err && interrupted()) {
    *stopAsked = true;
    return Error();
  }
  if (!err) {
    conn = std::move(c);
    statusConn.store(conn.get(), std::memory_order_release);
    conn->SetMaxMessageSize(maxSize);
    err = conn->Start([this](Message& m) { onMessage(m); },
                      [this](const Error& why) {
                        // The connection is lost (and closed): the listener
                        // ends, and Connect returns the reason.
                        lostErr = Error::Wrap("bus connection lost: ", why);
                        {
                          std::lock_guard<std::mutex> lock(eventsMu);
                          eventsClosed = true;
                        }
                        eventsCv.notify_all();
                        quitQueue->Notify(0);
                      });
  }
  // Replies to Transmit count only from the dispatcher, and its events only
  // from its current owner: follow who that is.
  if (!err) err = conn->TrackName(std::string(ipc::kDispatcherBusName), interrupted);
  if (err && interrupted()) {
    *stopAsked = true;
    return Error();
  }
  if (err) {
    // The line a program prints keeps its short form; the cause says which
    // bus was tried, for whoever follows the chain.
    return Error::WithCause("error: cannot connect to bus: " + err.Text(),
                            Error::Wrap("cannot connect to " + address + ": ", err));
  }

  // The properties, the methods and the introspection document live at the
  // object path; they are served by the filter once exported.
  if (!BusConnection::IsValidObjectPath(objectPath)) {
    return Error::Wrap("cannot export com.orvane.Tarnwick1.Worker1 properties: ",
                       Error::New("invalid object path \"" + objectPath + "\""));
  }
  exported = true;
  return Error();
}

Error Worker::Impl::takeName(const std::function<bool()>& interrupted, bool* stopAsked) {
  // The name, without queueing for it, and STARTED. STARTED goes out on the
  // I/O thread the moment the name is ours (the bus's NameAcquired or the
  // reply, whichever it handles first), so that it precedes anything we
  // send about calls that were waiting for the name.
  uint32_t code = 0;
  // Dispatcher events are queued from the moment the name may be ours: a
  // dispatcher that answers STARTED with an event must not lose it. The
  // listener takes them once it runs.
  {
    std::lock_guard<std::mutex> lock(eventsMu);
    listening = true;
  }
  auto [reply, e] = conn->Call(
      [this]() -> Result<Message> {
        auto [call, err] = conn->NewMethodCall(kBusService, kBusPath, kBusService, "RequestName");
        if (!err) err = call.AppendString(busName);
        if (!err) err = call.AppendU32(kNameFlagDoNotQueue);
        return {std::move(call), err};
      },
      [this, &code](Message& r, Error& callErr) {
        if (callErr) return;
        callErr = r.ReadU32(&code);
        if (!callErr && code == kNameReplyPrimaryOwner) announceStarted();
      },
      interrupted);
  if (e && interrupted()) {
    *stopAsked = true;
    return Error();
  }
  if (e) return Error::Wrap("cannot request name " + busName + " on bus: ", e);
  if (code != kNameReplyPrimaryOwner) return Error::New("name: " + busName + " already taken");
  BusLock lock(conn->Mutex());
  if (startedErr) return Error::Wrap("cannot emit event: ", startedErr);
  return Error();
}

Error Worker::Impl::startListening() {
  try {
    SignalsBlocked blocked;
    listener = std::thread([this] { listen(); });
  } catch (const std::system_error& e) {
    return Error::New(std::string("cannot start the dispatcher listener: ") + e.what());
  }
  // A service manager that supervises us hears from the I/O loop from now
  // on: watchdog pings and the status line.
  notifier = ServiceNotifier::FromEnvironment();
  if (notifier) {
    notifier->Start(*conn, [this] {
      ServiceStatus status{owner.RunningHandlers(), CallsInFlight(), CallsQueued(),
                           owner.ServedMessages(), CallsOnFormerDispatchers()};
      status.outputStalledSec = outputStalledUsec / 1'000'000;
      status.unsentMessages = unsentMessages;
      status.unsentBytes = unsentBytes;
      return status;
    });
  }
  // The health check, which says what keeps the worker from serving.
  conn->AddTimer(MonotonicUsec() + kHealthEveryUsec, [this] { checkHealth(); });
  return Error();
}

void Worker::Impl::announceStarted() {
  // Not after a stop that came first: nothing follows STOPPED.
  if (startedSent || phase == Phase::kStopped) return;
  startedSent = true;
  startedErr = emitEvent(ipc::WorkerEventName::kStarted, "", "", {});
}

size_t Worker::Impl::JobMemory() const {
  BusConnection* c = statusConn.load(std::memory_order_acquire);
  return heldBytes.load(std::memory_order_relaxed) + (c ? c->UnsentBytes() : 0);
}

size_t Worker::Impl::CallsInFlight() const {
  BusConnection* c = statusConn.load(std::memory_order_acquire);
  return c ? c->CallsInFlight() : 0;
}
size_t Worker::Impl::CallsQueued() const {
  BusConnection* c = statusConn.load(std::memory_order_acquire);
  return c ? c->CallsQueued() : 0;
}
size_t Worker::Impl::CallsOnFormerDispatchers() const {
  BusConnection* c = statusConn.load(std::memory_order_acquire);
  return c ? c->CallsOnFormerOwners() : 0;
}

Error Worker::Impl::Disconnect(std::chrono::milliseconds deadline) {
  if (!conn) return ErrnoError(-ENOTCONN);
  Error err = conn->Shutdown(deadline);
  stopListener();
  return err;
}

void Worker::Impl::stopListener() {
  {
    std::lock_guard<std::mutex> lock(eventsMu);
    eventsClosed = true;
  }
  eventsCv.notify_all();
  if (listener.joinable()) listener.join();
}

Error Worker::Impl::EmitEvent(ipc::WorkerEventName name, const std::string& messageID,
                              const std::string& responseTo, const StringMap& data) {
  if (!conn) {
    if (log::Enabled(log::Level::kDebug)) log::Debug("emitting event " + ipc::String(name));
    return ErrnoError(-ENOTCONN);
  }
  BusLock lock(conn->Mutex());
  if (phase == Phase::kStopped) return Stopped();
  return emitEvent(name, messageID, responseTo, data);
}

Error Worker::Impl::emitEvent(ipc::WorkerEventName name, const std::string& messageID,
                              const std::string& responseTo, const StringMap& data) {
  if (log::Enabled(log::Level::kDebug)) log::Debug("emitting event " + ipc::String(name));
  auto [m, err] = conn->NewSignal(objectPath.c_str(), ipc::kWorkerInterface.data(),
                                  ipc::kWorkerEventMember.data());
  if (!err) err = m.AppendU32(static_cast<uint32_t>(name));
  if (!err) err = m.AppendString(messageID);
  if (!err) err = m.AppendString(responseTo);
  if (!err) err = m.AppendStringMap(data);
  if (!err) err = conn->Send(m);
  return err;
}

Error Worker::Impl::SetFeature(const std::string& name, const std::string& value) {
  if (!conn) {
    std::lock_guard<std::mutex> lock(featuresMu);
    features[name] = value;
    return ErrnoError(-ENOTCONN);
  }
  // The change is made and the map read into the signal under the bus lock:
  // signals go out in the order the changes were made, so the last one seen
  // always holds the property's value, and the map needs no copy.
  BusLock lock(conn->Mutex());
  if (phase == Phase::kStopped) {
    // Nothing more goes out, but a peer's Get still sees the change.
    std::lock_guard<std::mutex> features_lock(featuresMu);
    features[name] = value;
    return Stopped();
  }
  auto [m, err] = conn->NewSignal(objectPath.c_str(), ipc::kPropertiesInterface.data(),
                                  ipc::kPropertiesChangedMember.data());
  if (!err) err = m.AppendString(ipc::kWorkerInterface);
  if (!err) err = m.OpenContainer('a', "{sv}");
  if (!err) err = m.OpenContainer('e', "sv");
  if (!err) err = m.AppendString(ipc::kFeaturesProperty);
  if (!err) err = m.OpenContainer('v', "a{ss}");
  {
    std::lock_guard<std::mutex> features_lock(featuresMu);
    features[name] = value;
    if (!err) err = m.AppendStringMap(features);
  }
  if (!err) err = m.CloseContainer();
  if (!err) err = m.CloseContainer();
  if (!err) err = m.CloseContainer();
  if (!err) err = m.AppendStringArray({});
  if (!err) err = conn->Send(m);
  return err;
}

std::string Worker::Impl::GetFeature(const std::string& name) {
  std::lock_guard<std::mutex> lock(featuresMu);
  auto it = features.find(name);
  return it != features.end() ? it->second : "";
}

namespace {

// Reads the dispatcher's response code: any integer type, or a double
// truncated toward zero.
Error ReadResponseCode(Message& reply, char type, int64_t* code) {
  union {
    uint8_t y;
    int16_t n;
    uint16_t q;
    int32_t i;
    uint32_t u;
    int64_t x;
    uint64_t t;
    double d;
  } v{};
  switch (type) {
    case 'y':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x':
    case 't':
    case 'd':
      break;
    case '\0':
      return Error::New("response mismatch: empty reply, expected 3 values");
    default:
      return Error::New(std::string("response mismatch: code has type '") + type +
                        "', expected an integer");
  }
  if (Error e = reply.ReadBasic(type, &v)) return e;
  switch (type) {
    case 'y':
      *code = v.y;
      break;
    case 'n':
      *code = v.n;
      break;
    case 'q':
      *code = v.q;
      break;
    case 'i':
      *code = v.i;
      break;
    case 'u':
      *code = v.u;
      break;
    case 'x':
      *code = v.x;
      break;
    case 't':
      *code = static_cast<int64_t>(v.t);
      break;
    case 'd': {
      const double t = std::trunc(v.d);
      // Outside this range the conversion is undefined; such a code is no code.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
        return Error::New("response mismatch: code " + std::to_string(v.d) +
                          " is not a 64-bit integer");
      }
      *code = static_cast<int64_t>(t);
      break;
    }
  }
  return Error();
}

// The integer and floating types a response code may have.
bool IsCodeType(char type) {
  return type != '\0' && std::string_view("ynqiuxtd").find(type) != std::string_view::npos;
}

Error ReadTransmitReply(Message& reply, TransmitResult* out) {
  // The usual reply, told from its signature alone: read without looking
  // at each value's type first (which costs sd-bus an allocation a value).
  const std::string_view sig = reply.Signature();
  if (sig.size() >= 7 && IsCodeType(sig[0]) && sig.substr(1, 5) == "a{ss}" &&
      (sig.substr(6) == "ay" || sig.substr(6) == "s")) {
    if (Error e = ReadResponseCode(reply, sig[0], &out->code)) return e;
    if (Error e = reply.ReadStringMap(&out->metadata)) return e;
    if (sig[6] == 'a') return reply.ReadBytes(&out->data);
    std::string s;
    if (Error e = reply.ReadString(&s)) return e;
    out->data.assign(s.begin(), s.end());
    return Error();
  }
  // Anything else is looked at value by value, to say what is wrong.
  std::string contents;
  char type = reply.PeekType(&contents);
  if (Error e = ReadResponseCode(reply, type, &out->code)) return e;
  type = reply.PeekType(&contents);
  if (type == '\0') return Error::New("response mismatch: reply has 1 value, expected 3");
  if (type != 'a' || contents != "{ss}") {
    return Error::New("response mismatch: metadata has type '" + std::string(1, type) + contents +
                      "', expected 'a{ss}'");
  }
  if (Error e = reply.ReadStringMap(&out->metadata)) return e;
  type = reply.PeekType(&contents);
  if (type == '\0') return Error::New("response mismatch: reply has 2 values, expected 3");
  if (type == 'a' && contents == "y") {
    if (Error e = reply.ReadBytes(&out->data)) return e;
  } else if (type == 's') {
    std::string s;
    if (Error e = reply.ReadString(&s)) return e;
    out->data.assign(s.begin(), s.end());
  } else {
    return Error::New("response mismatch: data has type '" + std::string(1, type) + contents +
                      "', expected 'ay'");
  }
  if (reply.PeekType() != '\0') {
    return Error::New("response mismatch: reply has more than 3 values");
  }
  return Error();
}

}  // namespace

Result<Message> Worker::Impl::newTransmitCall(const std::string& addr, const std::string& id,
                                              const std::string& responseTo,
                                              const StringMap& metadata,
                                              std::span<const uint8_t> data) {
  if (phase == Phase::kStopped) return {Message(), Stopped()};
  auto [call, err] =
      conn->NewMethodCall(ipc::kDispatcherBusName.data(), ipc::kDispatcherObjectPath.data(),
                          ipc::kDispatcherInterface.data(), ipc::kDispatcherTransmitMember.data());
  if (!err) err = call.AppendString(addr);
  if (!err) err = call.AppendString(id);
  if (!err) err = call.AppendString(responseTo);
  if (!err) err = call.AppendStringMap(metadata);
  if (!err) err = call.AppendBytes(data.data(), data.size());
  return {std::move(call), err};
}

namespace {

// The result of a Transmit call from its reply; the bus lock is held.
TransmitResult TransmitResultOf(Message& reply, Error err) {
  TransmitResult out;
  if (err) {
    out.err = std::move(err);
    return out;
  }
  if (Error e = ReadTransmitReply(reply, &out)) {
    out = TransmitResult{};
    out.err = e;
  }
  return out;
}

}  // namespace

TransmitResult Worker::Impl::Transmit(const std::string& addr, const std::string& id,
                                      const std::string& responseTo, const StringMap& metadata,
                                      const Bytes& data) {
  TransmitResult out;
  if (!conn) {
    out.err = ErrnoError(-ENOTCONN);
    return out;
  }
  const uint64_t started = Metrics::Now();
  auto res = conn->Call([&] { return newTransmitCall(addr, id, responseTo, metadata, data); });
  BusLock lock(conn->Mutex());
  out = TransmitResultOf(res.value, std::move(res.err));
  metrics.TransmitEnded(started, static_cast<bool>(out.err));
  return out;
}

// The call of one TransmitAsync: lives until the reply has resumed the
// awaiting coroutine. It keeps the arguments (the data by reference) and
// writes the message when the call is sent, once more if the bus refuses it
// for its limits: a message kept from one send to the next would stay in
// memory for as long as the dispatcher takes to answer, for every call in
// progress, and the allocator pays for that at every echo.
struct TransmitAwaiter::State : CallWaiter, Recycled {
  Worker::Impl* worker = nullptr;
  std::string addr, id, responseTo;
  StringMap metadata;
  std::span<const uint8_t> data;
  std::coroutine_handle<> waiting;
  TransmitResult result;
  // For a cancellable job: what a cancel ends early.
  std::shared_ptr<AsyncWait> wait;
  uint64_t started_ns = 0;  // when the call was made (Metrics::Now)

  // The metadata copied here is memory the job holds while the call is in
  // progress.
  size_t heldMetadata = 0;
  ~State() override {
    if (heldMetadata > 0) worker->heldBytes -= heldMetadata;
  }

  Result<Message> Build() override {
    return worker->newTransmitCall(addr, id, responseTo, metadata, data);
  }
  void Complete(Message reply, Error err) override {
    try {
      result = TransmitResultOf(reply, std::move(err));
    } catch (const std::bad_alloc&) {
      // The job is resumed whatever happens: it learns why it got no answer.
      result = TransmitResult{};
      result.err = Error::New("cannot read the reply: out of memory");
    }
    reply = Message();
    worker->metrics.TransmitEnded(started_ns, static_cast<bool>(result.err));
    if (wait) {
      worker->endWait(*wait, false);
    } else {
      worker->resumeJob(waiting);
    }
  }
};

namespace {

TransmitResult CancelledResult() {
  TransmitResult out;
  out.err = Error::New(kCancelledText);
  return out;
}

}  // namespace

TransmitAwaiter::TransmitAwaiter(std::unique_ptr<State> state) : state_(std::move(state)) {}
TransmitAwaiter::TransmitAwaiter(TransmitAwaiter&&) noexcept = default;
TransmitAwaiter::~TransmitAwaiter() = default;

bool TransmitAwaiter::await_suspend(std::coroutine_handle<> h) {
  State& st = *state_;
  if (!st.worker->conn) {
    st.result.err = ErrnoError(-ENOTCONN);
    return false;
  }
  CancelState* job = CurrentJob::Get();
  if (job != nullptr && job->fired.load(std::memory_order_acquire)) {
    st.result = CancelledResult();
    return false;  // cancelled already: nothing is sent
  }
  st.waiting = h;
  st.io_thread_only = true;
  if (job != nullptr) {
    // Made before the call goes out: once it is out, nothing may fail here.
    st.wait = std::make_shared<AsyncWait>();
    st.wait->waiting = h;
    st.wait->job = job->shared_from_this();
    st.wait->onCancel = [&st] {
      // Given up: its answer, if one comes, is dropped.
      if (!st.worker->conn->Abandon(&st)) return;
      st.result = CancelledResult();
      st.worker->metrics.TransmitAbandoned();
    };
  }
  st.started_ns = Metrics::Now();
  if (Error e = st.worker->conn->StartCall(&st)) {
    st.worker->metrics.TransmitEnded(st.started_ns, true);
    st.wait.reset();
    st.result.err = std::move(e);
    return false;  // not sent: go on at once with the error
  }
  if (job != nullptr) job->wait = st.wait;
  return true;
}

TransmitResult TransmitAwaiter::await_resume() { return std::move(state_->result); }

TransmitAwaiter Worker::TransmitAsync(const std::string& addr, std::string id,
                                      const std::string& responseTo, const StringMap& metadata,
                                      std::span<const uint8_t> data) {
  auto st = std::make_unique<TransmitAwaiter::State>();
  st->worker = impl.get();
  st->addr = addr;
  st->id = std::move(id);
  st->responseTo = responseTo;
  st->metadata = metadata;
  if (!metadata.empty()) {
    st->heldMetadata = HeldSize(metadata);
    impl->heldBytes += st->heldMetadata;
  }
  st->data = data;
  return TransmitAwaiter(std::move(st));
}

SleepAwaiter::SleepAwaiter(Worker* w, std::chrono::nanoseconds d)
    : worker_(w), d_(d), job_(CurrentJob::Get()) {}

bool SleepAwaiter::await_ready() const noexcept {
  return d_.count() <= 0 || (job_ != nullptr && job_->fired.load(std::memory_order_acquire));
}

SleepEnd SleepAwaiter::await_resume() const noexcept {
  return job_ != nullptr && job_->fired.load(std::memory_order_acquire) ? SleepEnd::kCancelled
                                                                        : SleepEnd::kElapsed;
}

bool SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  Worker::Impl* impl = worker_->impl.get();
  if (!impl->conn) return false;
  const auto usec = std::chrono::ceil<std::chrono::microseconds>(d_).count();
  const uint64_t deadline = MonotonicUsec() + static_cast<uint64_t>(usec);
  if (job_ == nullptr) {
    impl->conn->AddTimer(deadline, [impl, h] { impl->resumeJob(h); });
    return true;
  }
  // A cancellable job: the pause ends at its deadline or at a cancel,
  // whichever comes first.
  auto wait = std::make_shared<AsyncWait>();
  wait->waiting = h;
  wait->job = job_->shared_from_this();
  impl->conn->AddTimer(deadline, [impl, wait] { impl->endWait(*wait, false); });
  job_->wait = std::move(wait);  // once the pause is sure to end
  return true;
}

std::optional<Worker::Impl::ErrorReply> Worker::Impl::admit(size_t bytes) {
  if (phase != Phase::kServing) {
    metrics.Count(ipc::Metric::kCallsRefusedStopping);
    return ErrorReply{kStoppingErrorName, "the worker is stopping and accepts no new messages"};
  }
  const size_t now = running.load(std::memory_order_relaxed);
  if (now >= maxJobs) {
    ErrorReply refusal{kLimitsExceeded, "too many messages in progress: " + std::to_string(now) +
                                            " of at most " + std::to_string(maxJobs) +
                                            "; try again when some have ended"};
    noteRefused(refusal.body);
    return refusal;
  }
  const size_t held = JobMemory();
  if (held + bytes > maxJobMemory) {
    ErrorReply refusal{kLimitsExceeded,
                       "too much memory held by messages in progress: " + std::to_string(held) +
                           " bytes, and " + std::to_string(bytes) + " for this one, of at most " +
                           std::to_string(maxJobMemory) + "; try again when some have ended"};
    noteRefused(refusal.body);
    return refusal;
  }
  return std::nullopt;
}

namespace {

// Received metadata this large (about) is worth giving back to the system
// when its job ends: the allocator keeps freed memory otherwise.
constexpr size_t kLargeJobBytes = size_t{1} << 20;

// A handler's error text in the log: errors quote what they failed on, and a
// caller controls that text.
constexpr size_t kHandlerErrorShown = 64 * 1024;

// What every job holds beyond its message: its frame, its call, its place in
// the books (a few hundred bytes each, rounded up).
constexpr size_t kJobBytes = 1024;

}  // namespace

size_t Worker::Impl::heldSize(const JobCall& call) {
  size_t n = kJobBytes + HeldSize(call.addr) + HeldSize(call.cancelID) + HeldSize(call.run.id) +
             HeldSize(call.run.responseTo) + HeldSize(call.metadata) + call.data.size();
  // Data read in place keeps the whole received message: its metadata and
  // strings once more, as they are on the wire.
  if (call.dataSharesMessage) {
    n += call.addr.size() + call.run.id.size() + call.run.responseTo.size() + 64;
    for (const auto& [k, v] : call.metadata) n += k.size() + v.size() + 16;
  }
  return n;
}

namespace {

// What the message brought goes before END: a stop waiting for the last
// job may end the process right after.
void DropContent(StringMap& metadata, Payload& data) {
  StringMap().swap(metadata);
  data = Payload();
}

}  // namespace

void Worker::Impl::dispatch(Accepted& out) {
  JobCall& call = out.call.front();
  RunningJob& run = call.run;
  const size_t bytes = heldSize(call);
  // Refused before anything is said about it: no BEGIN, no END.
  if ((out.error = admit(bytes))) return;
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace("addr = " + Shortened(call.addr));
    log::Trace("id = " + Shortened(run.id));
    log::Trace("responseTo = " + Shortened(run.responseTo));
    log::Trace("metadata = " + Shortened(FormatStringMap(call.metadata)));
    // The printout takes about four bytes a byte: only what is shown is made.
    const std::string_view shown = call.data.chars().substr(0, kLoggedTextMax);
    std::string line = "data = ";
    AppendFormattedBytes(line, shown);
    if (shown.size() < call.data.size()) {
      line.insert(line.size() - 1, " ...");
      line += " (" + std::to_string(call.data.size() - shown.size()) + " bytes left out)";
    }
    log::Trace(line);
  }
  if (Error e = emitEvent(ipc::WorkerEventName::kBegin, run.id, run.responseTo, {})) {
    out.error = ErrorReply{std::string(ipc::kEventErrorName), e.Text()};
    return;
  }
  ++served;
  ++running;
  metrics.Count(ipc::Metric::kDispatchesAccepted);
  run.began_ns = Metrics::Now();
  run.bytes = bytes;
  heldBytes += bytes;
  run.failure = "cannot call rx: ";
  // Memory a large job frees goes back to the system at its end when its
  // metadata was large (the allocator would keep it all), or when the jobs
  // hold more than half the bound: the bound counts what jobs hold, and
  // freed memory the allocator keeps must not push the process far past
  // it. Below that, large data reuses the memory its predecessor freed,
  // instead of faulting in fresh pages for every message.
  run.large = HeldSize(call.metadata) >= kLargeJobBytes ||
              (bytes >= kLargeJobBytes && JobMemory() > maxJobMemory / 2);
  if (cancels) run.cancel = cancels->Add(run.id);
  if (asyncRx) {
    try {
      out.job = asyncRx(owner, call.addr, run.id, run.responseTo, call.metadata, call.data);
    } catch (...) {
      // No job (no memory for its frame, say): it ended before it began.
      DropContent(call.metadata, call.data);
      handlerDone(Job::ErrorFrom(std::current_exception()), run, false);
    }
    return;
  }
  // A blocking handler takes the call to its task, with a copy of the data.
  out.error =
      runHandler(run, [this, run = run, addr = std::move(call.addr),
                       metadata = std::move(call.metadata), data = call.data.ToBytes()]() mutable {
        Error err = Guarded([&] {
          if (!rx) return Error::New("no message handler");
          CurrentJob current(run.cancel.get());
          return rx(owner, addr, run.id, run.responseTo, metadata, data);
        });
        StringMap().swap(metadata);
        Bytes().swap(data);
        handlerDone(err, run, true);
      });
}

void Worker::Impl::startJob(Accepted&& accepted) {
  if (!accepted.job) return;
  void* frame = std::move(accepted.job).Release();
  // The call moves into `jobs` as it is: the job holds references into it.
  const auto it = accepted.call.begin();
  it->frame = frame;
  jobs.splice(jobs.end(), accepted.call, it);
  try {
    Job::OnDone(frame, [this, it](Error result) {
      // The frame is gone: nothing refers to the call any more.
      DropContent(it->metadata, it->data);
      handlerDone(result, it->run, false);
      jobs.erase(it);
    });
  } catch (const std::bad_alloc&) {
    // Not started: it ends here, as a handler that failed.
    Job::Destroy(frame);
    DropContent(it->metadata, it->data);
    handlerDone(Error::New("cannot start the job: out of memory"), it->run, false);
    jobs.erase(it);
    return;
  }
  CurrentJob current(it->run.cancel.get());
  Job::Resume(frame);
}

void Worker::Impl::resumeJob(std::coroutine_handle<> h, CancelState* job) {
  if (phase == Phase::kStopped) return;
  CurrentJob current(job);
  h.resume();
}

void Worker::Impl::handlerDone(const Error& err, const RunningJob& run, bool blocking) {
  {
    BusLock lock(conn->Mutex());
    if (blocking) blockingJobs.erase(blockingJobs.find(run.id));
    unregisterCancel(run);
    // After STOPPED a job that ends is no news: the stop named it already.
    if (phase != Phase::kStopped) {
      if (err) log::Err(run.failure + Shortened(err.Text(), kHandlerErrorShown));
      emitEnd(run.id, run.responseTo);
      metrics.HandlerEnded(run.began_ns, static_cast<bool>(err));
    }
    // A stop may be waiting for the last job. The notice is dropped when
    // the queue is full: then whoever waits is woken anyway.
    heldBytes -= run.bytes;
    if (--running == 0 && phase == Phase::kDraining) quitQueue->Notify(kJobsEndedNotice);
  }
#ifdef __GLIBC__
  // Its memory is free by now; without this the allocator would keep it.
  if (run.large) malloc_trim(0);
#endif
}

std::optional<Worker::Impl::ErrorReply> Worker::Impl::runHandler(const RunningJob& run,
                                                                 std::function<void()> job) {
  blockingJobs.insert(run.id);
  Error started = tasks->Run(std::move(job));
  if (!started) return std::nullopt;
  // No task, no handler: the caller learns it, and the BEGIN gets its END.
  blockingJobs.erase(blockingJobs.find(run.id));
  unregisterCancel(run);
  log::Err(std::string(run.failure) + started.Text());
  emitEnd(run.id, run.responseTo);
  metrics.HandlerEnded(run.began_ns, true);
  heldBytes -= run.bytes;
  --running;
  return ErrorReply{kLimitsExceeded, started.Text()};
}

void Worker::Impl::emitEnd(const std::string& id, const std::string& responseTo) {
  if (Error e = emitEvent(ipc::WorkerEventName::kEnd, id, responseTo, {})) {
    log::Err("cannot emit event: " + e.Text());
  }
}

void Worker::Impl::cancel(Accepted& out) {
  // A stopping worker still cancels (that is how its jobs may end sooner);
  // a stopped one takes nothing.
  if (phase == Phase::kStopped) {
    metrics.Count(ipc::Metric::kCallsRefusedStopping);
    out.error = ErrorReply{kStoppingErrorName, "the worker has stopped and accepts no requests"};
    return;
  }
  if (!cancelRx && !asyncCancelRx) {
    log::Debug("worker does not support cancellation messages");
    out.error =
        ErrorReply{std::string(ipc::kUnsupportedCancelErrorName), "cancel method not implemented"};
    return;
  }
  JobCall& call = out.call.front();
  RunningJob& run = call.run;
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace("cancelling message:");
    log::Trace("addr = " + Shortened(call.addr));
    log::Trace("id = " + Shortened(run.id));
    log::Trace("cancel-id = " + Shortened(call.cancelID));
  }
  if (Error e = emitEvent(ipc::WorkerEventName::kBegin, run.id, "", {})) {
    out.error = ErrorReply{std::string(ipc::kEventErrorName), e.Text()};
    return;
  }
  ++served;
  ++running;
  metrics.Count(ipc::Metric::kCancelsAccepted);
  // Counted, not bounded: a cancel is how memory is made free.
  run.bytes = heldSize(call);
  heldBytes += run.bytes;
  run.failure = "callback function cancelRx() was terminated: ";
  if (asyncCancelRx) {
    try {
      out.job = asyncCancelRx(owner, call.addr, run.id, call.cancelID);
    } catch (...) {
      handlerDone(Job::ErrorFrom(std::current_exception()), run, false);
    }
    return;
  }
  out.error = runHandler(run, [this, run = run, directive = call.addr, cancelID = call.cancelID] {
    Error err = Guarded([&] { return cancelRx(owner, directive, run.id, cancelID); });
    handlerDone(err, run, true);
  });
}

void Worker::Impl::listen() {
  for (;;) {
    PendingEvent ev;
    {
      std::unique_lock<std::mutex> lock(eventsMu);
      eventsCv.wait(lock, [&] { return !events.empty() || eventsClosed; });
      if (events.empty()) return;
      ev = std::move(events.front());
      events.pop_front();
    }
    // Only the owner's events were queued (see onSignal).
    if (eventHandler) eventHandler(ev.code);
  }
}

}  // namespace tarnwick::worker
