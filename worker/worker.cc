#include "worker/worker.h"

#include <systemd/sd-id128.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <vector>

#include "base/format.h"
#include "log/log.h"
#include "worker/bus_connection.h"
#include "worker/task_pool.h"

namespace tarnwick::worker {

namespace {

constexpr char kSystemBusDefaultAddress[] = "unix:path=/var/run/dbus/system_bus_socket";
constexpr char kBusService[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr uint32_t kNameFlagDoNotQueue = 4;
constexpr uint32_t kNameReplyPrimaryOwner = 1;
// How long a stop waits for STOPPED and what was queued before it to be
// written, when the bus is slow to read.
constexpr std::chrono::seconds kStopFlushDeadline{10};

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
  } catch (const std::exception& e) {
    return Error::New(std::string("handler failed: ") + e.what());
  } catch (...) {
    return Error::New("handler failed");
  }
}

}  // namespace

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

Result<std::string> NewUUID() {
  sd_id128_t id;
  const int r = sd_id128_randomize(&id);
  if (r < 0) return {"", ErrnoError(r)};
  char text[SD_ID128_UUID_STRING_MAX];
  return {sd_id128_to_uuid_string(id, text), Error()};
}

Result<std::unique_ptr<Worker>> NewWorker(std::string directive, bool remoteContent,
                                          StringMap features, CancelRxFunc cancelRx, RxFunc rx,
                                          EventHandlerFunc eventHandler) {
  if (directive.find('-') != std::string::npos) {
    return {nullptr, Error::New("invalid directive '" + directive + "'")};
  }
  std::unique_ptr<Worker> w(new Worker());
  w->objectPath = CleanPath(std::string(ipc::kWorkerObjectPathPrefix) + "/" + directive);
  w->busName = ipc::WorkerBusName(directive);
  w->directive = std::move(directive);
  w->features = std::move(features);
  w->remoteContent = remoteContent;
  w->rx = std::move(rx);
  w->cancelRx = std::move(cancelRx);
  w->eventHandler = std::move(eventHandler);
  return {std::move(w), Error()};
}

Worker::Worker() : tasks(std::make_unique<TaskPool>()) {}

Worker::~Worker() {
  // Stop the I/O first: waiting calls fail and handlers can finish.
  if (conn) conn->Close();
  stopListener();
  tasks.reset();
  conn.reset();
}

Error Worker::Connect(SignalQueue& quit) {
  // 1. The bus: a session bus named in the environment, else the system bus.
  std::string address = Env("DBUS_SESSION_BUS_ADDRESS");
  if (!address.empty()) {
    if (log::Enabled(log::Level::kDebug)) log::Debug("connecting to session bus: " + address);
  } else {
    log::Debug("connecting to system bus");
    address = Env("DBUS_SYSTEM_BUS_ADDRESS");
    if (address.empty()) address = kSystemBusDefaultAddress;
  }
  auto [c, err] = BusConnection::Open(address);
  if (!err) {
    conn = std::move(c);
    err = conn->Start([this](Message& m) { onMessage(m); },
                      [this] {
                        // The connection is lost: the listener ends.
                        std::lock_guard<std::mutex> lock(eventsMu);
                        eventsClosed = true;
                        eventsCv.notify_all();
                      });
  }
  if (err) return Error::Wrap("error: cannot connect to bus: ", err);

  // 2-4. The properties, the methods and the introspection document live at
  // the object path; they are served by the filter once exported.
  if (!BusConnection::IsValidObjectPath(objectPath)) {
    return Error::Wrap("cannot export com.orvane.Tarnwick1.Worker1 properties: ",
                       Error::New("invalid object path \"" + objectPath + "\""));
  }
  exported = true;

  // 5. The well-known name, without queueing for it.
  {
    auto [call, e] = conn->NewMethodCall(kBusService, kBusPath, kBusService, "RequestName");
    if (!e) e = call.AppendString(busName);
    if (!e) e = call.AppendU32(kNameFlagDoNotQueue);
    Message reply;
    if (!e) {
      auto res = conn->Call(call);
      reply = std::move(res.value);
      e = res.err;
    }
    uint32_t code = 0;
    if (!e) e = reply.ReadU32(&code);
    if (e) return Error::Wrap("cannot request name " + busName + " on bus: ", e);
    if (code != kNameReplyPrimaryOwner) return Error::New("name: " + busName + " already taken");
  }

  // 6. Announce.
  if (Error e = EmitEvent(ipc::WorkerEventName::kStarted, "", "", {})) {
    return Error::Wrap("cannot emit event: ", e);
  }

  // 7. Dispatcher events from now on.
  {
    std::lock_guard<std::mutex> lock(eventsMu);
    listening = true;
  }
  try {
    SignalsBlocked blocked;
    listener = std::thread([this] { listen(); });
  } catch (const std::system_error& e) {
    return Error::New(std::string("cannot start the dispatcher listener: ") + e.what());
  }

  // 8. Serve until told to stop.
  quit.Wait();

  // 9. Announce the stop, and see it leave: the process may end right after.
  Error e = EmitEvent(ipc::WorkerEventName::kStopped, "", "", {});
  if (!e) e = conn->Flush(kStopFlushDeadline);
  if (e) return Error::Wrap("cannot emit event: ", e);
  return Error();
}

Error Worker::Disconnect(std::chrono::milliseconds deadline) {
  if (!conn) return ErrnoError(-ENOTCONN);
  Error err = conn->Shutdown(deadline);
  stopListener();
  return err;
}

void Worker::stopListener() {
  {
    std::lock_guard<std::mutex> lock(eventsMu);
    eventsClosed = true;
  }
  eventsCv.notify_all();
  if (listener.joinable()) listener.join();
}

Error Worker::EmitEvent(ipc::WorkerEventName name, const std::string& messageID,
                        const std::string& responseTo, const StringMap& data) {
  if (log::Enabled(log::Level::kDebug)) log::Debug("emitting event " + ipc::String(name));
  if (!conn) return ErrnoError(-ENOTCONN);
  auto lock = conn->Lock();
  auto [m, err] = conn->NewSignal(objectPath, std::string(ipc::kWorkerInterface),
                                  std::string(ipc::kWorkerEventMember));
  if (!err) err = m.AppendU32(static_cast<uint32_t>(name));
  if (!err) err = m.AppendString(messageID);
  if (!err) err = m.AppendString(responseTo);
  if (!err) err = m.AppendStringMap(data);
  if (!err) err = conn->Send(m);
  return err;
}

Error Worker::SetFeature(const std::string& name, const std::string& value) {
  StringMap copy;
  {
    std::lock_guard<std::mutex> lock(featuresMu);
    features[name] = value;
    copy = features;
  }
  if (!conn) return ErrnoError(-ENOTCONN);
  auto lock = conn->Lock();
  auto [m, err] = conn->NewSignal(objectPath, std::string(ipc::kPropertiesInterface),
                                  std::string(ipc::kPropertiesChangedMember));
  if (!err) err = m.AppendString(std::string(ipc::kWorkerInterface));
  if (!err) err = m.OpenContainer('a', "{sv}");
  if (!err) err = m.OpenContainer('e', "sv");
  if (!err) err = m.AppendString(std::string(ipc::kFeaturesProperty));
  if (!err) err = m.OpenContainer('v', "a{ss}");
  if (!err) err = m.AppendStringMap(copy);
  if (!err) err = m.CloseContainer();
  if (!err) err = m.CloseContainer();
  if (!err) err = m.CloseContainer();
  if (!err) err = m.AppendStringArray({});
  if (!err) err = conn->Send(m);
  return err;
}

std::string Worker::GetFeature(const std::string& name) {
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

Error ReadTransmitReply(Message& reply, TransmitResult* out) {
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

TransmitResult Worker::Transmit(const std::string& addr, const std::string& id,
                                const std::string& responseTo, const StringMap& metadata,
                                const Bytes& data) {
  TransmitResult out;
  if (!conn) {
    out.err = ErrnoError(-ENOTCONN);
    return out;
  }
  Message reply;
  {
    auto [call, err] = conn->NewMethodCall(
        std::string(ipc::kDispatcherBusName), std::string(ipc::kDispatcherObjectPath),
        std::string(ipc::kDispatcherInterface), std::string(ipc::kDispatcherTransmitMember));
    if (!err) err = call.AppendString(addr);
    if (!err) err = call.AppendString(id);
    if (!err) err = call.AppendString(responseTo);
    if (!err) err = call.AppendStringMap(metadata);
    if (!err) err = call.AppendBytes(data.data(), data.size());
    if (!err) {
      auto res = conn->Call(call);
      reply = std::move(res.value);
      err = res.err;
    }
    if (err) {
      out.err = err;
      return out;
    }
  }
  auto lock = conn->Lock();
  if (Error e = ReadTransmitReply(reply, &out)) {
    out = TransmitResult{};
    out.err = e;
  }
  return out;
}

std::optional<Worker::ErrorReply> Worker::dispatch(const std::string& addr, const std::string& id,
                                                   const std::string& responseTo,
                                                   StringMap metadata, Bytes data) {
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace("addr = " + addr);
    log::Trace("id = " + id);
    log::Trace("responseTo = " + responseTo);
    log::Trace("metadata = " + FormatStringMap(metadata));
    log::Trace("data = " + FormatBytes(data));
  }
  if (Error e = EmitEvent(ipc::WorkerEventName::kBegin, id, responseTo, {})) {
    return ErrorReply{std::string(ipc::kEventErrorName), e.Text()};
  }
  return runHandler(
      id, responseTo, "cannot call rx: ",
      [this, addr, id, responseTo, metadata = std::move(metadata), data = std::move(data)] {
        Error err = Guarded([&] {
          if (!rx) return Error::New("no message handler");
          return rx(*this, addr, id, responseTo, metadata, data);
        });
        if (err) log::Err("cannot call rx: " + err.Text());
        emitEnd(id, responseTo);
      });
}

std::optional<Worker::ErrorReply> Worker::runHandler(const std::string& id,
                                                     const std::string& responseTo,
                                                     const char* failure,
                                                     std::function<void()> job) {
  Error started = tasks->Run(std::move(job));
  if (!started) return std::nullopt;
  // No task, no handler: the caller learns it, and the BEGIN gets its END.
  log::Err(std::string(failure) + started.Text());
  emitEnd(id, responseTo);
  return ErrorReply{"org.freedesktop.DBus.Error.LimitsExceeded", started.Text()};
}

void Worker::emitEnd(const std::string& id, const std::string& responseTo) {
  if (Error e = EmitEvent(ipc::WorkerEventName::kEnd, id, responseTo, {})) {
    log::Err("cannot emit event: " + e.Text());
  }
}

std::optional<Worker::ErrorReply> Worker::cancel(const std::string& directive,
                                                 const std::string& id,
                                                 const std::string& cancelID) {
  if (!cancelRx) {
    log::Debug("worker does not support cancellation messages");
    return ErrorReply{std::string(ipc::kUnsupportedCancelErrorName),
                      "cancel method not implemented"};
  }
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace("cancelling message:");
    log::Trace("addr = " + directive);
    log::Trace("id = " + id);
    log::Trace("cancel-id = " + cancelID);
  }
  if (Error e = EmitEvent(ipc::WorkerEventName::kBegin, id, "", {})) {
    return ErrorReply{std::string(ipc::kEventErrorName), e.Text()};
  }
  return runHandler(
      id, "", "callback function cancelRx() was terminated: ", [this, directive, id, cancelID] {
        Error err = Guarded([&] { return cancelRx(*this, directive, id, cancelID); });
        if (err) log::Err("callback function cancelRx() was terminated: " + err.Text());
        emitEnd(id, "");
      });
}

void Worker::listen() {
  for (;;) {
    PendingEvent ev;
    {
      std::unique_lock<std::mutex> lock(eventsMu);
      eventsCv.wait(lock, [&] { return !events.empty() || eventsClosed; });
      if (events.empty()) return;
      ev = std::move(events.front());
      events.pop_front();
    }
    // Only the dispatcher's current owner may send events; ask the bus.
    auto [call, err] = conn->NewMethodCall(kBusService, kBusPath, kBusService, "GetNameOwner");
    if (!err) err = call.AppendString(std::string(ipc::kDispatcherBusName));
    Message reply;
    if (!err) {
      auto res = conn->Call(call);
      reply = std::move(res.value);
      err = res.err;
    }
    std::string owner;
    if (!err) err = reply.ReadString(&owner);
    reply = Message();
    if (err || owner != ev.sender) continue;
    if (eventHandler) eventHandler(ev.code);
  }
}

}  // namespace tarnwick::worker
