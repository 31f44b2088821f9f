#include "ipc/interfaces.h"

#include <gtest/gtest.h>

namespace tarnwick::ipc {
namespace {

TEST(WorkerEventName, Text) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  for (const Case& c :
       {Case{0, "UNKNOWN (value: 0)"}, Case{1, "BEGIN"}, Case{2, "END"}, Case{3, "WORKING"},
        Case{4, "STARTED"}, Case{5, "STOPPED"}, Case{6, "UNKNOWN (value: 6)"},
        Case{4294967295u, "UNKNOWN (value: 4294967295)"}}) {
    EXPECT_EQ(String(static_cast<WorkerEventName>(c.code)), c.text);
  }
}

TEST(Names, WorkerBusName) {
  EXPECT_EQ(WorkerBusName("echo"), "com.orvane.Tarnwick1.Worker1.echo");
  EXPECT_EQ(kDispatcherTransmitMethod,
            std::string(kDispatcherInterface) + "." + std::string(kDispatcherTransmitMember));
  EXPECT_EQ(kWorkerEventSignal,
            std::string(kWorkerInterface) + "." + std::string(kWorkerEventMember));
  EXPECT_EQ(kDispatcherEventSignal,
            std::string(kDispatcherInterface) + "." + std::string(kDispatcherEventMember));
}

// The document's shape: what tools and peers read from it.
TEST(IntrospectionDocument, Layout) {
  const std::string doc(kIntrospectionDocument);
  EXPECT_EQ(
      doc.rfind("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n",
                0),
      0u);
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
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << piece;
    pos = at + 1;
  }
  EXPECT_EQ(doc.find("org.freedesktop.DBus.Properties"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::ipc
