/*
 * Pins down what peers on the bus see of this library: event codes and their texts, interface,
 * member and error names, and the layout of the introspection document. The name and code tests
 * walk tables that pair a library value with a literal written out by hand, so a changed constant
 * fails at its own row. The document test instead searches one string for pieces in a fixed order.
 * The tests share no state and need no running bus.
 */
#include "tarnwick/ipc/interfaces.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tarnwick/ipc/errors.h"
#include "tarnwick/worker/worker.h"

namespace tarnwick::ipc {
namespace {

// Each code's number on the wire and its text.
TEST(WorkerEventName, CodesAndTexts) {
  // The code is a plain number rather than an enumerator, so the table can also hold values that
  // no enumerator has.
  struct Case {
    uint32_t code;
    const char* text;
  };
  // 0 and 6 sit just outside the named range 1 to 5, and 4294967295 is the largest value a
  // uint32_t holds. Such codes must still give a text, with the number in unsigned decimal.
  for (const Case& c :
       {Case{0, "UNKNOWN (value: 0)"}, Case{1, "BEGIN"}, Case{2, "END"}, Case{3, "WORKING"},
        Case{4, "STARTED"}, Case{5, "STOPPED"}, Case{6, "UNKNOWN (value: 6)"},
        Case{4294967295u, "UNKNOWN (value: 4294967295)"}}) {
    EXPECT_EQ(String(static_cast<WorkerEventName>(c.code)), c.text);
  }
  struct Named {
    WorkerEventName name;
    uint32_t code;
  };
  // The loop above starts from bare numbers and never mentions an enumerator. This one ties each
  // enumerator to its number, so renumbering one shows even if the texts by number stay the same.
  for (const Named& n : {Named{WorkerEventName::kBegin, 1}, Named{WorkerEventName::kEnd, 2},
                         Named{WorkerEventName::kWorking, 3}, Named{WorkerEventName::kStarted, 4},
                         Named{WorkerEventName::kStopped, 5}}) {
    EXPECT_EQ(static_cast<uint32_t>(n.name), n.code) << String(n.name);
  }
}

// Every name as it goes on the wire, spelled out: a constant that drifted
// from what peers match shows here, not only as a peer that stops answering.
TEST(Names, AsOnTheWire) {
  struct Case {
    std::string_view name;
    const char* wire;
  };
  // Joined names and their parts are separate rows that have to agree: kDispatcherTransmitMethod
  // is kDispatcherInterface, a dot and kDispatcherTransmitMember. Renaming a part therefore means
  // changing several rows.
  for (const Case& c : {
           Case{kWorkerInterface, "com.orvane.Tarnwick1.Worker1"},
           Case{kWorkerObjectPathPrefix, "/com/orvane/Tarnwick1/Worker1"},
           Case{kWorkerBusNameFormat, "com.orvane.Tarnwick1.Worker1.%v"},
           Case{kWorkerEventSignal, "com.orvane.Tarnwick1.Worker1.Event"},
           Case{kWorkerEventMember, "Event"},
           Case{kDispatchMember, "Dispatch"},
           Case{kCancelMember, "Cancel"},
           Case{kFeaturesProperty, "Features"},
           Case{kRemoteContentProperty, "RemoteContent"},
           Case{kDispatcherBusName, "com.orvane.Tarnwick1.Dispatcher1"},
           Case{kDispatcherObjectPath, "/com/orvane/Tarnwick1/Dispatcher1"},
           Case{kDispatcherInterface, "com.orvane.Tarnwick1.Dispatcher1"},
           Case{kDispatcherTransmitMethod, "com.orvane.Tarnwick1.Dispatcher1.Transmit"},
           Case{kDispatcherTransmitMember, "Transmit"},
           Case{kDispatcherEventSignal, "com.orvane.Tarnwick1.Dispatcher1.Event"},
           Case{kDispatcherEventMember, "Event"},
           Case{kIntrospectableInterface, "org.freedesktop.DBus.Introspectable"},
           Case{kPropertiesInterface, "org.freedesktop.DBus.Properties"},
           Case{kPropertiesChangedSignal, "org.freedesktop.DBus.Properties.PropertiesChanged"},
           Case{kPropertiesChangedMember, "PropertiesChanged"},
           Case{kPeerInterface, "org.freedesktop.DBus.Peer"},
           Case{kBusDriverName, "org.freedesktop.DBus"},
           Case{kBusDriverPath, "/org/freedesktop/DBus"},
           Case{kBusDriverInterface, "org.freedesktop.DBus"},
       }) {
    EXPECT_EQ(c.name, c.wire);
    // Handed to C interfaces as data(): the text ends there.
    EXPECT_EQ(c.name.data()[c.name.size()], '\0') << c.wire;
  }
  // The expected result is the kWorkerBusNameFormat text with "echo" where %v stands, so the
  // format constant and this function have to change together.
  EXPECT_EQ(WorkerBusName("echo"), "com.orvane.Tarnwick1.Worker1.echo");
}

TEST(ErrorNames, AsOnTheWire) {
  struct Case {
    std::string_view name;
    const char* wire;
  };
  // Names that look alike are not interchangeable: a missing interface is InterfaceNotFound under
  // Properties.Error, but UnknownInterface under DBus.Error.
  for (const Case& c : {
           Case{kEventErrorName, "com.orvane.Tarnwick1.Worker1.EventError"},
           Case{kStoppingErrorName, "com.orvane.Tarnwick1.Worker1.Stopping"},
           // Without ".Error": peers match this exact name.
           Case{kUnsupportedCancelErrorName, "org.freedesktop.DBus.UnknownInterface"},
           Case{kUnknownInterfaceErrorName, "org.freedesktop.DBus.Error.UnknownInterface"},
           Case{kUnknownMethodErrorName, "org.freedesktop.DBus.Error.UnknownMethod"},
           Case{kInvalidArgsErrorName, "org.freedesktop.DBus.Error.InvalidArgs"},
           Case{kLimitsExceededErrorName, "org.freedesktop.DBus.Error.LimitsExceeded"},
           Case{kNoMemoryErrorName, "org.freedesktop.DBus.Error.NoMemory"},
           Case{kAccessDeniedErrorName, "org.freedesktop.DBus.Error.AccessDenied"},
           Case{kNotSupportedErrorName, "org.freedesktop.DBus.Error.NotSupported"},
           Case{kFailedErrorName, "org.freedesktop.DBus.Error.Failed"},
           Case{kNameHasNoOwnerErrorName, "org.freedesktop.DBus.Error.NameHasNoOwner"},
           Case{kDisconnectedErrorName, "org.freedesktop.DBus.Error.Disconnected"},
           Case{kInterfaceNotFoundErrorName,
                "org.freedesktop.DBus.Properties.Error.InterfaceNotFound"},
           Case{kPropertyNotFoundErrorName,
                "org.freedesktop.DBus.Properties.Error.PropertyNotFound"},
           Case{kReadOnlyErrorName, "org.freedesktop.DBus.Properties.Error.ReadOnly"},
       }) {
    EXPECT_EQ(c.name, c.wire);
    // This reads one character past the view's end. A constant cut out of a longer string would
    // pass the comparison above, which stops at the view's length, yet fail here.
    EXPECT_EQ(c.name.data()[c.name.size()], '\0') << c.wire;
  }
  // The worker library's own spelling of the stopping refusal is the same name.
  EXPECT_EQ(std::string_view(worker::kStoppingErrorName), kStoppingErrorName);
}

// The document's shape: what tools and peers read from it.
TEST(IntrospectionDocument, Layout) {
  const std::string doc(kIntrospectionDocument);
  // With a start position of 0, rfind can match only at offset 0, so this is a test for the
  // document's beginning, line breaks included.
  EXPECT_EQ(
      doc.rfind("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n",
                0),
      0u);
  // Repeated pieces stand for separate occurrences: the second "id" argument has to come after the
  // Cancel method, so Dispatch's own cannot satisfy it. Other text may stand between the pieces.
  const char* in_order[] = {
      "<node>",
      "<!--",
      "com.orvane.Tarnwick1.Worker1:",
      "Worker object interface",
      "<interface name=\"com.orvane.Tarnwick1.Worker1\">",
      "<!--",
      "<method name=\"Dispatch\">",
      "<arg name=\"addr\" type=\"s\" direction=\"in\"/>",
      "<arg name=\"id\" type=\"s\" direction=\"in\"/>",
      "<arg name=\"response_to\" type=\"s\" direction=\"in\"/>",
      "<arg name=\"metadata\" type=\"a{ss}\" direction=\"in\"/>",
      "<arg name=\"data\" type=\"ay\" direction=\"in\"/>",
      "<!--",
      "<method name=\"Cancel\">",
      "<arg name=\"directive\" type=\"s\" direction=\"in\"/>",
      "<arg name=\"id\" type=\"s\" direction=\"in\"/>",
      "<arg name=\"cancel_id\" type=\"s\" direction=\"in\"/>",
      "<!--",
      "<property name=\"Features\" type=\"a{ss}\" access=\"read\"/>",
      "<!--",
      "<property name=\"RemoteContent\" type=\"b\" access=\"read\"/>",
      "<!--",
      "1 BEGIN",
      "2 END",
      "3 WORKING",
      "4 STARTED",
      "5 STOPPED",
      "<signal name=\"Event\">",
      "<arg name=\"name\" type=\"u\"/>",
      "<arg name=\"message_id\" type=\"s\"/>",
      "<arg name=\"response_to\" type=\"s\"/>",
      "<arg name=\"data\" type=\"a{ss}\"/>",
      "</interface>",
      "<interface name=\"org.freedesktop.DBus.Introspectable\">",
      "<method name=\"Introspect\">",
      "<arg name=\"out\" direction=\"out\" type=\"s\"/>",
      "</interface>",
      "</node>",
  };
  size_t pos = 0;
  for (const char* piece : in_order) {
    const size_t at = doc.find(piece, pos);
    // This has to stop the test: after a miss, at is npos, and at + 1 would wrap to 0 and restart
    // the search from the top.
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << piece;
    // Moving one past the start of the match, not past its end, is enough to keep the same
    // occurrence from being found twice.
    pos = at + 1;
  }
  // Searches the whole document from its start, so the Properties interface may not be mentioned
  // even in a comment.
  EXPECT_EQ(doc.find("org.freedesktop.DBus.Properties"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::ipc
