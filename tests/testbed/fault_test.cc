// The bed under faults: the daemon dies or hangs under connected peers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/testing/bus_daemon.h"
#include "tarnwick/testing/bus_peer.h"
#include "tarnwick/testing/dispatcher_double.h"
#include "tests/testbed/testbed_util.h"

namespace tarnwick::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using DD = DispatcherDouble;

constexpr char kName[] = "com.example.Server";
constexpr char kIface[] = "com.example.Server";

class FaultTest : public BusTest {};

TEST_F(FaultTest, KilledDaemonFailsPendingCallsAndPeersCloseCleanly) {
  // Declared first, so that if the test fails early it is dropped after the server is gone.
  std::vector<std::shared_ptr<sd_bus_message>> held;  // server thread only
  auto server = Connect();
  auto client = Connect();
  ASSERT_TRUE(server && client);
  ASSERT_EQ(server->RequestName(kName).value, 1u);
  server->SetCallHandler([&](sd_bus_message* call) { held.push_back(Hold(call)); });

  auto async = client->CallAsync(kName, "/", kIface, "Never");
  auto blocking = std::async(std::launch::async,
                             [&] { return client->Call(kName, "/", kIface, "Never", {}, kLong); });
  ASSERT_TRUE(server->WaitFor(
      [](const std::vector<Recorded>& all) {
        return std::count_if(all.begin(), all.end(),
                             [](const Recorded& r) { return r.IsCall(kIface, "Never"); }) == 2;
      },
      kLong));

  const auto killed = Clock::now();
  bus_->Kill();

  ASSERT_EQ(async.wait_for(kLong), std::future_status::ready);
  ASSERT_EQ(blocking.wait_for(kLong), std::future_status::ready);
  for (Reply reply : {async.get(), blocking.get()}) {
    EXPECT_FALSE(reply.ok);
    EXPECT_FALSE(reply.timed_out);
    EXPECT_FALSE(reply.error_name.empty());
  }
  EXPECT_LT(Clock::now() - killed, kLong);

  EXPECT_TRUE(client->WaitForSignals("org.freedesktop.DBus.Local", "Disconnected", 1, kLong));
  EXPECT_FALSE(client->connected());

  // Still usable, and failing fast rather than hanging.
  Reply after = client->Call(kName, "/", kIface, "Again");
  EXPECT_FALSE(after.ok);
  EXPECT_FALSE(after.timed_out);
  EXPECT_EQ(after.error_name, "System.Error.ENOTCONN");
  // The kit's own calls fail as sd-bus does, with the errno it gave.
  for (const Error& e : {client->RequestName("com.example.Other").err,
                         client->EmitSignal("", "/", kIface, "Gone")}) {
    EXPECT_EQ(e.Code(), ErrorCode::kBusFailure) << e.Text();
    EXPECT_EQ(e.Errno(), ENOTCONN) << e.Text();
  }
  bool ran = false;
  client->Run([&](sd_bus*) { ran = true; });
  EXPECT_TRUE(ran);

  server->Run([&](sd_bus*) { held.clear(); });
  const auto closing = Clock::now();
  server.reset();
  client.reset();
  EXPECT_LT(Clock::now() - closing, std::chrono::seconds(3));
}

TEST_F(FaultTest, DispatcherDoubleWithDelayedRepliesSurvivesTheDaemonDying) {
  auto [dispatcher, err] = DD::Start(bus_->address());
  ASSERT_FALSE(err) << err.Text();
  auto client = Connect();
  ASSERT_TRUE(client);
  dispatcher->SetReplyDelay(std::chrono::seconds(30));
  auto future = client->CallAsync(DD::kBusName, DD::kObjectPath, DD::kInterface,
                                  DD::kTransmitMember, [](sd_bus_message* m) {
                                    sd_bus_message_append(m, "sss", "a", "b", "c");
                                    EXPECT_FALSE(AppendStringMap(m, {}));
                                    EXPECT_FALSE(AppendBytes(m, {}));
                                  });
  ASSERT_TRUE(dispatcher->WaitForTransmits(1, kLong));
  bus_->Kill();
  ASSERT_EQ(future.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(future.get().ok);
  // The held call (inside the pending timer) is released when the double goes away.
  const auto closing = Clock::now();
  dispatcher.reset();
  EXPECT_LT(Clock::now() - closing, std::chrono::seconds(3));
}

TEST_F(FaultTest, PeerClosesPromptlyWhileTheDaemonHangs) {
  auto server = Connect();
  auto client = Connect();
  ASSERT_TRUE(server && client);
  ASSERT_EQ(server->RequestName(kName).value, 1u);

  struct Resume {  // The daemon must run again whatever happens, or it cannot be stopped nicely.
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{bus_->pid()};
  ASSERT_EQ(kill(bus_->pid(), SIGSTOP), 0);

  // More than the socket buffers hold, so part of it stays queued in the client.
  const Bytes data(16 * 1024 * 1024, 0x5a);
  Error sent = client->Send([&](sd_bus* bus) {
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(bus, &m, kName, "/", kIface, "Big");
    sd_bus_message_set_expect_reply(m, 0);
    EXPECT_FALSE(AppendBytes(m, data));
    return m;
  });
  ASSERT_FALSE(sent) << sent.Text();
  auto future = client->CallAsync(kName, "/", kIface, "Stuck");
  bool ran = false;
  client->Run([&](sd_bus*) { ran = true; });  // The loop does not wait for the daemon.
  EXPECT_TRUE(ran);

  const auto closing = Clock::now();
  client.reset();
  EXPECT_LT(Clock::now() - closing, std::chrono::seconds(3));
  ASSERT_EQ(future.wait_for(milliseconds(0)), std::future_status::ready);
  EXPECT_FALSE(future.get().ok);
}

}  // namespace
}  // namespace tarnwick::testing
