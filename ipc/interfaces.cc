/*
 * Turns worker identities and event codes into the text used on the bus and in messages, and holds
 * the XML that describes the worker's interface to D-Bus clients. The functions keep no state and
 * do not call one another: building a bus name does not validate the directive, so a caller
 * holding outside text needs the directive check first. That check reports the first broken rule
 * as an error value and throws nothing of its own for bad input.
 */
#include "tarnwick/ipc/interfaces.h"

#include "tarnwick/base/format.h"

namespace tarnwick::ipc {

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when an event is added.
std::string String(WorkerEventName name) {
  switch (name) {
    case WorkerEventName::kBegin:
      return "BEGIN";
    case WorkerEventName::kEnd:
      return "END";
    case WorkerEventName::kWorking:
      return "WORKING";
    case WorkerEventName::kStarted:
      return "STARTED";
    case WorkerEventName::kStopped:
      return "STOPPED";
  }
  // Reached when the value matches no case, as a number cast to the enum can: 9 gives "UNKNOWN
  // (value: 9)".
  return "UNKNOWN (value: " + std::to_string(static_cast<uint32_t>(name)) + ")";
}

std::string WorkerBusName(std::string_view directive) {
  // Cuts the format's last two characters and puts the directive in their place, so the format
  // must end in a two-character placeholder.
  std::string name(kWorkerBusNameFormat.substr(0, kWorkerBusNameFormat.size() - 2));
  name += directive;
  return name;
}

Error CheckDirective(std::string_view directive) {
  auto invalid = [&](const std::string& rule) {
    return Error::WithCode(ErrorCode::kInvalidArgument,
                           "invalid directive '" + std::string(directive) + "': " + rule);
  };
  // Must come first: the digit test below reads directive[0], which an empty view does not have.
  if (directive.empty()) {
    return invalid("empty; it must be the last element of the worker's bus name and object path");
  }
  for (const char c : directive) {
    // Explicit ASCII ranges keep the result independent of the locale and refuse every byte of a
    // multibyte UTF-8 character. A '.' is refused too, since it would split the bus name into one
    // more element.
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) {
      return invalid(Quote(std::string_view(&c, 1)) +
                     " is not allowed; elements of bus names and object paths are made of "
                     "A-Z, a-z, 0-9 and _");
    }
  }
  // Only the first position matters: "7zip" is refused, "zip7" passes.
  if (directive[0] >= '0' && directive[0] <= '9') {
    return invalid("starts with a digit, which an element of a bus name must not");
  }
  // By now every character is ASCII, so the byte count is also the character count.
  if (directive.size() > kMaxDirectiveSize) {
    return invalid(std::to_string(directive.size()) + " bytes long; at most " +
                   std::to_string(kMaxDirectiveSize) + " keep the bus name within 255");
  }
  return Error();
}

// The XML comments are part of the string, so editing them changes what clients receive. The raw
// literal ends at the first closing parenthesis followed by a double quote, so the text must not
// contain that pair. Nothing here checks the signatures against the code that serves them; change
// both together.
const std::string_view kIntrospectionDocument =
    R"(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
	<!--
		com.orvane.Tarnwick1.Worker1:
		@short_description: Worker object interface

		The interface exposes methods and properties for communicating with
		tarnwick worker objects.
	-->
	<interface name="com.orvane.Tarnwick1.Worker1">
		<!--
			Dispatch:
			@addr: The address of the received message, normally the worker's directive.
			@id: The unique id of the message.
			@response_to: The id of the message this one answers; may be empty.
			@metadata: Optional key/value pairs.
			@data: The message content.

			Hands a message to the worker. The call returns at once; the work
			is framed by the BEGIN and END events.
		-->
		<method name="Dispatch">
			<arg name="addr" type="s" direction="in"/>
			<arg name="id" type="s" direction="in"/>
			<arg name="response_to" type="s" direction="in"/>
			<arg name="metadata" type="a{ss}" direction="in"/>
			<arg name="data" type="ay" direction="in"/>
		</method>
		<!--
			Cancel:
			@directive: The name of the worker the cancel request is meant for.
			@id: The unique id of the cancel request itself.
			@cancel_id: The id of the message to cancel.

			Asks the worker to cancel a running message. The call returns at
			once; the cancel request is framed by its own BEGIN and END events.
		-->
		<method name="Cancel">
			<arg name="directive" type="s" direction="in"/>
			<arg name="id" type="s" direction="in"/>
			<arg name="cancel_id" type="s" direction="in"/>
		</method>
		<!--
			Features:

			The worker's current feature map, as key/value pairs.
		-->
		<property name="Features" type="a{ss}" access="read"/>
		<!--
			RemoteContent:

			Whether the worker needs content fetched from a remote location
			before dispatch.
		-->
		<property name="RemoteContent" type="b" access="read"/>
		<!--
			Event:
			@name: The event code:
			       1 BEGIN: the worker accepted a dispatched message (or a cancel request) and begins working;
			       2 END: the worker finished working on that message;
			       3 WORKING: the worker announces that it is still working on that message;
			       4 STARTED: the worker has started and is ready to handle messages; message_id and response_to are empty;
			       5 STOPPED: the worker has stopped and handles no more messages; message_id and response_to are empty.
			@message_id: The id of the message concerned.
			@response_to: The id of the message that one answers.
			@data: Optional key/value pairs.

			Reports the worker's progress.
		-->
		<signal name="Event">
			<arg name="name" type="u"/>
			<arg name="message_id" type="s"/>
			<arg name="response_to" type="s"/>
			<arg name="data" type="a{ss}"/>
		</signal>
	</interface>
	<interface name="org.freedesktop.DBus.Introspectable">
		<method name="Introspect">
			<arg name="out" direction="out" type="s"/>
		</method>
	</interface>
</node>
)";

}  // namespace tarnwick::ipc
