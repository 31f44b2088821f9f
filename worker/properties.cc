// The worker's events and features as peers see them: Event signals, the
// Features property with its change signals, and the Properties interface
// that reads them (served from the filter, worker/object.cc).
#include <string>

#include "tarnwick/ipc/errors.h"
#include "tarnwick/log/log.h"
#include "tarnwick/worker/worker.h"
#include "worker/bus/bus_connection.h"
#include "worker/worker_impl.h"

namespace tarnwick::worker {

namespace {

constexpr const char* kInvalidArgs = ipc::kInvalidArgsErrorName.data();
constexpr char kInvalidArgsBody[] = "Invalid type / number of args";
constexpr const char* kInterfaceNotFound = ipc::kInterfaceNotFoundErrorName.data();
constexpr const char* kPropertyNotFound = ipc::kPropertyNotFoundErrorName.data();
constexpr const char* kReadOnly = ipc::kReadOnlyErrorName.data();

}  // namespace

// An event is not kept for later: without a connection, or once the worker has stopped, it is
// dropped and the error tells the caller so. The phase is checked under the same hold of the bus
// lock that covers the send.
Error Worker::Impl::EmitEvent(ipc::WorkerEventName name, const std::string& messageID,
                              const std::string& responseTo, const StringMap& data) {
  if (!Connected()) {
    if (log::Enabled(log::Level::kDebug)) log::Debug("emitting event " + ipc::String(name));
    return ErrnoError(-ENOTCONN);
  }
  AssertSetupFixed();
  BusLock lock(conn->Mutex());
  if (phase == Phase::kStopped) return Stopped();
  return SendEvent(name, messageID, responseTo, data);
}

// Takes no lock and checks no phase itself; EmitEvent does both before it calls.
Error Worker::Impl::SendEvent(ipc::WorkerEventName name, const std::string& messageID,
                              const std::string& responseTo, const StringMap& data) {
  if (log::Enabled(log::Level::kDebug)) log::Debug("emitting event " + ipc::String(name));
  auto [m, err] = conn->NewSignal(objectPath.c_str(), ipc::kWorkerInterface.data(),
                                  ipc::kWorkerEventMember.data());
  // The enum's number is what peers receive, so renumbering WorkerEventName changes the protocol.
  if (!err) err = m.AppendU32(static_cast<uint32_t>(name));
  if (!err) err = m.AppendString(messageID);
  if (!err) err = m.AppendString(responseTo);
  if (!err) err = m.AppendStringMap(data);
  if (!err) err = conn->Send(m);
  return err;
}

// The new value is stored on every path, even when an error is returned: the error means that the
// change signal did not go out, not that the feature was left as it was.
Error Worker::Impl::SetFeature(const std::string& name, const std::string& value) {
  if (!Connected()) {
    sync::MutexLock lock(features_mu);
    features[name] = value;
    return ErrnoError(-ENOTCONN);
  }
  AssertSetupFixed();
  // The change is made and the map read into the signal under the bus lock:
  // signals go out in the order the changes were made, so the last one seen
  // always holds the property's value, and the map needs no copy.
  BusLock lock(conn->Mutex());
  if (phase == Phase::kStopped) {
    // Nothing more goes out, but a peer's Get still sees the change.
    sync::MutexLock features_lock(features_mu);
    features[name] = value;
    return Stopped();
  }
  auto [m, err] = conn->NewSignal(objectPath.c_str(), ipc::kPropertiesInterface.data(),
                                  ipc::kPropertiesChangedMember.data());
  // The body of PropertiesChanged is "sa{sv}as": the interface, the changed properties with their
  // values, and the names of properties changed without a value.
  if (!err) err = m.AppendString(ipc::kWorkerInterface);
  if (!err) err = m.OpenContainer('a', "{sv}");
  if (!err) err = m.OpenContainer('e', "sv");
  if (!err) err = m.AppendString(ipc::kFeaturesProperty);
  if (!err) err = m.OpenContainer('v', "a{ss}");
  {
    // features_mu is taken inside the bus lock, here and in OnProperties; taking them the other
    // way round elsewhere could deadlock. The assignment does not depend on err, so a signal that
    // failed to build still leaves the change in place. The property is the whole map: setting b
    // when a is already there sends both.
    sync::MutexLock features_lock(features_mu);
    features[name] = value;
    if (!err) err = m.AppendStringMap(features);
  }
  // Closes, from the inside out, the variant, the dict entry and the array.
  if (!err) err = m.CloseContainer();
  if (!err) err = m.CloseContainer();
  if (!err) err = m.CloseContainer();
  // No property is invalidated, but the signature still needs the array.
  if (!err) err = m.AppendStringArray({});
  if (!err) err = conn->Send(m);
  return err;
}

std::string Worker::Impl::GetFeature(const std::string& name) {
  sync::MutexLock lock(features_mu);
  // Uses find, since operator[] would add an entry for a name never set, and peers would then see
  // it in the Features property.
  auto it = features.find(name);
  return it != features.end() ? it->second : "";
}

// OnMethodCall has already matched the signature to the member. The value of a Set is never read,
// because each path for Set ends in an error.
void Worker::Impl::OnProperties(Message& m, const std::string& member) {
  if (!m.ExpectsReply()) {
    // Nothing to answer, and a Set is refused anyway.
    return;
  }
  std::string interface, property;
  Error err = m.ReadString(&interface);
  // GetAll names no property, so `property` stays empty and the checks on it below are skipped for
  // that member.
  if (!err && member != "GetAll") err = m.ReadString(&property);
  auto fail = [&](const char* name, const std::string* body = nullptr) {
    AssertBusLocked();  // called below, within this function
    auto [r, e] = conn->NewMethodError(m, name, body);
    if (!e) e = conn->Send(r);
    if (e) log::Debug("cannot send error reply: " + e.Text());
  };
  if (err) {
    const std::string body = kInvalidArgsBody;
    return fail(kInvalidArgs, &body);
  }
  // The arguments have been read out of the message by now, so ServeMetrics gets them as
  // parameters. It sends its own reply, and relies on the check above that one is expected.
  if (interface == ipc::kMetricsInterface) return ServeMetrics(m, member, property);
  if (interface != ipc::kWorkerInterface) return fail(kInterfaceNotFound);
  if (member != "GetAll" && property != ipc::kFeaturesProperty &&
      property != ipc::kRemoteContentProperty) {
    return fail(kPropertyNotFound);
  }
  if (member == "Set") return fail(kReadOnly);

  auto [r, e] = conn->NewMethodReturn(m);
  // Holds features_mu just while the map is copied into the message, so a concurrent SetFeature
  // cannot change it halfway through.
  auto append_features = [&](Message& out) {
    Error x = out.OpenContainer('v', "a{ss}");
    if (!x) {
      sync::MutexLock lock(features_mu);
      x = out.AppendStringMap(features);
    }
    if (!x) x = out.CloseContainer();
    return x;
  };
  auto append_remote = [&](Message& out) {
    Error x = out.OpenContainer('v', "b");
    if (!x) x = out.AppendBool(remoteContent);
    if (!x) x = out.CloseContainer();
    return x;
  };
  if (!e && member == "Get") {
    // The check above let only two names through, so whatever is not Features is the remote
    // content flag. A third property would need changes in that check, here and in the GetAll list
    // below.
    e = property == ipc::kFeaturesProperty ? append_features(r) : append_remote(r);
  } else if (!e) {
    e = r.OpenContainer('a', "{sv}");
    if (!e) e = r.OpenContainer('e', "sv");
    if (!e) e = r.AppendString(ipc::kFeaturesProperty);
    if (!e) e = append_features(r);
    if (!e) e = r.CloseContainer();
    if (!e) e = r.OpenContainer('e', "sv");
    if (!e) e = r.AppendString(ipc::kRemoteContentProperty);
    if (!e) e = append_remote(r);
    if (!e) e = r.CloseContainer();
    if (!e) e = r.CloseContainer();
  }
  if (!e) e = conn->Send(r);
  if (e) log::Debug("cannot send reply: " + e.Text());
}

}  // namespace tarnwick::worker
