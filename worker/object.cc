// The worker object as peers see it: every incoming method call and signal
// arrives here, on the bus I/O thread, through the connection's one filter.
// Nothing here blocks: replies, property reads and the BEGIN of dispatch and
// cancel are sent at once; handlers run on tasks of their own.
#include <systemd/sd-id128.h>

#include <cstring>
#include <memory>

#include "ipc/control.h"
#include "ipc/jobs.h"
#include "tarnwick/base/format.h"
#include "tarnwick/ipc/errors.h"
#include "tarnwick/log/log.h"
#include "tarnwick/worker/worker.h"
#include "worker/bus/bus_connection.h"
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

// Where a call arrived. The worker's object and its log settings are there
// once the object is exported; until then their paths are like any other.
struct Here {
  bool object;       // the worker's object path
  bool log_control;  // kLogControlPath, which every worker serves beside its object
  bool exported;     // whether the object is exported
};

// The places that serve interfaces.
enum class Where : uint8_t {
  kEverywhere,  // every path, an object there or not
  kObject,      // the worker's object
  kLogControl,  // the log settings
};

bool Serves(Where where, const Here& here) {
  switch (where) {
    case Where::kEverywhere:
      return true;
    case Where::kObject:
      return here.object;
    case Where::kLogControl:
      return here.log_control;
  }
  return false;
}

// One method call being answered.
struct Call {
  Message& m;
  std::string_view path;
  std::string_view member;
  bool expects_reply;
  Here here;
};

// The one table that routes a method call, and the handlers it routes to.
// `Impl` is Worker::Impl, whose name is private to Worker: only its members
// (OnMethodCall) may write it, so the handlers get it as this parameter.
// Everything here runs on the I/O thread, with the bus lock held.
template <typename Impl>
class MethodRoutes {
 public:
  struct Method {
    Where where;
    std::string_view interface;
    std::string_view member;
    std::string_view signature;
    // Null for an interface of properties alone: it is served there (a
    // call of it is an unknown method, not an unknown interface), with no
    // method.
    void (*handler)(Impl& impl, Call& call);
  };

  // The method that serves `member` of `interface` here; with no interface
  // named, of any interface served here. *interface_here tells whether the
  // named interface is served here at all.
  static const Method* Route(const Here& here, std::string_view interface, std::string_view member,
                             bool* interface_here) {
    for (const Method& method : kMethods) {
      if (!Serves(method.where, here)) continue;
      if (!interface.empty()) {
        if (method.interface != interface) continue;
        *interface_here = true;
      }
      if (method.handler != nullptr && method.member == member) return &method;
    }
    return nullptr;
  }

  // An error reply with a body of one string; none when no reply is expected.
  static void ReplyError(Impl& impl, Call& call, const char* name, const std::string& body)
      REQUIRES(impl.conn->Mutex()) REQUIRES_SHARED(impl.setup_mu) {
    if (!call.expects_reply) return;
    BusConnection& conn = *impl.conn;
    auto [r, err] = conn.NewMethodError(call.m, name, &body);
    if (!err) err = conn.Send(r);
    if (err) log::Debug("cannot send error reply: " + err.Text());
  }

 private:
  // A method return; `fill` appends the body.
  template <typename Fill>
  static void Reply(Impl& impl, Call& call, Fill&& fill) REQUIRES(impl.conn->Mutex())
      REQUIRES_SHARED(impl.setup_mu) {
    if (!call.expects_reply) return;
    BusConnection& conn = *impl.conn;
    auto [r, err] = conn.NewMethodReturn(call.m);
    if (!err) err = fill(r);
    if (!err) err = conn.Send(r);
    if (err) log::Debug("cannot send reply: " + err.Text());
  }

  static void EmptyReply(Impl& impl, Call& call) REQUIRES(impl.conn->Mutex())
      REQUIRES_SHARED(impl.setup_mu) {
    Reply(impl, call, [](Message&) { return Error(); });
  }

  // Answers a Dispatch or Cancel as decided, then starts its job: an
  // asynchronous handler starts only now, so that what it sends comes after
  // the reply.
  static void Answer(Impl& impl, Call& call, typename Impl::Accepted&& result)
      REQUIRES(impl.conn->Mutex()) REQUIRES_SHARED(impl.setup_mu) {
    if (result.error) {
      ReplyError(impl, call, result.error->name.c_str(), result.error->body);
    } else {
      EmptyReply(impl, call);
    }
    impl.StartJob(std::move(result));
  }

  // The worker interface. The call is read straight into what a job keeps
  // of it (see JobCall).
  static void ServeDispatch(Impl& impl, Call& call) REQUIRES(impl.conn->Mutex())
      REQUIRES_SHARED(impl.setup_mu) {
    typename Impl::Accepted result;
    typename Impl::JobCall& job = result.call.emplace_back();
    Message& m = call.m;
    Error err = m.ReadString(&job.addr);
    if (!err) err = m.ReadString(&job.run.id);
    if (!err) err = m.ReadString(&job.run.responseTo);
    if (!err) err = m.ReadStringMap(&job.metadata);
    if (!err) err = impl.ReadPayload(m, &job.data, &job.data_shares_message);
    if (err) return ReplyError(impl, call, kInvalidArgs, kInvalidArgsBody);
    impl.Dispatch(result);
    Answer(impl, call, std::move(result));
  }

  static void ServeCancel(Impl& impl, Call& call) REQUIRES(impl.conn->Mutex())
      REQUIRES_SHARED(impl.setup_mu) {
    typename Impl::Accepted result;
    typename Impl::JobCall& job = result.call.emplace_back();
    Message& m = call.m;
    Error err = m.ReadString(&job.addr);
    if (!err) err = m.ReadString(&job.run.id);
    if (!err) err = m.ReadString(&job.cancelID);
    if (err) return ReplyError(impl, call, kInvalidArgs, kInvalidArgsBody);
    impl.Cancel(result);
    Answer(impl, call, std::move(result));
  }

  static void ServeProperties(Impl& impl, Call& call) REQUIRES(impl.conn->Mutex())
      REQUIRES_SHARED(impl.setup_mu) {
    impl.OnProperties(call.m, std::string(call.member));
  }

  static void ServeControl(Impl& impl, Call& call) REQUIRES(impl.conn->Mutex())
      REQUIRES_SHARED(impl.setup_mu) {
    if (!call.expects_reply) return;  // the caller's uid is asked only for an answer
    impl.ServeControl(call.m, call.member);
  }

  static void ServeJobs(Impl& impl, Call& call) REQUIRES(impl.conn->Mutex())
      REQUIRES_SHARED(impl.setup_mu) {
    uint64_t cursor = 0;
    uint32_t limit = 0;
    Error err = call.m.ReadBasic('t', &cursor);
    if (!err) err = call.m.ReadU32(&limit);
    if (err) return ReplyError(impl, call, kInvalidArgs, kInvalidArgsBody);
    Reply(impl, call, [&](Message& r) {
      impl.AssertBusLocked();  // Reply runs it at once, in this call
      return impl.ListJobs(cursor, limit, r);
    });
  }

  static void ServeLogControlProperties(Impl& impl, Call& call) REQUIRES(impl.conn->Mutex())
      REQUIRES_SHARED(impl.setup_mu) {
    worker::ServeLogControlProperties(*impl.conn, call.m, call.member);
  }

  static void ServeIntrospect(Impl& impl, Call& call) REQUIRES(impl.conn->Mutex())
      REQUIRES_SHARED(impl.setup_mu) {
    const Here& here = call.here;
    std::string doc;
    if (here.object) {
      doc = ipc::kIntrospectionDocument;
    } else if (here.log_control) {
      doc = LogControlIntrospection();
    } else {
      doc = NodeDocument(call.path, here.exported ? impl.objectPath : "");
    }
    Reply(impl, call, [&](Message& r) { return r.AppendString(doc); });
  }

  // org.freedesktop.DBus.Peer.
  static void ServePing(Impl& impl, Call& call) REQUIRES(impl.conn->Mutex())
      REQUIRES_SHARED(impl.setup_mu) {
    EmptyReply(impl, call);
  }

  static void ServeMachineId(Impl& impl, Call& call) REQUIRES(impl.conn->Mutex())
      REQUIRES_SHARED(impl.setup_mu) {
    sd_id128_t id;
    const int r = sd_id128_get_machine(&id);
    if (r < 0) {
      return ReplyError(impl, call, ipc::kFailedErrorName.data(),
                        "cannot read the machine id: " + ErrnoError(r).Text());
    }
    char text[SD_ID128_STRING_MAX];
    const std::string machine_id = sd_id128_to_string(id, text);
    Reply(impl, call, [&](Message& reply) { return reply.AppendString(machine_id); });
  }

  // Every interface served, where, and its methods. The first row that
  // fits wins: where the worker's object path is the log settings' too,
  // the log settings' properties are served.
  static constexpr Method kMethods[] = {
      {Where::kObject, ipc::kWorkerInterface, ipc::kDispatchMember, "sssa{ss}ay", ServeDispatch},
      {Where::kObject, ipc::kWorkerInterface, ipc::kCancelMember, "sss", ServeCancel},
      {Where::kObject, ipc::kMetricsInterface, {}, {}, nullptr},
      {Where::kObject, ipc::kControlInterface, ipc::kQuietMember, "", ServeControl},
      {Where::kObject, ipc::kControlInterface, ipc::kResumeMember, "", ServeControl},
      {Where::kObject, ipc::kControlInterface, ipc::kCancelJobMember, "s", ServeControl},
      {Where::kObject, ipc::kJobsInterface, ipc::kListJobsMember, ipc::kListJobsInSignature,
       ServeJobs},
      {Where::kLogControl, kLogControlInterface, {}, {}, nullptr},
      {Where::kLogControl, ipc::kPropertiesInterface, "Get", "ss", ServeLogControlProperties},
      {Where::kLogControl, ipc::kPropertiesInterface, "GetAll", "s", ServeLogControlProperties},
      {Where::kLogControl, ipc::kPropertiesInterface, "Set", "ssv", ServeLogControlProperties},
      {Where::kObject, ipc::kPropertiesInterface, "Get", "ss", ServeProperties},
      {Where::kObject, ipc::kPropertiesInterface, "GetAll", "s", ServeProperties},
      {Where::kObject, ipc::kPropertiesInterface, "Set", "ssv", ServeProperties},
      {Where::kEverywhere, ipc::kIntrospectableInterface, "Introspect", "", ServeIntrospect},
      {Where::kEverywhere, ipc::kPeerInterface, "Ping", "", ServePing},
      {Where::kEverywhere, ipc::kPeerInterface, "GetMachineId", "", ServeMachineId},
  };
};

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
  using Routes = MethodRoutes<Impl>;
  const std::string_view path = m.Path();
  const bool exported_now = exported;
  const Here here{exported_now && path == objectPath, exported_now && path == kLogControlPath,
                  exported_now};
  Call call{m, path, m.Member(), m.ExpectsReply(), here};
  const std::string_view interface = m.Interface();
  bool interface_here = false;
  const auto* method = Routes::Route(here, interface, call.member, &interface_here);
  if (method == nullptr) {
    if (!interface.empty() && !interface_here) {
      Routes::ReplyError(
          *this, call, kUnknownInterface,
          "Object does not implement the interface '" + std::string(interface) + "'");
    } else {
      Routes::ReplyError(*this, call, kUnknownMethod,
                         "Unknown / invalid method '" + std::string(call.member) + "'");
    }
    return;
  }
  if (m.Signature() != method->signature) {
    Routes::ReplyError(*this, call, kInvalidArgs, kInvalidArgsBody);
    return;
  }
  method->handler(*this, call);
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
