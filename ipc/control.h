// The operators' control as it travels on the bus: an interface of its own
// at the worker's object path, beside the metrics, for both sides (the
// worker serves it, worker/control.cc; an operator's command calls it).
// Only root may call it.
#pragma once

#include <string_view>

namespace tarnwick::ipc {

inline constexpr std::string_view kControlInterface = "com.orvane.Tarnwick1.Worker1.Control1";

// Refuse new Dispatch calls (kQuietErrorName) until Resume; no arguments.
inline constexpr std::string_view kQuietMember = "Quiet";
inline constexpr std::string_view kResumeMember = "Resume";
// Cancel the newest running job under a message id: "s".
inline constexpr std::string_view kCancelJobMember = "CancelJob";

}  // namespace tarnwick::ipc
