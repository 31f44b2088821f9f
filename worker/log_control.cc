/*
 * Answers reads and writes of the log settings on the bus and translates between systemd's level
 * names and the logger's levels. A read is answered on the spot from the logger's present state. A
 * Set is only unpacked at first: AnswerAsAdmin asks the bus who sent it, and the change is made
 * when that answer arrives, if the uid is the admin's. That waiting step is open to other
 * root-only calls too, which pass in their own action. A reply that cannot be built or sent leaves
 * only a debug line.
 */
#include "worker/log_control.h"

#include <errno.h>

#include <atomic>
#include <memory>
#include <string>

#include "tarnwick/ipc/errors.h"
#include "worker/bus/bus_connection.h"

namespace tarnwick::worker {

namespace {

// data() drops a view's length, so each name must end in a NUL where its view ends: they are used
// as C strings from here on.
constexpr const char* kInvalidArgs = ipc::kInvalidArgsErrorName.data();
constexpr char kInvalidArgsBody[] = "Invalid type / number of args";
constexpr const char* kAccessDenied = ipc::kAccessDeniedErrorName.data();
constexpr const char* kNotSupported = ipc::kNotSupportedErrorName.data();
constexpr const char* kFailed = ipc::kFailedErrorName.data();
constexpr const char* kInterfaceNotFound = ipc::kInterfaceNotFoundErrorName.data();
constexpr const char* kPropertyNotFound = ipc::kPropertyNotFoundErrorName.data();
constexpr const char* kReadOnly = ipc::kReadOnlyErrorName.data();

constexpr char kLogLevel[] = "LogLevel";
constexpr char kLogTarget[] = "LogTarget";
constexpr char kSyslogIdentifier[] = "SyslogIdentifier";

// Relaxed loads and stores are enough for this value, as no other data is published through it.
std::atomic<uid_t> g_admin_uid{0};

// Where the lines go, in systemd's target names: the logger writes to
// standard error, which is the journal under a unit and the console elsewhere.
std::string LogTarget() { return log::WritesToJournal() ? "journal" : "console"; }

// What the journal files the lines under when they carry no identifier of
// their own: the program's name.
std::string SyslogIdentifier() { return program_invocation_short_name; }

// Best effort: an error that could not be built is not sent, and neither failure is passed back to
// the code that called.
void SendError(BusConnection& conn, const Message& call, const char* name,
               const std::string* body = nullptr) {
  auto [r, e] = conn.NewMethodError(call, name, body);
  if (!e) e = conn.Send(r);
  if (e) log::Debug("cannot send error reply: " + e.Text());
}

void SendErrorText(BusConnection& conn, const Message& call, const char* name,
                   const std::string& body) {
  SendError(conn, call, name, &body);
}

// The first failure skips the remaining steps and can leave the container open, so a message that
// came back with an error must not be sent.
Error AppendStringVariant(Message& out, const std::string& value) {
  Error e = out.OpenContainer('v', "s");
  if (!e) e = out.AppendString(value);
  if (!e) e = out.CloseContainer();
  return e;
}

// Writes one name and value pair of a property dictionary. The caller must have an "{sv}" array
// open, as the GetAll branch does.
Error AppendEntry(Message& out, const char* name, const std::string& value) {
  Error e = out.OpenContainer('e', "sv");
  if (!e) e = out.AppendString(name);
  if (!e) e = AppendStringVariant(out, value);
  if (!e) e = out.CloseContainer();
  return e;
}

// Applies a Set the caller is allowed to make; the error reply's name and
// body when it cannot be made.
struct Refusal {
  // Null means the Set was carried out. The caller tests this field, not the body, to choose
  // between an empty return and an error.
  const char* name = nullptr;
  std::string body;
};
// Expects only LogLevel or LogTarget: the read-only and unknown properties are refused before an
// action is made, so whatever is not the level is taken as the target here.
Refusal Apply(const std::string& property, const std::string& value) {
  if (property == kLogLevel) {
    auto [level, err] = ParseSystemdLevel(value);
    if (err) return {kInvalidArgs, err.Text()};
    log::SetLevel(level);
    return {};
  }
  // The logger has one output. Setting what it is already (or "auto", which
  // means standard error's own choice) is no change; anything else cannot
  // be done.
  if (value == LogTarget() || value == "auto") return {};
  // With standard error on the journal, "journal" and "auto" have passed above, while "console"
  // ends here.
  return {kNotSupported,
          "Log target '" + value + "' is not supported: the program logs to standard error"};
}

}  // namespace

// The views point at literals and never expire. Names do not always survive a round trip: a level
// set as "notice" is stored as info and reads back as "info".
std::string_view SystemdLevelName(log::Level level) {
  switch (level) {
    case log::Level::kError:
      return "err";
    case log::Level::kWarn:
      return "warning";
    case log::Level::kInfo:
      return "info";
    case log::Level::kDebug:
      return "debug";
    case log::Level::kTrace:
      break;
  }
  return "trace";
}

// Tries systemd's names and the digits first, then the logger's own names, and matches the former
// exactly, case included.
Result<log::Level> ParseSystemdLevel(std::string_view text) {
  // syslog's order, which systemd's names and numbers follow.
  static constexpr std::pair<std::string_view, log::Level> kNames[] = {
      {"emerg", log::Level::kError}, {"alert", log::Level::kError},  {"crit", log::Level::kError},
      {"err", log::Level::kError},   {"warning", log::Level::kWarn}, {"notice", log::Level::kInfo},
      {"info", log::Level::kInfo},   {"debug", log::Level::kDebug},
  };
  // The index doubles as the syslog number, so the table's order matters: "4" equals '0' + 4 and
  // gives "warning". "8" and "10" match nothing here and go on to the logger's parser.
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (text == kNames[i].first) return {kNames[i].second, {}};
    if (text.size() == 1 && text[0] == static_cast<char>('0' + i)) return {kNames[i].second, {}};
  }
  auto [level, err] = log::ParseLevel(text);
  if (!err) return {level, {}};
  // The level beside the error is only a filler; callers must look at the error first.
  return {log::Level::kError, Error::WithCode(ErrorCode::kInvalidArgument,
                                              "Invalid log level '" + std::string(text) + "'")};
}

// Built on the first call and kept until the program ends, so the reference may be held.
const std::string& LogControlIntrospection() {
  static const std::string doc =
      R"(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
	<!--
		org.freedesktop.LogControl1:
		@short_description: The program's log settings, as systemd's services offer them

		LogLevel is read and set in systemd's level names (emerg, alert, crit,
		err, warning, notice, info, debug; also trace); only root may set it.
		LogTarget is "journal" or "console": where standard error goes.
	-->
	<interface name="org.freedesktop.LogControl1">
		<property name="LogLevel" type="s" access="readwrite">
			<annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
		</property>
		<property name="LogTarget" type="s" access="readwrite">
			<annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
		</property>
		<property name="SyslogIdentifier" type="s" access="read">
			<annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="const"/>
		</property>
	</interface>
	<interface name="org.freedesktop.DBus.Properties">
		<method name="Get">
			<arg name="interface_name" type="s" direction="in"/>
			<arg name="property_name" type="s" direction="in"/>
			<arg name="value" type="v" direction="out"/>
		</method>
		<method name="GetAll">
			<arg name="interface_name" type="s" direction="in"/>
			<arg name="props" type="a{sv}" direction="out"/>
		</method>
		<method name="Set">
			<arg name="interface_name" type="s" direction="in"/>
			<arg name="property_name" type="s" direction="in"/>
			<arg name="value" type="v" direction="in"/>
		</method>
		<signal name="PropertiesChanged">
			<arg name="interface_name" type="s"/>
			<arg name="changed_properties" type="a{sv}"/>
			<arg name="invalidated_properties" type="as"/>
		</signal>
	</interface>
	<interface name="org.freedesktop.DBus.Introspectable">
		<method name="Introspect">
			<arg name="xml_data" type="s" direction="out"/>
		</method>
	</interface>
	<interface name="org.freedesktop.DBus.Peer">
		<method name="Ping"/>
		<method name="GetMachineId">
			<arg name="machine_uuid" type="s" direction="out"/>
		</method>
	</interface>
</node>
)";
  return doc;
}

// The checks run from the arguments to the interface to the property, and the first that fails
// picks the error. A Set of an unknown property is thus answered as not found, whoever sends it.
void ServeLogControlProperties(BusConnection& conn, Message& call, std::string_view member) {
  if (!call.ExpectsReply()) return;  // a Set needs an answer to be worth the check
  std::string interface, property;
  Error err = call.ReadString(&interface);
  // GetAll carries only an interface name; its property stays empty and is left out of the name
  // check below.
  if (!err && member != "GetAll") err = call.ReadString(&property);
  if (err) return SendErrorText(conn, call, kInvalidArgs, kInvalidArgsBody);
  if (interface != kLogControlInterface) return SendError(conn, call, kInterfaceNotFound);
  if (member != "GetAll" && property != kLogLevel && property != kLogTarget &&
      property != kSyslogIdentifier) {
    return SendError(conn, call, kPropertyNotFound);
  }

  if (member == "Set") {
    // Refused before the bus is asked for a uid, so root gets this answer as well.
    if (property == kSyslogIdentifier) return SendError(conn, call, kReadOnly);
    std::string value;
    // The signature only promises a variant, not what is inside: one that holds a number, say, is
    // turned away here.
    if (call.ReadStringVariant(&value)) {
      return SendErrorText(conn, call, kInvalidArgs, kInvalidArgsBody);
    }
    // The action runs after this function has returned, so it holds its own copies of the property
    // and value. The level's text is parsed only then: a caller who is not the admin gets
    // AccessDenied even for a misspelt level.
    AnswerAsAdmin(conn, call, "Only root may change the log settings of this program",
                  [property, value = std::move(value)]() -> std::optional<AdminRefusal> {
                    Refusal refusal = Apply(property, value);
                    if (refusal.name == nullptr) return std::nullopt;
                    return AdminRefusal{refusal.name, std::move(refusal.body)};
                  });
    return;
  }

  const std::string level(SystemdLevelName(log::GetLevel()));
  auto [r, e] = conn.NewMethodReturn(call);
  if (!e && member == "Get") {
    // The last arm needs no test, since the name check above leaves only SyslogIdentifier.
    e = AppendStringVariant(r, property == kLogLevel    ? level
                               : property == kLogTarget ? LogTarget()
                                                        : SyslogIdentifier());
  } else if (!e) {
    e = r.OpenContainer('a', "{sv}");
    if (!e) e = AppendEntry(r, kLogLevel, level);
    if (!e) e = AppendEntry(r, kLogTarget, LogTarget());
    if (!e) e = AppendEntry(r, kSyslogIdentifier, SyslogIdentifier());
    if (!e) e = r.CloseContainer();
  }
  if (!e) e = conn.Send(r);
  if (e) log::Debug("cannot send reply: " + e.Text());
}

uid_t AdminUid() { return g_admin_uid.load(std::memory_order_relaxed); }

namespace {

// A call only root may make, waiting for the bus to tell its caller's uid.
// Owns itself: deleted once completed (or when the call cannot be made).
class AdminWaiter : public CallWaiter {
 public:
  // The sender is read from the member call_, not from the parameter, which has been moved from by
  // then. This relies on call_ being declared before sender_.
  AdminWaiter(BusConnection& conn, Message call, std::string denied, AdminAction act)
      : conn_(conn),
        call_(std::move(call)),
        sender_(call_.Sender()),
        denied_(std::move(denied)),
        act_(std::move(act)) {
    to_bus = true;
  }

  // Asks about the sender's bus name, which the bus itself stamps on a message, so a caller cannot
  // pass for another.
  Result<Message> Build() override {
    auto [m, e] = conn_.NewMethodCall(ipc::kBusDriverName.data(), ipc::kBusDriverPath.data(),
                                      ipc::kBusDriverInterface.data(), "GetConnectionUnixUser");
    if (!e) e = m.AppendString(sender_);
    return {std::move(m), e};
  }

  void Complete(Message reply, Error err) override {
    // Takes ownership before anything else, so that each return below frees the waiter, and only
    // after its reply has used the members.
    std::unique_ptr<AdminWaiter> self(this);
    uint32_t uid = 0;
    if (!err) err = reply.ReadU32(&uid);
    if (err) {
      // Without knowing who asks, nothing is done.
      return SendErrorText(conn_, call_, kFailed, "cannot tell the caller's uid: " + err.Text());
    }
    // The admin uid is read now, not when the call came in.
    if (uid != AdminUid()) return SendErrorText(conn_, call_, kAccessDenied, denied_);
    if (std::optional<AdminRefusal> refusal = act_()) {
      return SendErrorText(conn_, call_, refusal->name.c_str(), refusal->body);
    }
    auto [r, e] = conn_.NewMethodReturn(call_);
    if (!e) e = conn_.Send(r);
    if (e) log::Debug("cannot send reply: " + e.Text());
  }

 private:
  BusConnection& conn_;
  // Kept until completion because the reply is made from it, long after the handler that received
  // it has returned.
  Message call_;
  std::string sender_, denied_;
  AdminAction act_;
};

}  // namespace

void AnswerAsAdmin(BusConnection& conn, Message& call, std::string denied, AdminAction act) {
  // The waiter gets its own reference, which leaves `call` usable for the error reply below. Once
  // StartCall succeeds the waiter belongs to its completion and must not be touched here.
  auto* waiter = new AdminWaiter(conn, call.Ref(), std::move(denied), std::move(act));
  if (Error e = conn.StartCall(waiter)) {
    // Complete will not run.
    delete waiter;
    SendErrorText(conn, call, kFailed, "cannot tell the caller's uid: " + e.Text());
  }
}

// Also decides calls already waiting for their caller's uid, as the comparison is made on
// completion.
void SetLogControlAdminUidForTesting(uid_t uid) {
  g_admin_uid.store(uid, std::memory_order_relaxed);
}

}  // namespace tarnwick::worker
