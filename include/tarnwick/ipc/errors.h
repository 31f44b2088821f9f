// Every D-Bus error name a worker sends or looks for, in one place: the
// worker's own, and the bus's standard ones. All are compared and sent byte
// for byte. Each constant views a string literal, so its data() is
// NUL-terminated and may be handed to C interfaces as it is.
#pragma once

#include <string_view>

namespace tarnwick::ipc {

// The worker's own.

// A Dispatch or Cancel whose BEGIN event could not be sent.
inline constexpr std::string_view kEventErrorName = "com.orvane.Tarnwick1.Worker1.EventError";
// A Dispatch refused because the worker is stopping, or has stopped.
inline constexpr std::string_view kStoppingErrorName = "com.orvane.Tarnwick1.Worker1.Stopping";
// A Dispatch refused because an operator made the worker quiet: it takes
// nothing new until resumed. A dispatcher hands the message to another
// worker, or tries again later.
inline constexpr std::string_view kQuietErrorName = "com.orvane.Tarnwick1.Worker1.Quiet";
// A Cancel on a worker without a cancel handler. Deliberately without the
// ".Error" element of the standard names: peers match this exact name.
inline constexpr std::string_view kUnsupportedCancelErrorName =
    "org.freedesktop.DBus.UnknownInterface";

// The bus's standard names, as the worker answers with them or meets them in
// replies.

// Calls that fit nothing the object serves.
inline constexpr std::string_view kUnknownInterfaceErrorName =
    "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr std::string_view kUnknownMethodErrorName =
    "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr std::string_view kInvalidArgsErrorName = "org.freedesktop.DBus.Error.InvalidArgs";
// A Dispatch refused at the worker's bounds, and a call the bus refused at
// its own (calls in progress per connection).
inline constexpr std::string_view kLimitsExceededErrorName =
    "org.freedesktop.DBus.Error.LimitsExceeded";
inline constexpr std::string_view kNoMemoryErrorName = "org.freedesktop.DBus.Error.NoMemory";
inline constexpr std::string_view kAccessDeniedErrorName =
    "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr std::string_view kNotSupportedErrorName =
    "org.freedesktop.DBus.Error.NotSupported";
inline constexpr std::string_view kFailedErrorName = "org.freedesktop.DBus.Error.Failed";
// GetNameOwner of a name nobody owns.
inline constexpr std::string_view kNameHasNoOwnerErrorName =
    "org.freedesktop.DBus.Error.NameHasNoOwner";
// A call to a name nobody owns, from the bus that cannot deliver it.
inline constexpr std::string_view kServiceUnknownErrorName =
    "org.freedesktop.DBus.Error.ServiceUnknown";
// What a call still waiting gets when its connection ends.
inline constexpr std::string_view kDisconnectedErrorName =
    "org.freedesktop.DBus.Error.Disconnected";

// org.freedesktop.DBus.Properties refusals; these carry no body.
inline constexpr std::string_view kInterfaceNotFoundErrorName =
    "org.freedesktop.DBus.Properties.Error.InterfaceNotFound";
inline constexpr std::string_view kPropertyNotFoundErrorName =
    "org.freedesktop.DBus.Properties.Error.PropertyNotFound";
inline constexpr std::string_view kReadOnlyErrorName =
    "org.freedesktop.DBus.Properties.Error.ReadOnly";

}  // namespace tarnwick::ipc
