/*
 * Checks BusPeer over a real bus, with one peer as server and one as client, both connected anew
 * by the fixture for each of its tests. A test sends from one peer, then judges what came back and
 * the record of messages kept by either side. Handlers and timers run on the peer's own thread
 * while the test body runs on another, so tests wait on the record with WaitFor before looking,
 * and use Run to touch what belongs to the server's thread. Calls left unanswered are parked in
 * held_ and answered or dropped later. The last test needs no bus.
 */
#include "tarnwick/testing/bus_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/testbed/testbed_util.h"

namespace tarnwick::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The name and the interface share one text but fill different header fields: destination checks
// use kName, interface checks use kIface.
constexpr char kName[] = "com.example.Server";
constexpr char kPath[] = "/com/example/Server";
constexpr char kIface[] = "com.example.Server";

// A server peer that owns kName, and a client peer.
class BusPeerTest : public BusTest {
 protected:
  // A fatal failure in BusTest::SetUp only returns from that function, so it is tested for here
  // before connecting. The name request must answer 1 (now the primary owner), or calls to kName
  // would not reach server_.
  void SetUp() override {
    BusTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    server_ = Connect();
    client_ = Connect();
    ASSERT_TRUE(server_ && client_);
    ASSERT_EQ(server_->RequestName(kName).value, 1u);
  }

  // server_ is still null if SetUp stopped early.
  void TearDown() override {
    // Held calls are released on the server's thread, as sd-bus wants.
    if (server_) server_->Run([this](sd_bus*) { held_.clear(); });
  }

  // Captures v by copy, because the returned function runs after AppendU has returned.
  std::function<void(sd_bus_message*)> AppendU(uint32_t v) {
    return [v](sd_bus_message* m) { sd_bus_message_append(m, "u", v); };
  }

  // Members are destroyed in reverse order, so held_ goes before the peers. It is normally empty
  // by then, cleared in TearDown.
  std::unique_ptr<BusPeer> server_;
  std::unique_ptr<BusPeer> client_;
  std::vector<std::shared_ptr<sd_bus_message>> held_;  // server thread only
};

TEST_F(BusPeerTest, CallIsAnsweredAndSignalBeforeReplyKeepsItsOrder) {
  server_->SetCallHandler([](sd_bus_message* call) {
    const char* text = nullptr;
    // text points into the call message, so it is usable only while the call is alive, which
    // covers this handler. A failed ASSERT here leaves the handler only, not the test.
    ASSERT_GE(sd_bus_message_read(call, "s", &text), 0);  // The body is still readable.
    // A unicast signal to the caller first, then the reply.
    sd_bus_message* signal = nullptr;
    // Built on the connection the call came in on. Signal and reply then leave through the same
    // connection, which is what makes their order hold.
    sd_bus_message_new_signal(sd_bus_message_get_bus(call), &signal, kPath, kIface, "Before");
    // Addressing the caller's unique name makes the signal unicast, so it arrives although the
    // client has added no match rule.
    sd_bus_message_set_destination(signal, sd_bus_message_get_sender(call));
    sd_bus_message_append(signal, "s", text);
    sd_bus_send(nullptr, signal, nullptr);
    sd_bus_message_unref(signal);
    sd_bus_reply_method_return(call, "s", (std::string("echo:") + text).c_str());
  });

  Reply reply = client_->Call(kName, kPath, kIface, "Echo",
                              [](sd_bus_message* m) { sd_bus_message_append(m, "s", "hello"); });
  ASSERT_TRUE(reply.ok) << reply.ToString();
  EXPECT_FALSE(reply.timed_out);
  EXPECT_EQ(reply.signature, "s");
  ASSERT_EQ(reply.body.size(), 1u);
  EXPECT_EQ(reply.body[0].s, "echo:hello");
  EXPECT_EQ(reply.message.type, SD_BUS_MESSAGE_METHOD_RETURN);
  EXPECT_EQ(reply.message.destination, client_->UniqueName());
  EXPECT_EQ(reply.message.sender, server_->UniqueName());

  // The server saw the call with all its header fields.
  auto calls = server_->Received();
  // Searched for rather than taken by index, since the record can hold other traffic, such as the
  // bus's NameAcquired signal.
  auto call = std::find_if(calls.begin(), calls.end(),
                           [](const Recorded& r) { return r.IsCall(kIface, "Echo"); });
  ASSERT_NE(call, calls.end());
  EXPECT_EQ(call->sender, client_->UniqueName());
  EXPECT_EQ(call->destination, kName);
  EXPECT_EQ(call->path, kPath);
  EXPECT_EQ(call->signature, "s");
  EXPECT_TRUE(call->expect_reply);
  // A call answers nothing, and 0 is not a valid cookie in D-Bus, so 0 stands for "no reply
  // cookie". The reply below carries the call's own cookie, which is how the two are paired.
  EXPECT_EQ(call->reply_cookie, 0u);
  EXPECT_EQ(reply.message.reply_cookie, call->cookie);

  // On the client the signal was recorded before the reply.
  auto got = client_->Received();
  auto signal = std::find_if(got.begin(), got.end(),
                             [](const Recorded& r) { return r.IsSignal(kIface, "Before"); });
  ASSERT_NE(signal, got.end());
  EXPECT_EQ(signal->destination, client_->UniqueName());
  EXPECT_EQ(BodyToString(signal->body), "s \"hello\"");
  // Strict, because sequence numbers differ for each message. The times further down may be equal,
  // as two messages can fall on the same clock reading.
  EXPECT_LT(signal->seq, reply.message.seq);
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [&](const Recorded& r) { return r.reply_cookie == call->cookie; }),
            1);  // Recorded once, though both the call's callback and the filter see replies.
  EXPECT_LE(signal->at, reply.message.at);
  // Numbers run without gaps, so a missing one would mean a message was numbered but not recorded.
  for (size_t k = 1; k < got.size(); ++k) EXPECT_EQ(got[k].seq, got[k - 1].seq + 1);
  EXPECT_EQ(client_->CountSignals(kIface, "Before"), 1u);
}

// With no handler set the caller still gets an error reply at once. A false ok with a false
// timed_out is what tells that apart from a call nobody answered.
TEST_F(BusPeerTest, CallsWithoutHandlerGetUnknownMethod) {
  Reply reply = client_->Call(kName, kPath, kIface, "Anything");
  EXPECT_FALSE(reply.ok);
  EXPECT_FALSE(reply.timed_out);
  EXPECT_EQ(reply.error_name, "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_FALSE(reply.error_message.empty());
  EXPECT_EQ(reply.message.type, SD_BUS_MESSAGE_METHOD_ERROR);
  EXPECT_EQ(reply.message.error_name, reply.error_name);
}

TEST_F(BusPeerTest, ErrorsFromTheDaemonAreReported) {
  // Nobody owns this name, so the bus itself answers and no peer is involved.
  Reply reply = client_->Call("com.example.Nobody", kPath, kIface, "Anything");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error_name, "org.freedesktop.DBus.Error.ServiceUnknown");
}

TEST_F(BusPeerTest, CallWithoutInterfaceLeavesTheFieldOut) {
  server_->SetCallHandler([](sd_bus_message* call) { sd_bus_reply_method_return(call, ""); });
  Reply reply = client_->Call(kName, kPath, "", "Bare");
  ASSERT_TRUE(reply.ok) << reply.ToString();
  EXPECT_EQ(reply.signature, "");
  EXPECT_TRUE(reply.body.empty());
  auto got = server_->Received();
  auto call = std::find_if(got.begin(), got.end(), [](const Recorded& r) {
    // Matched by type and member only, as the interface is the field under test. The bus passes
    // the call on without one, and it is recorded as an empty string.
    return r.type == SD_BUS_MESSAGE_METHOD_CALL && r.member == "Bare";
  });
  ASSERT_NE(call, got.end());
  EXPECT_EQ(call->interface, "");
}

TEST_F(BusPeerTest, CallTimesOutAndTheLateReplyIsStillRecorded) {
  // Keeping a reference and returning without a reply leaves the caller waiting, and lets the call
  // be answered later.
  server_->SetCallHandler([this](sd_bus_message* call) { held_.push_back(Hold(call)); });
  auto start = Clock::now();
  Reply reply = client_->Call(kName, kPath, kIface, "Slow", {}, milliseconds(200));
  auto took = Clock::now() - start;
  EXPECT_TRUE(reply.timed_out);
  EXPECT_FALSE(reply.ok);
  // The lower bound shows the full timeout was waited out. The upper one is loose so that a slow
  // machine does not fail the test.
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, kLong);

  // held_ and the server's connection belong to its thread, so the late answer is sent from there.
  server_->Run([this](sd_bus*) {
    ASSERT_EQ(held_.size(), 1u);
    sd_bus_reply_method_return(held_[0].get(), "u", 9u);
    held_.clear();
  });
  // The Reply was already returned as timed out, so the late answer can be seen only in the
  // record. Its "u" signature singles it out.
  EXPECT_TRUE(client_->WaitFor(
      [](const std::vector<Recorded>& all) {
        return std::any_of(all.begin(), all.end(), [](const Recorded& r) {
          return r.type == SD_BUS_MESSAGE_METHOD_RETURN && r.signature == "u";
        });
      },
      kLong));
}

TEST_F(BusPeerTest, CallAsyncResolvesAsTimedOutAfterItsTimeout) {
  server_->SetCallHandler([this](sd_bus_message* call) { held_.push_back(Hold(call)); });
  auto start = Clock::now();
  auto future = client_->CallAsync(kName, kPath, kIface, "Slow", {}, milliseconds(200));
  // Waiting with a limit before get() turns a future that never resolves into a failure instead of
  // a hang.
  ASSERT_EQ(future.wait_for(kLong), std::future_status::ready);
  Reply reply = future.get();
  EXPECT_GE(Clock::now() - start, milliseconds(200));
  EXPECT_TRUE(reply.timed_out) << reply.ToString();
  EXPECT_FALSE(reply.ok);
}

TEST_F(BusPeerTest, HundredsOfConcurrentCallsGetTheirOwnReplies) {
  constexpr uint32_t kCalls = 300;
  // Every call is held, then all are answered in reverse order: each reply must still reach the
  // call it answers.
  server_->SetCallHandler([this](sd_bus_message* call) { held_.push_back(Hold(call)); });
  std::vector<std::future<Reply>> futures;
  for (uint32_t k = 0; k < kCalls; ++k) {
    futures.push_back(client_->CallAsync(kName, kPath, kIface, "Double", AppendU(k)));
  }
  // Waits on the record and not on held_.size(), since held_ may be read only on the server's
  // thread.
  ASSERT_TRUE(server_->WaitFor(
      [&](const std::vector<Recorded>& all) {
        return static_cast<uint32_t>(std::count_if(all.begin(), all.end(), [](const Recorded& r) {
                 return r.IsCall(kIface, "Double");
               })) == kCalls;
      },
      kLong));
  server_->Run([this](sd_bus*) {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      uint32_t v = 0;
      sd_bus_message_read(it->get(), "u", &v);
      // Doubling ties each answer to its call: call 299 is answered first with 598, call 0 last
      // with 0. A reply handed to the wrong future would show a wrong number.
      sd_bus_reply_method_return(it->get(), "u", v * 2);
    }
    held_.clear();
  });
  for (uint32_t k = 0; k < kCalls; ++k) {
    ASSERT_EQ(futures[k].wait_for(kLong), std::future_status::ready) << k;
    Reply reply = futures[k].get();
    ASSERT_TRUE(reply.ok) << k << ": " << reply.ToString();
    EXPECT_EQ(reply.body.at(0).u, 2u * k);
  }
}

TEST_F(BusPeerTest, BroadcastSignalsArriveOnlyWithAMatchRule) {
  // Each round passes its own number, so a marker left in the record by an earlier round cannot
  // end the wait too soon.
  const std::string client = client_->UniqueName();
  auto marker = [&](uint32_t n) {
    // Unicast, so it always arrives; it comes from the same sender after the broadcast, so the
    // broadcast (if delivered at all) is recorded before it.
    ASSERT_FALSE(server_->EmitSignal(client, kPath, kIface, "Marker", AppendU(n)));
    ASSERT_TRUE(client_->WaitFor(
        [&](const std::vector<Recorded>& all) {
          return std::any_of(all.begin(), all.end(), [&](const Recorded& r) {
            return r.IsSignal(kIface, "Marker") && r.body.at(0).u == n;
          });
        },
        kLong));
  };

  ASSERT_FALSE(server_->EmitSignal("", kPath, kIface, "News", AppendU(1)));
  marker(1);
  // Having seen the marker, a count of 0 means the broadcast was not delivered, not that it is
  // merely late.
  EXPECT_EQ(client_->CountSignals(kIface, "News"), 0u);

  const std::string rule = std::string("type='signal',interface='") + kIface + "',member='News'";
  ASSERT_FALSE(client_->AddMatch(rule));
  ASSERT_FALSE(server_->EmitSignal("", kPath, kIface, "News", AppendU(2)));
  marker(2);
  // The record is not cleared between rounds, so this is a running total: 0, then 1 with the rule,
  // and still 1 after the rule is removed.
  EXPECT_EQ(client_->CountSignals(kIface, "News"), 1u);
  auto got = client_->Received();
  for (const auto& r : got) {
    if (r.IsSignal(kIface, "News")) {
      EXPECT_EQ(r.destination, "");
      EXPECT_EQ(r.body.at(0).u, 2u);
    }
  }

  ASSERT_FALSE(client_->RemoveMatch(rule));
  ASSERT_FALSE(server_->EmitSignal("", kPath, kIface, "News", AppendU(3)));
  marker(3);
  EXPECT_EQ(client_->CountSignals(kIface, "News"), 1u);
  EXPECT_TRUE(client_->AddMatch("this is not a rule"));
}

TEST_F(BusPeerTest, NameOwnershipCodes) {
  EXPECT_EQ(server_->RequestName(kName).value, 4u);     // Already the owner.
  EXPECT_EQ(client_->RequestName(kName).value, 3u);     // Taken, do not queue.
  // Flags of 0 drop the default "do not queue", so the client now waits in line behind the server.
  // The refused request before it left nothing queued.
  EXPECT_EQ(client_->RequestName(kName, 0).value, 2u);  // Taken, queued.
  EXPECT_EQ(server_->ReleaseName(kName).value, 1u);     // Released: the queued client gets it.
  // NameAcquired is sent by the bus to the new owner alone, so no match rule is needed. The empty
  // check guards body[0].
  EXPECT_TRUE(client_->WaitFor(
      [&](const std::vector<Recorded>& all) {
        return std::any_of(all.begin(), all.end(), [](const Recorded& r) {
          return r.IsSignal("org.freedesktop.DBus", "NameAcquired") && !r.body.empty() &&
                 r.body[0].s == kName;
        });
      },
      kLong));
  EXPECT_EQ(server_->ReleaseName(kName).value, 3u);  // Not the owner.
  EXPECT_EQ(server_->ReleaseName("com.example.Never").value, 2u);
  const Error invalid = server_->RequestName("not a bus name").err;
  EXPECT_EQ(invalid.Code(), ErrorCode::kBusFailure);
  EXPECT_EQ(invalid.Errno(), EINVAL) << invalid.Text();
}

TEST_F(BusPeerTest, SendDeliversCallsThatExpectNoReply) {
  Error sent = client_->Send([](sd_bus* bus) {
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(bus, &m, kName, kPath, kIface, "Fire");
    // Sets the flag that tells the receiver not to answer. No handler is set here, so without it
    // the call would draw an UnknownMethod error, which the end of the round trip checks for.
    sd_bus_message_set_expect_reply(m, 0);
    sd_bus_message_append(m, "u", 5u);
    return m;
  });
  ASSERT_FALSE(sent) << sent.Text();
  ASSERT_TRUE(server_->WaitFor(
      [](const std::vector<Recorded>& all) {
        return std::any_of(all.begin(), all.end(),
                           [](const Recorded& r) { return r.IsCall(kIface, "Fire"); });
      },
      kLong));
  for (const auto& r : server_->Received()) {
    if (r.IsCall(kIface, "Fire")) {
      EXPECT_FALSE(r.expect_reply);
    }
  }
  // No UnknownMethod error comes back for it: check with a later round trip from the same server.
  ASSERT_FALSE(server_->EmitSignal(client_->UniqueName(), kPath, kIface, "Marker"));
  ASSERT_TRUE(client_->WaitForSignals(kIface, "Marker", 1, kLong));
  for (const auto& r : client_->Received()) EXPECT_NE(r.type, SD_BUS_MESSAGE_METHOD_ERROR);

  // A builder that yields no message is reported as EINVAL instead of being sent.
  const Error unbuilt = client_->Send([](sd_bus*) -> sd_bus_message* { return nullptr; });
  EXPECT_EQ(unbuilt.Code(), ErrorCode::kBusFailure);
  EXPECT_EQ(unbuilt.Errno(), EINVAL);
}

TEST_F(BusPeerTest, PeerThreadWorkRunsInlineAndTimersInOrder) {
  // Inside a handler (the peer thread): Run runs at once, a blocking Call refuses.
  server_->SetCallHandler([this](sd_bus_message* call) {
    bool ran = false;
    server_->Run([&](sd_bus*) { ran = true; });
    // A blocking Call waits for a reply that only this same thread could read, so it must fail at
    // once. Waiting would stall the peer for good or until the timeout.
    Reply nested = server_->Call(kName, kPath, kIface, "Nested");
    // "b" takes an int, which a bool becomes when passed as a variable argument.
    sd_bus_reply_method_return(call, "bs", ran, nested.error_name.c_str());
  });
  Reply reply = client_->Call(kName, kPath, kIface, "Inline");
  ASSERT_TRUE(reply.ok) << reply.ToString();
  EXPECT_TRUE(reply.body.at(0).b);
  EXPECT_EQ(reply.body.at(1).s, "System.Error.EDEADLK");

  // Guards order and late_at, written on the server's thread and read on the test's.
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  auto start = Clock::now();
  Clock::time_point late_at;
  // The longer timer is registered first, so running them in order of registration would give 2,
  // 1. Only order of due time gives 1, 2.
  server_->RunAfter(milliseconds(150), [&](sd_bus*) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(2);
    late_at = Clock::now();
    done.set_value();
  });
  server_->RunAfter(milliseconds(20), [&](sd_bus*) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(1);
  });
  // The loop stays responsive while timers wait.
  bool ran = false;
  // ran is a local captured by reference, which works because Run returns only after the function
  // has run.
  server_->Run([&](sd_bus*) { ran = true; });
  EXPECT_TRUE(ran);
  ASSERT_EQ(done.get_future().wait_for(kLong), std::future_status::ready);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_GE(late_at - start, milliseconds(150));
}

TEST_F(BusPeerTest, DestroyingAPeerResolvesItsPendingCalls) {
  server_->SetCallHandler([this](sd_bus_message* call) { held_.push_back(Hold(call)); });
  auto future = client_->CallAsync(kName, kPath, kIface, "Never");
  // Makes sure the call has reached the server, so it is truly pending when the client is
  // destroyed.
  ASSERT_TRUE(server_->WaitFor(
      [](const std::vector<Recorded>& all) {
        return std::any_of(all.begin(), all.end(),
                           [](const Recorded& r) { return r.IsCall(kIface, "Never"); });
      },
      kLong));
  client_.reset();
  // A zero wait: the future has to be resolved by the time the destructor returns, with no grace
  // period.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  Reply reply = future.get();
  EXPECT_FALSE(reply.ok);
  EXPECT_FALSE(reply.timed_out);
  EXPECT_FALSE(reply.error_name.empty());
}

TEST_F(BusPeerTest, ClearReceivedForgetsButKeepsCounting) {
  ASSERT_FALSE(server_->EmitSignal(client_->UniqueName(), kPath, kIface, "One"));
  ASSERT_TRUE(client_->WaitForSignals(kIface, "One", 1, kLong));
  // Taken before clearing, to show that numbering goes on from here and does not restart.
  const uint64_t last = client_->Received().back().seq;
  client_->ClearReceived();
  EXPECT_TRUE(client_->Received().empty());
  EXPECT_EQ(client_->CountSignals(kIface, "One"), 0u);
  ASSERT_FALSE(server_->EmitSignal(client_->UniqueName(), kPath, kIface, "Two"));
  ASSERT_TRUE(client_->WaitForSignals(kIface, "Two", 1, kLong));
  EXPECT_GT(client_->Received().front().seq, last);
  // Nothing sends "Three", so this runs out its limit and shows that the wait reports failure; the
  // short limit keeps the test quick.
  EXPECT_FALSE(client_->WaitForSignals(kIface, "Three", 1, kShort));
}

TEST(BusPeerConnectTest, FailsWithAnErrorWhenNoBusListens) {
  TempDir dir;
  // The directory exists but holds no socket, so connecting gives ENOENT.
  auto [peer, err] = BusPeer::Connect("unix:path=" + dir.path() + "/nothing");
  EXPECT_FALSE(peer);
  EXPECT_EQ(err.Code(), ErrorCode::kBusFailure) << err.Text();
  EXPECT_EQ(err.Errno(), ENOENT) << err.Text();
}

}  // namespace
}  // namespace tarnwick::testing
