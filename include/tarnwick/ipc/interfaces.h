// The bus vocabulary shared by workers and the dispatcher: names, object
// paths, members, event codes and the worker's introspection document; the
// error names are in ipc/errors.h, included here.
// All names are compared and sent byte for byte. Each constant views a
// string literal, so its data() is NUL-terminated and may be handed to C
// interfaces as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarnwick/base/error.h"
#include "tarnwick/ipc/errors.h"

namespace tarnwick::ipc {

// The worker side.
inline constexpr std::string_view kWorkerInterface = "com.orvane.Tarnwick1.Worker1";
inline constexpr std::string_view kWorkerObjectPathPrefix = "/com/orvane/Tarnwick1/Worker1";
// "%v" stands for the directive; see WorkerBusName().
inline constexpr std::string_view kWorkerBusNameFormat = "com.orvane.Tarnwick1.Worker1.%v";
inline constexpr std::string_view kWorkerEventSignal = "com.orvane.Tarnwick1.Worker1.Event";
inline constexpr std::string_view kWorkerEventMember = "Event";
inline constexpr std::string_view kDispatchMember = "Dispatch";
inline constexpr std::string_view kCancelMember = "Cancel";
inline constexpr std::string_view kFeaturesProperty = "Features";
inline constexpr std::string_view kRemoteContentProperty = "RemoteContent";

// The dispatcher side.
inline constexpr std::string_view kDispatcherBusName = "com.orvane.Tarnwick1.Dispatcher1";
inline constexpr std::string_view kDispatcherObjectPath = "/com/orvane/Tarnwick1/Dispatcher1";
inline constexpr std::string_view kDispatcherInterface = "com.orvane.Tarnwick1.Dispatcher1";
inline constexpr std::string_view kDispatcherTransmitMethod =
    "com.orvane.Tarnwick1.Dispatcher1.Transmit";
inline constexpr std::string_view kDispatcherTransmitMember = "Transmit";
inline constexpr std::string_view kDispatcherEventSignal = "com.orvane.Tarnwick1.Dispatcher1.Event";
inline constexpr std::string_view kDispatcherEventMember = "Event";

// Standard interfaces.
inline constexpr std::string_view kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
inline constexpr std::string_view kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr std::string_view kPropertiesChangedSignal =
    "org.freedesktop.DBus.Properties.PropertiesChanged";
inline constexpr std::string_view kPropertiesChangedMember = "PropertiesChanged";
inline constexpr std::string_view kPeerInterface = "org.freedesktop.DBus.Peer";
// The log settings every worker serves beside its object, as systemd's own
// services do (systemctl service-log-level).
inline constexpr std::string_view kLogControlPath = "/org/freedesktop/LogControl1";
inline constexpr std::string_view kLogControlInterface = "org.freedesktop.LogControl1";

// The bus itself (its driver): the name, path and interface of RequestName,
// GetNameOwner, NameOwnerChanged and the like.
inline constexpr std::string_view kBusDriverName = "org.freedesktop.DBus";
inline constexpr std::string_view kBusDriverPath = "/org/freedesktop/DBus";
inline constexpr std::string_view kBusDriverInterface = "org.freedesktop.DBus";

// The worker's event code; travels as a D-Bus u.
enum class WorkerEventName : uint32_t {
  kBegin = 1,    // accepted a dispatched message (or a cancel request)
  kEnd = 2,      // finished working on that message
  kWorking = 3,  // still working on that message
  kStarted = 4,  // the worker is ready; ids are empty
  kStopped = 5,  // the worker handles no more messages; ids are empty
};

// "BEGIN", "END", "WORKING", "STARTED", "STOPPED", or "UNKNOWN (value: N)".
std::string String(WorkerEventName name);

// The dispatcher's event code, first argument of its Event signal. Its values
// belong to the dispatcher; the library passes them through untouched.
using DispatcherEvent = uint32_t;

// The worker's bus name for a directive: kWorkerBusNameFormat with the
// directive in place of "%v".
std::string WorkerBusName(std::string_view directive);

// The longest directive whose bus name stays within the 255 bytes a bus
// name may have.
inline constexpr size_t kMaxDirectiveSize = 255 - (kWorkerBusNameFormat.size() - 2);

// Whether `directive` can name a worker. It is the last element of both the
// worker's bus name and its object path (kWorkerObjectPathPrefix, "/", the
// directive), so it must be one valid element of each: a bus name element is
// [A-Za-z_-][A-Za-z0-9_-]*, an object path element [A-Za-z0-9_]+. Together:
// not empty, only ASCII letters, digits and "_", no digit first, and at most
// kMaxDirectiveSize bytes. A "." or "/" cannot be allowed: either one splits
// the directive into several elements of one name and is refused by the
// other. Returns success, or "invalid directive '<directive>': " followed by
// the rule it breaks.
Error CheckDirective(std::string_view directive);

// The introspection document served unchanged at a worker's object path.
extern const std::string_view kIntrospectionDocument;

}  // namespace tarnwick::ipc
