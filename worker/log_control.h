// org.freedesktop.LogControl1 at /org/freedesktop/LogControl1: the log level
// of a running worker, read and changed on the bus the way systemd's own
// services offer it, so that `systemctl service-log-level UNIT LEVEL` works
// on a worker without a restart.
//
// Levels travel in systemd's names. The logger has five levels; a name sets
// the nearest one:
//   emerg, alert, crit, err -> error      warning -> warn
//   notice, info            -> info       debug   -> debug
// and syslog's numbers 0..7 stand for the same names. The logger's own names
// (error, warn, info, debug, trace) are taken too, so that trace, which
// systemd has no name for, can be set; read back, the level is "err",
// "warning", "info", "debug" or "trace".
//
// The worker lets any caller read them (on a system bus the packaged policy
// lets only root and the group tarnwick-dispatch call the worker at all).
// Only root may change the level: the bus policy lets no one else send the
// Set, and the worker asks the bus for the uid of the caller before it
// changes anything.
//
// Served by the worker object's filter (object.cc): everything here runs on
// the bus I/O thread with the bus lock held, and never blocks.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/base/error.h"
#include "tarnwick/ipc/interfaces.h"
#include "tarnwick/log/log.h"

namespace tarnwick::worker {

class BusConnection;
class Message;

inline constexpr const char* kLogControlPath = ipc::kLogControlPath.data();
inline constexpr const char* kLogControlInterface = ipc::kLogControlInterface.data();

// The level as systemd names it.
std::string_view SystemdLevelName(log::Level level);
// A level in systemd's names, syslog's numbers or the logger's own names;
// fails with "Invalid log level '<text>'".
Result<log::Level> ParseSystemdLevel(std::string_view text);

// The introspection document of kLogControlPath.
const std::string& LogControlIntrospection();

// Answers a call of org.freedesktop.DBus.Properties (`member` Get, GetAll or
// Set; signature already checked) at kLogControlPath. A Set is answered
// later, once the bus told who the caller is.
void ServeLogControlProperties(BusConnection& conn, Message& call, std::string_view member);

// The uid that may change the level: root. Tests, which run as root, set
// another one to see a caller refused; not for programs.
void SetLogControlAdminUidForTesting(uid_t uid);
// The uid that may change the log settings and use the operators' control
// (worker/control.cc): root, unless a test set another.
uid_t AdminUid();

// The error reply a call that only root may make ends with instead of an
// empty method return.
struct AdminRefusal {
  std::string name;
  std::string body;
};
using AdminAction = std::function<std::optional<AdminRefusal>()>;

// Answers `call`, a call only root may make: asks the bus for the caller's
// uid (a call to the bus itself, past the calls a slow dispatcher holds: an
// operator steps in exactly when the worker is stuck) and, when it is
// AdminUid(), runs `act` and answers with its refusal or an empty method
// return. Anyone else is answered with AccessDenied and `denied`, a caller
// whose uid the bus does not tell with Failed, and nothing is done. Called
// on the I/O thread with the bus lock held; `act` runs later, there too.
void AnswerAsAdmin(BusConnection& conn, Message& call, std::string denied, AdminAction act);

}  // namespace tarnwick::worker
