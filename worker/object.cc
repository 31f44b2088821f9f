// The worker object as peers see it: every incoming method call and signal
// arrives here, on the bus I/O thread, through the connection's one filter.
// Nothing here blocks: replies, property reads and the BEGIN of dispatch and
// cancel are sent at once; handlers run on tasks of their own.
#include <systemd/sd-id128.h>

#include <cstring>
#include <memory>

#include "tarnwick/base/format.h"
#include "tarnwick/ipc/errors.h"
#include "tarnwick/log/log.h"
#include "tarnwick/worker/worker.h"
#include "worker/bus_connection.h"
#include "worker/log_control.h"
#include "worker/worker_impl.h"

namespace tarnwick::worker {

namespace {

constexpr const char* kUnknownInterface = ipc::kUnknownInterfaceErrorName.data();
constexpr const char* kUnknownMethod = ipc::kUnknownMethodErrorName.data();
constexpr const char* kInvalidArgs = ipc::kInvalidArgsErrorName.data();
constexpr char kInvalidArgsBody[] = "Invalid type / number of args";

constexpr char kDoctype[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

struct MethodSpec {
  std::string_view interface;
  std::string_view member;
  std::string_view signature;
};

// Every method served, by interface; the worker interface and Properties only
// at the worker's object path.
constexpr MethodSpec kMethods[] = {
    {ipc::kWorkerInterface, ipc::kDispatchMember, "sssa{ss}ay"},
    {ipc::kWorkerInterface, ipc::kCancelMember, "sss"},
    {ipc::kPropertiesInterface, "Get", "ss"},
    {ipc::kPropertiesInterface, "GetAll", "s"},
    {ipc::kPropertiesInterface, "Set", "ssv"},
    {ipc::kIntrospectableInterface, "Introspect", ""},
    {ipc::kPeerInterface, "Ping", ""},
    {ipc::kPeerInterface, "GetMachineId", ""},
};

bool ServedEverywhere(std::string_view interface) {
  return interface == ipc::kIntrospectableInterface || interface == ipc::kPeerInterface;
}

// The bare document of a path without an object: its children on the way to
// the exported objects (none when nothing is exported yet).
std::string NodeDocument(std::string_view path, std::string_view exported_path) {
  std::string doc = kDoctype;
  doc += "<node>\n";
  std::string prefix(path);
  if (prefix != "/") prefix += "/";
  std::string_view seen;
  for (std::string_view object :
       {exported_path,
        exported_path.empty() ? std::string_view() : std::string_view(kLogControlPath)}) {
    if (object.size() <= prefix.size() || object.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = object.substr(prefix.size());
    const std::string_view child = rest.substr(0, rest.find('/'));
    if (child == seen) continue;
    seen = child;
    doc += " <node name=\"";
    doc += child;
    doc += "\"/>\n";
  }
  doc += "</node>\n";
  return doc;
}

}  // namespace

void Worker::Impl::OnMessage(Message& m) {
  if (m.IsSignal()) {
    OnSignal(m);
  } else {
    OnMethodCall(m);
  }
}

void Worker::Impl::OnSignal(Message& m) {
  if (!started_sent && m.Sender() == ipc::kBusDriverName && m.Member() == "NameAcquired" &&
      m.Interface() == ipc::kBusDriverInterface) {
    // The name is ours: STARTED goes out before any call that waited for it
    // is handled.
    std::string name;
    if (!m.ReadString(&name) && name == busName) AnnounceStarted();
    return;
  }
  // Only the dispatcher's Event matters, and only from its current owner:
  // anything else is dropped here, before it costs more.
  if (m.Interface() != ipc::kDispatcherInterface || m.Member() != ipc::kDispatcherEventMember) {
    return;
  }
  const std::string owner = conn->CurrentOwner(std::string(ipc::kDispatcherBusName));
  if (owner.empty() || m.Sender() != owner) {
    metrics.Count(ipc::Metric::kStrangerEventsDropped);
    return;
  }
  if (m.PeekType() != 'u') return;
  uint32_t code = 0;
  if (m.ReadU32(&code)) return;
  {
    sync::MutexLock lock(events_mu);
    if (!listening || events_closed) return;
    events.push_back(PendingEvent{std::string(m.Sender()), code});
  }
  events_cv.notify_one();
}

void Worker::Impl::OnMethodCall(Message& m) {
  const bool expects_reply = m.ExpectsReply();
  auto reply_error = [&](const char* name, const std::string* body) {
    AssertBusLocked();  // called below, within this function
    if (!expects_reply) return;
    auto [r, err] = conn->NewMethodError(m, name, body);
    if (!err) err = conn->Send(r);
    if (err) log::Debug("cannot send error reply: " + err.Text());
  };
  auto reply_error_text = [&](const std::string& name, const std::string& body) {
    reply_error(name.c_str(), &body);
  };
  // A method return; `fill` appends the body.
  auto reply = [&](auto&& fill) {
    AssertBusLocked();  // called below, within this function
    if (!expects_reply) return;
    auto [r, err] = conn->NewMethodReturn(m);
    if (!err) err = fill(r);
    if (!err) err = conn->Send(r);
    if (err) log::Debug("cannot send reply: " + err.Text());
  };
  auto empty_reply = [&] { reply([](Message&) { return Error(); }); };

  const std::string_view path = m.Path();
  const bool at_object = exported && path == objectPath;
  // Every worker also serves its log settings, beside its own object.
  const bool at_log_control = exported && path == kLogControlPath;
  std::string_view interface = m.Interface();
  const std::string_view member = m.Member();

  const MethodSpec* method = nullptr;
  if (interface.empty()) {
    // No interface named: resolve the member among the interfaces served here.
    for (const MethodSpec& s : kMethods) {
      if (s.member == member && (at_object || ServedEverywhere(s.interface) ||
                                 (at_log_control && s.interface == ipc::kPropertiesInterface))) {
        method = &s;
        break;
      }
    }
    if (method == nullptr) {
      reply_error_text(kUnknownMethod, "Unknown / invalid method '" + std::string(member) + "'");
      return;
    }
    interface = method->interface;
  } else {
    const bool served = ServedEverywhere(interface) ||
                        (at_object && (interface == ipc::kWorkerInterface ||
                                       interface == ipc::kPropertiesInterface ||
                                       interface == ipc::kMetricsInterface)) ||
                        (at_log_control && (interface == kLogControlInterface ||
                                            interface == ipc::kPropertiesInterface));
    if (!served) {
      reply_error_text(kUnknownInterface,
                       "Object does not implement the interface '" + std::string(interface) + "'");
      return;
    }
    for (const MethodSpec& s : kMethods) {
      if (s.interface == interface && s.member == member) {
        method = &s;
        break;
      }
    }
    if (method == nullptr) {
      reply_error_text(kUnknownMethod, "Unknown / invalid method '" + std::string(member) + "'");
      return;
    }
  }
  if (m.Signature() != method->signature) {
    reply_error_text(kInvalidArgs, kInvalidArgsBody);
    return;
  }

  if (method->interface == ipc::kWorkerInterface) {
    // The call is read straight into what a job keeps of it (see JobCall).
    Accepted result;
    JobCall& call = result.call.emplace_back();
    if (method->member == ipc::kDispatchMember) {
      Error err = m.ReadString(&call.addr);
      if (!err) err = m.ReadString(&call.run.id);
      if (!err) err = m.ReadString(&call.run.responseTo);
      if (!err) err = m.ReadStringMap(&call.metadata);
      if (!err) err = ReadPayload(m, &call.data, &call.data_shares_message);
      if (err) {
        reply_error_text(kInvalidArgs, kInvalidArgsBody);
        return;
      }
      Dispatch(result);
    } else {
      Error err = m.ReadString(&call.addr);
      if (!err) err = m.ReadString(&call.run.id);
      if (!err) err = m.ReadString(&call.cancelID);
      if (err) {
        reply_error_text(kInvalidArgs, kInvalidArgsBody);
        return;
      }
      Cancel(result);
    }
    if (result.error) {
      reply_error_text(result.error->name, result.error->body);
    } else {
      empty_reply();
    }
    // An asynchronous handler starts only now, so that what it sends comes
    // after the reply.
    StartJob(std::move(result));
    return;
  }

  if (method->interface == ipc::kPropertiesInterface) {
    if (at_log_control) return ServeLogControlProperties(*conn, m, member);
    OnProperties(m, std::string(member));
    return;
  }

  if (method->interface == ipc::kIntrospectableInterface) {
    const std::string doc = at_object        ? std::string(ipc::kIntrospectionDocument)
                            : at_log_control ? LogControlIntrospection()
                                             : NodeDocument(path, exported ? objectPath : "");
    reply([&](Message& r) { return r.AppendString(doc); });
    return;
  }

  // The peer interface.
  if (member == "Ping") {
    empty_reply();
    return;
  }
  sd_id128_t id;
  const int r = sd_id128_get_machine(&id);
  if (r < 0) {
    reply_error_text(ipc::kFailedErrorName.data(),
                     "cannot read the machine id: " + ErrnoError(r).Text());
    return;
  }
  char text[SD_ID128_STRING_MAX];
  const std::string machine_id = sd_id128_to_string(id, text);
  reply([&](Message& reply_msg) { return reply_msg.AppendString(machine_id); });
}

Error Worker::Impl::ReadPayload(Message& m, Payload* out, bool* shared) {
  *shared = false;
  // Data is read in place and the message kept with it. A job that may wait
  // a long time gets small data copied instead, so that it does not keep the
  // whole received message; a blocking handler copies the data anyway.
  constexpr size_t kCopyUpTo = 4096;
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (m.ReadBytesInPlace(&data, &size)) {
    // Not readable in place (another byte order): read it as a copy.
    Bytes bytes;
    if (Error e = m.ReadBytes(&bytes)) return e;
    *out = Payload(std::move(bytes));
    return Error();
  }
  if (size == 0) {
    *out = Payload();
  } else if (async_rx && size <= kCopyUpTo) {
    // One allocation, of recycled memory, holds the bytes and their count of
    // owners.
    std::shared_ptr<uint8_t[]> copy =
        std::allocate_shared_for_overwrite<uint8_t[]>(RecyclingAllocator<uint8_t>(), size);
    std::memcpy(copy.get(), data, size);
    const uint8_t* bytes = copy.get();
    *out = Payload(std::move(copy), bytes, size);
  } else {
    *out = Payload(m.Share(), data, size);
    *shared = true;
  }
  return Error();
}
}  // namespace tarnwick::worker
