// The worker's log settings on the bus (org.freedesktop.LogControl1), as
// `systemctl service-log-level` and busctl use them.
#include "worker/log_control.h"

#include <gmock/gmock.h>

#include <errno.h>

#include <cstdio>

#include "tarnwick/ipc/interfaces.h"
#include "tests/bus/worker_fixture.h"

namespace tarnwick::worker {
namespace {

using ::testing::HasSubstr;
using testing::Reply;

constexpr char kProps[] = "org.freedesktop.DBus.Properties";

class LogControlTest : public WorkerTest {
 protected:
  void TearDown() override {
    SetLogControlAdminUidForTesting(0);
    WorkerTest::TearDown();
  }

  Reply Get(const char* property) {
    return CallWorker(
        kProps, "Get",
        [=](sd_bus_message* m) { sd_bus_message_append(m, "ss", kLogControlInterface, property); },
        kLogControlPath);
  }
  std::string GetString(const char* property) {
    Reply r = Get(property);
    EXPECT_TRUE(r.ok) << r.ToString();
    if (!r.ok || r.body.empty() || r.body[0].items.empty()) return "";
    return r.body[0].items[0].s;
  }
  Reply Set(const char* property, const std::string& value) {
    return CallWorker(
        kProps, "Set",
        [=](sd_bus_message* m) {
          sd_bus_message_append(m, "ssv", kLogControlInterface, property, "s", value.c_str());
        },
        kLogControlPath);
  }
};

// The operator's case: a worker at the error level is turned to debug on the
// bus, and its debug lines appear at once, with no restart in between.
TEST_F(LogControlTest, ChangedLevelMakesDebugLinesAppearWithoutRestart) {
  WorkerOptions o;
  o.rx = Rx([](const Dispatched& m) {
    log::Debug("handling " + m.id);
    return Error();
  });
  StartWorker(o);
  ASSERT_TRUE(Set("LogLevel", "err").ok);
  EXPECT_EQ(GetString("LogLevel"), "err");
  ASSERT_TRUE(Dispatch("quiet-1").ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 1, kLong));

  ASSERT_TRUE(Set("LogLevel", "debug").ok);
  EXPECT_EQ(GetString("LogLevel"), "debug");
  ASSERT_TRUE(Dispatch("loud-1").ok);
  EXPECT_TRUE(WaitForLog("handling loud-1")) << Logs();
  EXPECT_EQ(Logs().find("handling quiet-1"), std::string::npos) << Logs();

  // The same through a real client of the interface.
  FILE* p = popen(("busctl --address='" + bus_->address() + "' set-property " + kWorkerName + " " +
                   kLogControlPath + " " + kLogControlInterface + " LogLevel s warning 2>&1")
                      .c_str(),
                  "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  std::string out;
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(GetString("LogLevel"), "warning");
  EXPECT_EQ(log::GetLevel(), log::Level::kWarn);
}

// A caller that is not the admin (root) is refused and changes nothing. The
// tests run as root: the admin uid is moved elsewhere, so the refusal shows
// that the worker asked the bus who the caller is.
TEST_F(LogControlTest, CallerWhoIsNotRootIsRefused) {
  StartWorker();
  ASSERT_TRUE(Set("LogLevel", "info").ok);
  SetLogControlAdminUidForTesting(4242);
  for (const char* property : {"LogLevel", "LogTarget"}) {
    Reply r = Set(property, "debug");
    EXPECT_FALSE(r.ok) << property;
    EXPECT_EQ(r.error_name, "org.freedesktop.DBus.Error.AccessDenied") << property;
    EXPECT_EQ(r.error_message, "Only root may change the log settings of this program");
  }
  EXPECT_EQ(GetString("LogLevel"), "info");  // the worker refuses no read
  EXPECT_EQ(log::GetLevel(), log::Level::kInfo);
  SetLogControlAdminUidForTesting(0);
  EXPECT_TRUE(Set("LogLevel", "debug").ok);
  EXPECT_EQ(log::GetLevel(), log::Level::kDebug);
}

// systemd's names, syslog's numbers and the program's own names, and what is
// read back; what cannot be set is refused with the property system's errors.
TEST_F(LogControlTest, ValuesAndRefusals) {
  StartWorker();
  struct Case {
    const char* property;
    std::string value;
    std::string error;  // empty: accepted
    std::string read_back;
  };
  const Case cases[] = {
      {"LogLevel", "emerg", "", "err"},
      {"LogLevel", "crit", "", "err"},
      {"LogLevel", "warning", "", "warning"},
      {"LogLevel", "notice", "", "info"},
      {"LogLevel", "info", "", "info"},
      {"LogLevel", "7", "", "debug"},
      {"LogLevel", "3", "", "err"},
      {"LogLevel", "trace", "", "trace"},
      {"LogLevel", "DEBUG", "", "debug"},
      {"LogLevel", "8", "org.freedesktop.DBus.Error.InvalidArgs", "debug"},
      {"LogLevel", "verbose", "org.freedesktop.DBus.Error.InvalidArgs", "debug"},
      {"LogTarget", "console", "", "console"},  // the log goes to a file here
      {"LogTarget", "auto", "", "console"},
      {"LogTarget", "kmsg", "org.freedesktop.DBus.Error.NotSupported", "console"},
      {"SyslogIdentifier", "x", "org.freedesktop.DBus.Properties.Error.ReadOnly", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.property) + " = " + c.value);
    Reply r = Set(c.property, c.value);
    EXPECT_EQ(r.ok, c.error.empty()) << r.ToString();
    EXPECT_EQ(r.error_name, c.error);
    if (c.value == "verbose") {
      EXPECT_EQ(r.error_message, "Invalid log level 'verbose'");
    }
    if (!c.read_back.empty()) {
      EXPECT_EQ(GetString(c.property), c.read_back);
    }
  }
  // A value that is not a string.
  Reply r = CallWorker(
      kProps, "Set",
      [](sd_bus_message* m) {
        sd_bus_message_append(m, "ssv", kLogControlInterface, "LogLevel", "u", 7u);
      },
      kLogControlPath);
  EXPECT_EQ(r.error_name, "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(Get("Nope").error_name, "org.freedesktop.DBus.Properties.Error.PropertyNotFound");

  Reply all = CallWorker(
      kProps, "GetAll",
      [](sd_bus_message* m) { sd_bus_message_append(m, "s", kLogControlInterface); },
      kLogControlPath);
  ASSERT_TRUE(all.ok) << all.ToString();
  const StringMap props = all.body.at(0).AsStringMap();
  EXPECT_EQ(props.at("LogLevel"), "debug");
  EXPECT_EQ(props.at("LogTarget"), "console");
  EXPECT_FALSE(props.at("SyslogIdentifier").empty());
  EXPECT_EQ(GetString("SyslogIdentifier"), program_invocation_short_name);
}

// The new object is found by walking the tree from the root; the worker's own
// object and its document stay as they were.
TEST_F(LogControlTest, Introspection) {
  StartWorker();
  Reply doc = CallWorker("org.freedesktop.DBus.Introspectable", "Introspect", {}, kLogControlPath);
  ASSERT_TRUE(doc.ok) << doc.ToString();
  EXPECT_EQ(doc.body[0].s, LogControlIntrospection());
  EXPECT_THAT(doc.body[0].s, HasSubstr("<interface name=\"org.freedesktop.LogControl1\">"));
  EXPECT_THAT(doc.body[0].s,
              HasSubstr("<property name=\"LogLevel\" type=\"s\" access=\"readwrite\">"));
  struct Case {
    const char* path;
    std::vector<std::string> children;
  };
  for (const Case& c : {Case{"/", {"com", "org"}}, Case{"/org", {"freedesktop"}},
                        Case{"/org/freedesktop", {"LogControl1"}}, Case{"/com", {"orvane"}}}) {
    Reply r = CallWorker("org.freedesktop.DBus.Introspectable", "Introspect", {}, c.path);
    ASSERT_TRUE(r.ok) << c.path;
    std::string want = "<node>\n";
    for (const std::string& child : c.children) want += " <node name=\"" + child + "\"/>\n";
    want += "</node>\n";
    EXPECT_THAT(r.body[0].s, HasSubstr(want)) << c.path;
  }
  // The worker's interface is not served at the new path, nor its
  // interface at the worker's.
  Reply wrong = CallWorker(kWorkerIface, "Dispatch", {}, kLogControlPath);
  EXPECT_EQ(wrong.error_name, "org.freedesktop.DBus.Error.UnknownInterface");
  Reply get = CallWorker(kProps, "Get", [](sd_bus_message* m) {
    sd_bus_message_append(m, "ss", kLogControlInterface, "LogLevel");
  });
  EXPECT_EQ(get.error_name, "org.freedesktop.DBus.Properties.Error.InterfaceNotFound");
  Reply worker_doc = CallWorker("org.freedesktop.DBus.Introspectable", "Introspect");
  ASSERT_TRUE(worker_doc.ok);
  EXPECT_EQ(worker_doc.body[0].s, ipc::kIntrospectionDocument);
  // A member without interface resolves to the property interface here.
  Reply bare = CallWorker(
      "", "Get",
      [](sd_bus_message* m) { sd_bus_message_append(m, "ss", kLogControlInterface, "LogTarget"); },
      kLogControlPath);
  EXPECT_TRUE(bare.ok) << bare.ToString();
}

}  // namespace
}  // namespace tarnwick::worker
