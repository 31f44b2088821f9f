// The echo-worker program as a process on a private bus, with the dispatcher
// double: its command line, exit statuses, signals, and the echo job.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/bus/echo_program_fixture.h"

namespace tarnwick::worker {
namespace {

using testing::DispatcherDouble;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;

const char kHelp[] = "Usage of " ECHO_WORKER_PATH
                     ":\n"
                     "  -log-level string\n"
                     "    \tset log level (default \"error\")\n"
                     "  -loop int\n"
                     "    \tnumber of loop echoes before finish echoing. (default 1)\n"
                     "  -remote-content\n"
                     "    \tconnect as a remote content worker\n"
                     "  -sleep duration\n"
                     "    \tsleep time in seconds before echoing the response\n";

// Exit statuses and texts of the command line.
TEST_F(EchoProgramTest, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string want;  // the whole standard error, or a regex when it starts with ^
  };
  const Case cases[] = {
      {{"-h"}, 0, kHelp},
      {{"--help"}, 0, kHelp},
      {{"-sleep", "5"},
       2,
       std::string("invalid value \"5\" for flag -sleep: parse error\n") + kHelp},
      {{"-loop", "99999999999999999999"},
       2,
       std::string("invalid value \"99999999999999999999\" for flag -loop: value out of range\n") +
           kHelp},
      {{"-nope"}, 2, std::string("flag provided but not defined: -nope\n") + kHelp},
      {{"-loop"}, 2, std::string("flag needs an argument: -loop\n") + kHelp},
      {{"---loop=1"}, 2, std::string("bad flag syntax: ---loop=1\n") + kHelp},
      {{"-remote-content=maybe"},
       2,
       std::string("invalid boolean value \"maybe\" for -remote-content: parse error\n") + kHelp},
      {{"-log-level=verbose"},
       1,
       R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} error: cannot parse log level: invalid level value: verbose\n$)"},
      {{"-log-level", ""},
       1,
       R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} error: cannot parse log level: invalid level value: \n$)"},
  };
  for (const Case& c : cases) {
    const int status = Run(c.args);
    const std::string err = Stderr();
    EXPECT_EQ(status, c.status) << c.args[0];
    if (c.want[0] == '^') {
      EXPECT_TRUE(std::regex_match(err, std::regex(c.want))) << c.args[0] << ": " << err;
    } else {
      EXPECT_EQ(err, c.want) << c.args[0];
    }
  }
}

TEST_F(EchoProgramTest, UnreachableBusIsFatal) {
  const std::string nowhere = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus_->dir() + "/none";
  Start({}, {nowhere});
  EXPECT_EQ(Wait(), 1);
  EXPECT_TRUE(std::regex_match(
      Stderr(),
      std::regex(
          R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} error: cannot connect: error: cannot connect to bus: .*\n$)")))
      << Stderr();
}

// Under systemd standard error is the journal, named by JOURNAL_STREAM: the
// same error line then starts with the journal's error priority. Naming
// another stream leaves the line exactly as without the variable.
TEST_F(EchoProgramTest, ErrorLineCarriesThePriorityWhenStandardErrorIsTheJournal) {
  const std::string nowhere = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus_->dir() + "/none";
  // The program's standard error is this file (opened again, not replaced).
  const std::string path = bus_->dir() + "/worker.stderr";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  const std::string line =
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} error: cannot connect: error: cannot connect to bus: .*\n$)";
  struct Case {
    std::string journal_stream;
    std::string want;
  };
  for (const Case& c :
       {Case{std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino), "^<3>" + line},
        Case{std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1), "^" + line}}) {
    Start({}, {nowhere, "JOURNAL_STREAM=" + c.journal_stream});
    EXPECT_EQ(Wait(), 1);
    EXPECT_TRUE(std::regex_match(Stderr(), std::regex(c.want))) << c.journal_stream << "\n"
                                                                << Stderr();
  }
}

TEST_F(EchoProgramTest, EchoesLoopTimes) {
  StartServing({"-loop", "3", "-log-level", "info"});
  ASSERT_TRUE(Dispatch("m1", "r0", {{"k", "v"}}, {'h', 'i'}).ok);
  ASSERT_TRUE(WaitForEnds(1));

  auto transmits = dispatcher_->Transmits();
  ASSERT_EQ(transmits.size(), 3u);
  std::set<std::string> ids;
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (const auto& t : transmits) {
    EXPECT_TRUE(std::regex_match(t.id, v4)) << t.id;
    ids.insert(t.id);
    EXPECT_EQ(t.addr, "echo");
    EXPECT_EQ(t.response_to, "m1");
    EXPECT_EQ(t.metadata, (StringMap{{"k", "v"}}));
    EXPECT_EQ(t.data, (Bytes{'h', 'i'}));
  }
  EXPECT_EQ(ids.size(), 3u);

  // BEGIN, WORKING, the three feature changes, END, in that order.
  std::vector<std::string> order;
  for (const auto& r : client_->Received()) {
    if (r.IsSignal("org.freedesktop.DBus.Properties", "PropertiesChanged")) {
      order.push_back("changed");
      const StringMap features = r.body[1].items[0].items[1].items[0].AsStringMap();
      EXPECT_EQ(features.at("Version"), "1");
      EXPECT_TRUE(std::regex_match(features.at("DispatchedAt"),
                                   std::regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$)")))
          << features.at("DispatchedAt");
    }
    for (const Event& e : EventsIn({r})) {
      if (e.code == kStartedCode) continue;
      order.push_back(std::to_string(e.code) + ":" + e.id + ":" + e.response_to);
      if (e.code == kWorkingCode) {
        EXPECT_EQ(e.data, (StringMap{{"message", "echoing [104 105]"}}));
      }
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"1:m1:r0", "3:m1:r0", "changed", "changed", "changed",
                                             "2:m1:r0"}));

  // Log lines reach standard error from the logger's own thread, possibly
  // after the END that followed them on the bus: wait for the last one.
  ASSERT_TRUE(WaitForStderr(" message 3 of 3\n")) << Stderr();
  std::vector<std::string> info;
  for (const std::string& m : LogMessages()) {
    if (m.rfind("response", 0) == 0 || m.rfind("message ", 0) == 0) info.push_back(m);
  }
  ASSERT_EQ(info.size(), 12u) << Stderr();
  EXPECT_EQ(info[0], "responseCode = 200");
  EXPECT_EQ(info[1], "responseMetadata = StringMap{}");
  EXPECT_EQ(info[2], "responseData = []");
  EXPECT_EQ(info[3], "message 1 of 3");
  EXPECT_EQ(info[11], "message 3 of 3");
}

TEST_F(EchoProgramTest, LoopWrittenInHexAndResponsesLogged) {
  dispatcher_->SetDefaultReply(201, {{"b", "2"}, {"a", "1"}}, {7});
  StartServing({"-loop", "0x10", "--log-level=INFO"});
  ASSERT_TRUE(Dispatch("m1").ok);
  ASSERT_TRUE(WaitForEnds(1));
  EXPECT_EQ(dispatcher_->Transmits().size(), 16u);
  ASSERT_TRUE(WaitForStderr(" message 16 of 16\n")) << Stderr();  // logged from its own thread
  const std::string err = Stderr();
  EXPECT_THAT(err, HasSubstr(" message 16 of 16\n"));
  EXPECT_THAT(err, HasSubstr(" responseCode = 201\n"));
  EXPECT_THAT(err, HasSubstr(" responseMetadata = StringMap{\"a\":\"1\", \"b\":\"2\"}\n"));
  EXPECT_THAT(err, HasSubstr(" responseData = [7]\n"));
}

TEST_F(EchoProgramTest, ZeroLoopSendsNothingButFramesTheJob) {
  StartServing({"-loop", "0"});
  ASSERT_TRUE(Dispatch("m1").ok);
  ASSERT_TRUE(WaitForEnds(1));
  EXPECT_EQ(dispatcher_->Transmits().size(), 0u);
  EXPECT_EQ(CountEvents(client_->Received(), kWorkingCode), 1u);
}

TEST_F(EchoProgramTest, CancelStopsASleepingJob) {
  StartServing({"-loop", "5", "-sleep", "2s", "-log-level", "trace"});
  ASSERT_TRUE(Dispatch("m1").ok);
  ASSERT_TRUE(dispatcher_->WaitForTransmits(1, kLong));
  Reply r = Cancel("c1", "m1");
  ASSERT_TRUE(r.ok) << r.ToString();
  ASSERT_TRUE(WaitForEnds(2));
  // The job ends after its current pause, before the next send.
  ASSERT_TRUE(client_->WaitFor(
      [](const auto& rec) {
        for (const Event& e : EventsIn(rec)) {
          if (e.code == kEndCode && e.id == "m1") return true;
        }
        return false;
      },
      kLong));
  EXPECT_EQ(dispatcher_->Transmits().size(), 1u);
  ASSERT_TRUE(WaitForStderr(" deleting channel from map\n"))
      << Stderr();  // logged from its own thread
  const std::string err = Stderr();
  EXPECT_THAT(err, HasSubstr(" sleeping: 2s\n"));
  EXPECT_THAT(err, HasSubstr(" cancelling message with id m1\n"));
  EXPECT_THAT(err, HasSubstr(" canceled echo message id: m1\n"));
  EXPECT_THAT(err, HasSubstr(" deleting channel from map\n"));
  // The entry is gone: cancelling again fails.
  ASSERT_TRUE(Cancel("c2", "m1").ok);
  EXPECT_TRUE(WaitForStderr(
      "callback function cancelRx() was terminated: message with given id: m1 does not exist "
      "and cannot be canceled\n"));
}

// A Cancel sent as soon as its Dispatch was answered always finds the job:
// the job registers itself before the worker reads the next message. Every
// job is cancelled in its first pause, so none sends anything.
TEST_F(EchoProgramTest, CancelRightAfterTheDispatchReplyFindsTheJob) {
#ifdef TARNWICK_SANITIZED
  constexpr int kPairs = 200;
#else
  constexpr int kPairs = 1000;
#endif
  StartServing({"-loop", "20", "-sleep", "1s"});
  for (int i = 0; i < kPairs; ++i) {
    const std::string id = std::string("m").append(std::to_string(i));
    ASSERT_TRUE(Dispatch(id).ok);
    ASSERT_TRUE(Cancel(std::string("c").append(std::to_string(i)), id).ok);
  }
  ASSERT_TRUE(WaitForEnds(2 * kPairs));
  EXPECT_EQ(dispatcher_->Transmits().size(), 0u);
  EXPECT_THAT(Stderr(), Not(HasSubstr("cannot be canceled"))) << Stderr();
}

TEST_F(EchoProgramTest, CancelOfUnknownIdIsLogged) {
  StartServing({});
  ASSERT_TRUE(Cancel("c1", "nothing").ok);
  ASSERT_TRUE(WaitForEnds(1));
  EXPECT_TRUE(WaitForStderr(
      " callback function cancelRx() was terminated: message with given id: nothing does not "
      "exist and cannot be canceled\n"));
}

// Two jobs under one id: the first to end must not take away the second's
// registration, so the second can still be cancelled.
TEST_F(EchoProgramTest, SameIdTwiceKeepsTheLaterJobCancellable) {
  StartServing({"-loop", "3", "-sleep", "2s", "-log-level", "trace"});
  ASSERT_TRUE(Dispatch("dup").ok);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(Dispatch("dup").ok);
  ASSERT_TRUE(WaitForEnds(1, std::chrono::seconds(30)));  // the first job ended
  ASSERT_TRUE(Cancel("c1", "dup").ok);
  ASSERT_TRUE(WaitForEnds(3, std::chrono::seconds(30)));
  ASSERT_TRUE(WaitForStderr(" canceled echo message id: dup\n"))
      << Stderr();  // logged from its own thread
  const std::string err = Stderr();
  EXPECT_THAT(err, Not(HasSubstr("does not exist")));
  EXPECT_THAT(err, HasSubstr(" canceled echo message id: dup\n"));
  EXPECT_EQ(dispatcher_->Transmits().size(), 5u);  // 3 from the first, 2 from the second
}

TEST_F(EchoProgramTest, FailingTransmitEndsTheJob) {
  dispatcher_->SetResponder([](sd_bus_message* call, const DispatcherDouble::Transmit&) {
    sd_bus_reply_method_errorf(call, "org.example.Error.Busy", "too busy");
  });
  StartServing({"-loop", "3", "-sleep", "1s"});
  ASSERT_TRUE(Dispatch("m1").ok);
  ASSERT_TRUE(WaitForEnds(1));
  EXPECT_EQ(dispatcher_->Transmits().size(), 1u);
  EXPECT_TRUE(WaitForStderr(" cannot call rx: cannot call Transmit: too busy\n"));
  // No entry is left behind.
  ASSERT_TRUE(Cancel("c1", "m1").ok);
  EXPECT_TRUE(WaitForStderr("message with given id: m1 does not exist and cannot be canceled"));
}

TEST_F(EchoProgramTest, DispatcherEventOneEndsTheProcess) {
  StartServing({});
  const std::string worker = Events()[0].sender;
  ASSERT_FALSE(dispatcher_->SendEvent(worker, 2));
  ASSERT_FALSE(dispatcher_->SendEvent(worker, 1));
  EXPECT_EQ(Wait(), 1);
  EXPECT_EQ(CountEvents(client_->Received(), kStoppedCode), 0u);
  EXPECT_EQ(Stderr(), "");
}

TEST_F(EchoProgramTest, SignalsStopCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    client_->ClearReceived();
    StartServing({});
    ASSERT_EQ(kill(pid_, sig), 0);
    kill(pid_, sig);  // a second one right after changes nothing
    EXPECT_EQ(Wait(), 0) << sig;
    ASSERT_TRUE(
        client_->WaitFor([](const auto& r) { return CountEvents(r, kStoppedCode) >= 1; }, kLong));
    EXPECT_EQ(CountEvents(client_->Received(), kStoppedCode), 1u);
  }
}

TEST_F(EchoProgramTest, RemoteContentProperty) {
  for (bool remote : {false, true}) {
    client_->ClearReceived();
    StartServing(remote ? std::vector<std::string>{"-remote-content"} : std::vector<std::string>{});
    Reply r = CallWorker("org.freedesktop.DBus.Properties", "Get", [](sd_bus_message* m) {
      sd_bus_message_append(m, "ss", kWorkerIface, "RemoteContent");
    });
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body[0].items[0].b, remote);
    kill(pid_, SIGTERM);
    EXPECT_EQ(Wait(), 0);
  }
}

TEST_F(EchoProgramTest, SystemBusFromTheEnvironment) {
  StartServing({"-log-level", "debug"},
               {"DBUS_SESSION_BUS_ADDRESS=", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()});
  // The log has a writer thread of its own: the line may land after STARTED.
  EXPECT_TRUE(WaitForStderr(" connecting to system bus\n")) << Stderr();
  ASSERT_TRUE(Dispatch("m1").ok);
  EXPECT_TRUE(WaitForEnds(1));
}

}  // namespace
}  // namespace tarnwick::worker
