// The echo-worker program under a host and peers that do what they may but
// seldom do: a log output that nobody reads, standard descriptors closed at
// start, messages in big-endian byte order, strings that sd-bus refuses.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/bus/echo_program_fixture.h"
#include "tests/bus/raw_peer.h"

namespace tarnwick::worker {
namespace {

using testing::ByteOrder;
using testing::DispatcherDouble;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RawPeer;
using testing::WireWriter;

class HostileHostTest : public EchoProgramTest {
 protected:
  void TearDown() override {
    EchoProgramTest::TearDown();  // ends the program first
    if (log_pipe_ >= 0) close(log_pipe_);
  }

  // Starts echo-worker with `args` on the session bus; `actions` sets up its
  // descriptors.
  void StartWith(std::vector<std::string> args, const FileActions& actions) {
    KillProgram();
    stderr_path_ = bus_->dir() + "/worker.stderr";
    unlink(stderr_path_.c_str());
    std::vector<std::string> argv = {ECHO_WORKER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = SpawnProcess(std::move(argv), {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "TZ=UTC"},
                        "", actions);
    ASSERT_GT(pid_, 0) << "cannot start " << ECHO_WORKER_PATH;
  }

  void WaitStarted() {
    ASSERT_TRUE(WaitForEventCount(*client_, kStartedCode, 1, kLong)) << Stderr();
  }

  // SIGTERM ends the worker with STOPPED and status 0.
  void ExpectCleanStop() {
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    EXPECT_EQ(Wait(), 0) << Stderr();
    EXPECT_TRUE(WaitForEventCount(*client_, kStoppedCode, 1, kLong));
  }

  bool Ping() { return CallWorker("org.freedesktop.DBus.Peer", "Ping").ok; }

  int log_pipe_ = -1;  // the read end of a log output that nobody reads
};

// A log collector that stopped reading: standard error is a pipe whose read
// end stays open and is never read. Logging at trace level (several lines
// per message, the payload printed in full) fills it within the first
// messages; the worker still answers every call, finishes every job and
// stops cleanly.
TEST_F(HostileHostTest, LogOutputThatNobodyReadsStallsNothing) {
  constexpr int kCalls = 3000;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  log_pipe_ = fds[0];
  StartWith({"-log-level", "trace"}, [&](posix_spawn_file_actions_t* fa) {
    posix_spawn_file_actions_adddup2(fa, fds[1], 2);
  });
  close(fds[1]);
  WaitStarted();

  const Bytes data(1024, 'x');
  std::vector<std::future<testing::Reply>> replies;
  replies.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    std::string id = "p";
    id += std::to_string(i);
    replies.push_back(client_->CallAsync(
        kWorkerName, kWorkerPath, kWorkerIface, "Dispatch",
        [id, &data](sd_bus_message* m) {
          sd_bus_message_append(m, "sss", "echo", id.c_str(), "");
          EXPECT_FALSE(testing::AppendStringMap(m, {{"k", "v"}}));
          EXPECT_FALSE(testing::AppendBytes(m, data));
        },
        std::chrono::seconds(120)));
  }
  for (auto& f : replies) {
    const testing::Reply r = f.get();
    ASSERT_TRUE(r.ok) << r.ToString();
  }
  ASSERT_TRUE(WaitForEnds(kCalls, std::chrono::seconds(180)))
      << CountEvents(client_->Received(), kEndCode) << " of " << kCalls << " END";
  EXPECT_TRUE(dispatcher_->WaitForTransmits(kCalls, std::chrono::seconds(60)));
  EXPECT_TRUE(Ping());
  ExpectCleanStop();
}

// Started with standard descriptors closed, the worker opens /dev/null onto
// them before anything else: no descriptor it opens later (a pipe, an
// eventfd, the bus socket) takes one of their numbers and receives log
// lines. A Cancel of an unknown id (which logs an error line) changes
// nothing; the worker goes on serving and stops cleanly.
TEST_F(HostileHostTest, ClosedStandardDescriptors) {
  const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    std::string name = "closed";
    for (int fd : closed) name.append(" ").append(std::to_string(fd));
    SCOPED_TRACE(name);
    client_->ClearReceived();
    dispatcher_->ClearTransmits();
    const bool stderr_open = std::find(closed.begin(), closed.end(), 2) == closed.end();
    StartWith({"-log-level", "info"}, [&](posix_spawn_file_actions_t* fa) {
      for (int fd : closed) posix_spawn_file_actions_addclose(fa, fd);
      if (stderr_open) {
        posix_spawn_file_actions_addopen(fa, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
      }
    });
    WaitStarted();

    ASSERT_TRUE(Cancel("c1", "unknown").ok);
    ASSERT_TRUE(WaitForEnds(1));
    if (stderr_open) {
      EXPECT_TRUE(WaitForStderr("message with given id: unknown does not exist"));
    }
    const testing::Reply r = Dispatch("m1");
    ASSERT_TRUE(r.ok) << r.ToString() << "\n" << Stderr();
    ASSERT_TRUE(WaitForEnds(2)) << Stderr();
    EXPECT_EQ(dispatcher_->Transmits().size(), 1u);
    EXPECT_TRUE(Ping());
    ExpectCleanStop();
  }
}

// Each sender picks its byte order and the bus forwards messages unchanged;
// sd-bus clients always send little-endian here, so a hand-marshalled client
// sends the Dispatch. The little-endian row checks that client itself.
TEST_F(HostileHostTest, DispatchInEitherByteOrderIsServed) {
  StartServing({"-log-level", "trace"});
  std::string error;
  auto raw = RawPeer::Connect(bus_->address(), &error);
  ASSERT_TRUE(raw) << error;
  ASSERT_TRUE(raw->AddMatch("type='signal',interface='com.orvane.Tarnwick1.Worker1'"));
  const StringMap metadata = {{"k", "v"}, {"caf\xc3\xa9", "\xf0\x9f\x98\x80"}};
  const Bytes data = {0, 1, 2, 0x7f, 0x80, 0xfe, 0xff};

  for (ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
    const std::string id = order == ByteOrder::kBig ? "big-1" : "little-1";
    SCOPED_TRACE(id);
    WireWriter body(order);
    body.String("echo");
    body.String(id);
    body.String("r0");
    body.Map(metadata);
    body.ByteArray(data);
    const uint32_t serial = raw->Call(order, kWorkerName, kWorkerPath, kWorkerIface, "Dispatch",
                                      "sssa{ss}ay", body.data());
    ASSERT_NE(serial, 0u);
    const auto reply = raw->WaitReply(serial, kLong);
    ASSERT_TRUE(reply) << "no reply";
    ASSERT_EQ(reply->type, RawPeer::kMethodReturn)
        << reply->error_name << ": " << reply->Body().String();

    // BEGIN reached the caller before the reply.
    const int begin = raw->WaitFor(
        [&](const RawPeer::Message& m) {
          if (m.type != RawPeer::kSignal || m.member != "Event") return false;
          auto r = m.Body();
          return r.U32() == kBeginCode && r.String() == id;
        },
        kLong);
    ASSERT_GE(begin, 0);
    int reply_at = -1;
    for (size_t i = 0; i < raw->Received().size(); ++i) {
      if (raw->Received()[i].reply_serial == serial) reply_at = static_cast<int>(i);
    }
    EXPECT_LT(begin, reply_at);

    ASSERT_TRUE(client_->WaitFor(
        [&](const auto& rec) {
          for (const Event& e : EventsIn(rec)) {
            if (e.code == kEndCode && e.id == id) return true;
          }
          return false;
        },
        kLong));
    bool echoed = false;
    for (const auto& t : dispatcher_->Transmits()) {
      if (t.response_to != id) continue;
      echoed = true;
      EXPECT_EQ(t.metadata, metadata);
      EXPECT_EQ(t.data, data);
    }
    EXPECT_TRUE(echoed) << "no Transmit for " << id;
  }
  EXPECT_THAT(Stderr(), Not(HasSubstr("not supported")));
  EXPECT_EQ(dispatcher_->Transmits().size(), 2u);
}

// The dispatcher's reply to Transmit in either byte order completes the job,
// its code, metadata and data read as sent. The hand-marshalled client
// stands in for the dispatcher.
TEST_F(HostileHostTest, TransmitReplyInEitherByteOrderCompletesTheJob) {
  dispatcher_.reset();
  std::string error;
  auto raw = RawPeer::Connect(bus_->address(), &error);
  ASSERT_TRUE(raw) << error;
  ASSERT_EQ(raw->RequestName(ByteOrder::kBig, DispatcherDouble::kBusName), 1u);
  StartServing({"-log-level", "info"});

  struct Case {
    ByteOrder order;
    int32_t code;
    StringMap metadata;
    Bytes data;
  };
  const Case cases[] = {
      {ByteOrder::kLittle, 201, {{"order", "little"}}, {1, 2, 3}},
      {ByteOrder::kBig, -70000, {{"order", "big"}, {"z", ""}}, {0xff, 0, 0x80, 7, 9}},
  };
  size_t ends = 0;
  for (const Case& c : cases) {
    const std::string id = c.order == ByteOrder::kBig ? "big-1" : "little-1";
    SCOPED_TRACE(id);
    ASSERT_TRUE(Dispatch(id).ok);
    const auto call = raw->TakeCall("Transmit", kLong);
    ASSERT_TRUE(call) << "no Transmit; log:\n" << Stderr();
    auto args = call->Body();
    EXPECT_EQ(args.String(), "echo");
    args.String();  // a fresh id
    EXPECT_EQ(args.String(), id);

    WireWriter body(c.order);
    body.I32(c.code);
    body.Map(c.metadata);
    body.ByteArray(c.data);
    ASSERT_TRUE(raw->Reply(c.order, *call, "ia{ss}ay", body.data()));
    ASSERT_TRUE(WaitForEnds(++ends));

    std::string map_text, data_text;
    for (const auto& [k, v] : c.metadata) {
      map_text += (map_text.empty() ? "\"" : ", \"") + k + "\":\"" + v + "\"";
    }
    for (uint8_t b : c.data) data_text += (data_text.empty() ? "" : " ") + std::to_string(b);
    EXPECT_TRUE(WaitForStderr(" responseCode = " + std::to_string(c.code) + "\n"));
    EXPECT_TRUE(WaitForStderr(" responseMetadata = StringMap{" + map_text + "}\n"));
    EXPECT_TRUE(WaitForStderr(" responseData = [" + data_text + "]\n"));
  }
  EXPECT_THAT(Stderr(), Not(HasSubstr("not supported")));
  EXPECT_THAT(Stderr(), Not(HasSubstr("cannot call rx")));
}

// Unicode noncharacters (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF) are valid UTF-8
// and the bus forwards them, but sd-bus refuses to read a string holding
// one, and offers no way to read a string past that check. Such a call is
// refused with InvalidArgs, like any argument the worker cannot read, and
// nothing else changes: no BEGIN for it, and the worker goes on serving.
TEST_F(HostileHostTest, StringsWithNoncharactersAreRefusedCleanly) {
  StartServing({});
  const std::string worker = Events()[0].sender;
  std::string error;
  auto raw = RawPeer::Connect(bus_->address(), &error);
  ASSERT_TRUE(raw) << error;
  const std::string fdd0 = "\xef\xb7\x90", fffe = "\xef\xbf\xbe", last = "\xf4\x8f\xbf\xbf";
  struct Case {
    const char* member;
    std::vector<std::string> strings;  // "sss"
    StringMap metadata;                // for Dispatch
  };
  const Case cases[] = {
      {"Dispatch", {"echo", "id" + fdd0, ""}, {}},
      {"Dispatch", {"echo", "m1", ""}, {{"k", "v" + fffe}}},
      {"Cancel", {"echo", "c1", "x" + last}, {}},
  };
  for (const Case& c : cases) {
    WireWriter body(ByteOrder::kLittle);
    for (const std::string& s : c.strings) body.String(s);
    std::string signature = "sss";
    if (std::string(c.member) == "Dispatch") {
      body.Map(c.metadata);
      body.ByteArray({1});
      signature += "a{ss}ay";
    }
    const uint32_t serial = raw->Call(ByteOrder::kLittle, kWorkerName, kWorkerPath, kWorkerIface,
                                      c.member, signature, body.data());
    const auto reply = raw->WaitReply(serial, kLong);
    ASSERT_TRUE(reply) << "no reply to " << c.member;
    EXPECT_EQ(reply->type, RawPeer::kError);
    EXPECT_EQ(reply->error_name, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(reply->sender, worker) << "the bus itself refused the call";
  }
  EXPECT_EQ(CountEvents(client_->Received(), kBeginCode), 0u);
  ASSERT_TRUE(Dispatch("after").ok);
  EXPECT_TRUE(WaitForEnds(1));
}

}  // namespace
}  // namespace tarnwick::worker
