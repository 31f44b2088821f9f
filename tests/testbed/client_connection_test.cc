// The client-side connection (client/connection.h) on a private bus: messages and replies in wire
// order, the life of a call's handler, what ends a Pump, the loss of the bus, and the value
// helpers on messages that crossed the bus.
#include "client/connection.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/message.h"
#include "tests/testbed/testbed_util.h"

namespace tarnwick::testing {
namespace {

using client::Connection;
using client::MessagePtr;
using Clock = Connection::Clock;

constexpr char kName[] = "com.example.Server";
constexpr char kPath[] = "/com/example/Server";
constexpr char kIface[] = "com.example.Server";

// A server peer (the kit's BusPeer, on a thread of its own) that owns kName, and the connection
// under test, driven by the test thread.
class ClientConnectionTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    server_ = Connect();
    ASSERT_TRUE(server_);
    const auto [requested, refused] = server_->RequestName(kName);
    ASSERT_FALSE(refused) << refused.Text();
    ASSERT_EQ(requested, 1u);
    Connection::SetupError error;
    conn_ = Connection::ToBus(bus_->address(), &error);
    ASSERT_TRUE(conn_) << error.call << ": " << error.error;
    ASSERT_TRUE(conn_->AwaitHello(Clock::now() + kLong, &error)) << error.call;
  }

  void TearDown() override {
    // Held calls are released on the server's thread, as sd-bus wants.
    if (server_) server_->Run([this](sd_bus*) { held_.clear(); });
  }

  // Calls kName's `member` with a string argument; the reply goes to on_reply.
  int CallServer(const std::string& member, const std::string& arg,
                 Connection::ReplyHandler on_reply, client::SlotPtr* slot = nullptr) {
    MessagePtr m;
    int r = conn_->NewMethodCall(&m, kName, kPath, kIface, member);
    if (r >= 0) r = sd_bus_message_append(m.get(), "s", arg.c_str());
    if (r >= 0) r = conn_->CallAsync(m.get(), 0, std::move(on_reply), slot);
    return r;
  }

  bool PumpUntil(const std::function<bool()>& done) {
    return conn_->Pump(done, Clock::now() + kLong);
  }

  std::unique_ptr<BusPeer> server_;
  std::unique_ptr<Connection> conn_;
  std::vector<std::shared_ptr<sd_bus_message>> held_;  // server thread only
};

TEST_F(ClientConnectionTest, WhatTheServerSentBeforeAReplyIsHandledBeforeIt) {
  // For every call the server sends a signal to the caller, then the reply: the connection must
  // hand them over in that order, also with many calls in flight.
  server_->SetCallHandler([](sd_bus_message* call) {
    const char* arg = nullptr;
    sd_bus_message_read(call, "s", &arg);
    sd_bus_message* signal = nullptr;
    sd_bus_message_new_signal(sd_bus_message_get_bus(call), &signal, kPath, kIface, "Before");
    sd_bus_message_set_destination(signal, sd_bus_message_get_sender(call));
    sd_bus_message_append(signal, "s", arg);
    sd_bus_send(nullptr, signal, nullptr);
    sd_bus_message_unref(signal);
    sd_bus_reply_method_return(call, "s", arg);
  });
  std::vector<std::string> seen;
  conn_->SetHandler([&](sd_bus_message* m) {
    if (sd_bus_message_is_signal(m, kIface, "Before") > 0) {
      const char* arg = nullptr;
      sd_bus_message_read(m, "s", &arg);
      seen.push_back("signal " + std::string(arg));
    }
    return false;
  });
  constexpr int kCalls = 50;
  int replies = 0;
  for (int i = 0; i < kCalls; ++i) {
    const std::string arg = std::to_string(i);
    ASSERT_GE(CallServer("Echo", arg,
                         [&, arg](sd_bus_message* reply) {
                           EXPECT_FALSE(sd_bus_message_is_method_error(reply, nullptr));
                           seen.push_back("reply " + arg);
                           ++replies;
                         }),
              0);
  }
  ASSERT_TRUE(PumpUntil([&] { return replies == kCalls; }));
  for (int i = 0; i < kCalls; ++i) {
    const std::string arg = std::to_string(i);
    auto signal = std::find(seen.begin(), seen.end(), "signal " + arg);
    auto reply = std::find(seen.begin(), seen.end(), "reply " + arg);
    ASSERT_NE(signal, seen.end()) << arg;
    EXPECT_LT(signal, reply) << "the reply to " << arg << " came before the server's signal";
  }
}

TEST_F(ClientConnectionTest, ACallsHandlerIsDroppedOnceItRanOrTheCallWasDropped) {
  server_->SetCallHandler([this](sd_bus_message* call) {
    const char* arg = nullptr;
    sd_bus_message_read(call, "s", &arg);
    if (std::string(arg) == "hold") {
      held_.push_back(Hold(call));
    } else {
      sd_bus_reply_method_return(call, "");
    }
  });
  int unclaimed = 0;  // method returns that no call of ours waits for
  conn_->SetHandler([&](sd_bus_message* m) {
    uint8_t type = 0;
    sd_bus_message_get_type(m, &type);
    if (type == SD_BUS_MESSAGE_METHOD_RETURN) ++unclaimed;
    return false;
  });

  // Answered: the handler runs once, and what it holds is let go.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> answered_token = token;
  int runs = 0;
  ASSERT_GE(CallServer("Echo", "now", [token, &runs](sd_bus_message*) { ++runs; }), 0);
  token.reset();
  ASSERT_TRUE(PumpUntil([&] { return runs > 0; }));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(answered_token.expired()) << "the handler of an answered call was kept";

  // Answered with an error by the bus (nobody owns the name): the same.
  token = std::make_shared<int>(0);
  std::weak_ptr<int> refused_token = token;
  bool refused = false;
  MessagePtr m;
  ASSERT_GE(conn_->NewMethodCall(&m, "com.example.Nobody", kPath, kIface, "Echo"), 0);
  ASSERT_GE(conn_->CallAsync(m.get(), 0,
                             [token, &refused](sd_bus_message* reply) {
                               refused = sd_bus_message_is_method_error(reply, nullptr) > 0;
                             }),
            0);
  token.reset();
  ASSERT_TRUE(PumpUntil([&] { return refused; }));
  EXPECT_TRUE(refused_token.expired()) << "the handler of a refused call was kept";

  // Dropped through its slot before the reply: the handler is let go unrun, and the late reply
  // is just a message nobody waits for.
  token = std::make_shared<int>(0);
  std::weak_ptr<int> dropped_token = token;
  bool ran = false;
  client::SlotPtr slot;
  ASSERT_GE(CallServer(
                "Echo", "hold", [token, &ran](sd_bus_message*) { ran = true; }, &slot),
            0);
  token.reset();
  ASSERT_TRUE(server_->WaitFor(
      [](const std::vector<Recorded>& all) {
        return std::any_of(all.begin(), all.end(), [](const Recorded& r) {
          return r.IsCall(kIface, "Echo") && !r.body.empty() && r.body[0].s == "hold";
        });
      },
      kLong));
  slot.reset();
  EXPECT_TRUE(dropped_token.expired()) << "a dropped call's handler was kept";
  server_->Run([this](sd_bus*) {
    for (auto& call : held_) sd_bus_reply_method_return(call.get(), "");
  });
  ASSERT_TRUE(PumpUntil([&] { return unclaimed > 0; }));
  EXPECT_FALSE(ran);
}

TEST_F(ClientConnectionTest, PumpEndsWhenDoneAtItsDeadlineOrWhenInputArrives) {
  // Timers run in the order of their times, whatever order they were set in, while nothing
  // else happens on the bus.
  std::vector<int> order;
  const auto now = Clock::now();
  conn_->At(now + std::chrono::milliseconds(60), [&] { order.push_back(3); });
  conn_->At(now + std::chrono::milliseconds(10), [&] { order.push_back(1); });
  conn_->At(now + std::chrono::milliseconds(30), [&] { order.push_back(2); });
  EXPECT_TRUE(PumpUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(conn_->RunDueTimers(), Clock::time_point::max());

  // The deadline: false, and still connected.
  EXPECT_FALSE(conn_->Pump([] { return false; }, Clock::now() + std::chrono::milliseconds(50)));
  EXPECT_TRUE(conn_->connected());

  // Input on the caller's descriptor ends it too, long before its deadline.
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  uint64_t one = 1;
  ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  const auto start = Clock::now();
  EXPECT_FALSE(conn_->Pump([] { return false; }, start + std::chrono::hours(1), fd));
  EXPECT_LT(Clock::now() - start, std::chrono::minutes(1));
  EXPECT_TRUE(conn_->connected());
  close(fd);
}

TEST_F(ClientConnectionTest, ALostBusEndsThePumpAndAnswersTheCallsInProgress) {
  server_->SetCallHandler([this](sd_bus_message* call) { held_.push_back(Hold(call)); });
  bool disconnected_seen = false;
  conn_->SetHandler([&](sd_bus_message* m) {
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
      disconnected_seen = true;
      EXPECT_FALSE(conn_->connected()) << "the handler saw the end before connected() did";
    }
    return false;
  });
  std::string reply_error;
  ASSERT_GE(CallServer("Echo", "never",
                       [&](sd_bus_message* reply) {
                         const sd_bus_error* e = sd_bus_message_get_error(reply);
                         reply_error = e != nullptr ? client::Str(e->name) : "none";
                       }),
            0);
  ASSERT_TRUE(server_->WaitFor(
      [](const std::vector<Recorded>& all) {
        return std::any_of(all.begin(), all.end(),
                           [](const Recorded& r) { return r.IsCall(kIface, "Echo"); });
      },
      kLong));
  server_->Run([this](sd_bus*) { held_.clear(); });
  bus_.reset();  // the daemon goes away

  EXPECT_FALSE(conn_->Pump([] { return false; }, Clock::now() + kLong));
  EXPECT_FALSE(conn_->connected());
  EXPECT_TRUE(disconnected_seen);
  EXPECT_EQ(reply_error, SD_BUS_ERROR_NO_REPLY);
  // Later pumps end at once; timers still run.
  bool ran = false;
  conn_->At(Clock::now(), [&] { ran = true; });
  EXPECT_FALSE(conn_->Pump([] { return false; }, Clock::now() + kLong));
  EXPECT_TRUE(ran);
}

TEST_F(ClientConnectionTest, NoBusAtTheAddressFailsTheSetUp) {
  Connection::SetupError error;
  EXPECT_FALSE(Connection::ToBus("unix:path=/nonexistent/tarnwick-bus", &error));
  EXPECT_STREQ(error.call, "sd_bus_start");
  EXPECT_EQ(error.error, -ENOENT);
}

// The value helpers, on a signal the connection sends itself through the bus.
class ClientValuesTest : public ClientConnectionTest {
 protected:
  // Sends a signal built by `append` to the connection itself and hands it to `read` once it
  // came back.
  void RoundTrip(const std::function<void(sd_bus_message*)>& append,
                 const std::function<void(sd_bus_message*)>& read) {
    bool back = false;
    conn_->SetHandler([&](sd_bus_message* m) {
      if (sd_bus_message_is_signal(m, kIface, "Values") > 0) {
        read(m);
        back = true;
      }
      return false;
    });
    MessagePtr m;
    ASSERT_GE(conn_->NewSignal(&m, conn_->UniqueName(), kPath, kIface, "Values"), 0);
    append(m.get());
    ASSERT_GE(conn_->Send(m.get()), 0);
    ASSERT_TRUE(PumpUntil([&] { return back; }));
  }
};

TEST_F(ClientValuesTest, MapsAndBytesRoundTrip) {
  const StringMap map = {{"", "empty key"}, {"k", ""}, {"ümlaut", "ß ✓"}};
  const Bytes bytes = {0x00, 0xff, 0x0a, 0x00};
  RoundTrip(
      [&](sd_bus_message* m) {
        ASSERT_GE(client::AppendStringMap(m, map), 0);
        ASSERT_GE(client::AppendStringMap(m, {}), 0);
        ASSERT_GE(client::AppendBytes(m, bytes), 0);
        ASSERT_GE(client::AppendBytes(m, {}), 0);
        ASSERT_GE(sd_bus_message_append(m, "s", "end"), 0);
      },
      [&](sd_bus_message* m) {
        EXPECT_STREQ(sd_bus_message_get_signature(m, 1), "a{ss}a{ss}ayays");
        StringMap got, empty = {{"stale", "x"}};
        Bytes got_bytes, empty_bytes = {1};
        EXPECT_EQ(client::ReadStringMap(m, &got), 0);
        EXPECT_EQ(got, map);
        EXPECT_EQ(client::ReadStringMap(m, &empty), 0);
        EXPECT_EQ(empty, (StringMap{{"stale", "x"}})) << "reading adds to the map";
        EXPECT_EQ(client::ReadBytes(m, &got_bytes), 0);
        EXPECT_EQ(got_bytes, bytes);
        EXPECT_EQ(client::ReadBytes(m, &empty_bytes), 0);
        EXPECT_TRUE(empty_bytes.empty()) << "reading replaces the bytes";
        const char* end = nullptr;
        EXPECT_GT(sd_bus_message_read(m, "s", &end), 0);
        EXPECT_STREQ(end, "end");
      });
}

TEST_F(ClientValuesTest, AReaderRefusesAnotherType) {
  RoundTrip([](sd_bus_message* m) { ASSERT_GE(sd_bus_message_append(m, "su", "x", 4u), 0); },
            [](sd_bus_message* m) {
              StringMap map;
              Bytes bytes;
              std::string text;
              EXPECT_LT(client::ReadStringMap(m, &map), 0);
              EXPECT_LT(client::ReadBytes(m, &bytes), 0);
              EXPECT_LT(client::ReadVariant(m, {}, &text), 0);
            });
}

// Each kind of variant, and what the reader makes of it in a style that marks each form.
struct VariantCase {
  const char* name;
  std::function<int(sd_bus_message*)> append;
  std::string text;
};

class ClientVariantTest : public ClientValuesTest,
                          public ::testing::WithParamInterface<VariantCase> {};

TEST_P(ClientVariantTest, ReadsAsText) {
  static constexpr client::VariantStyle kMarked{
      [](std::string_view s) { return "S:" + std::string(s); },
      [](const StringMap& map) {
        std::string out = "M:";
        for (const auto& [k, v] : map) out += k + "=" + v + ";";
        return out;
      },
      [](const std::string& sig) { return "O:" + sig; }};
  RoundTrip(
      [](sd_bus_message* m) {
        ASSERT_GE(GetParam().append(m), 0);
        ASSERT_GE(sd_bus_message_append(m, "s", "after"), 0);
      },
      [](sd_bus_message* m) {
        std::string text;
        EXPECT_EQ(client::ReadVariant(m, kMarked, &text), 0);
        EXPECT_EQ(text, GetParam().text);
        // The read position is past the whole variant.
        const char* after = nullptr;
        EXPECT_GT(sd_bus_message_read(m, "s", &after), 0);
        EXPECT_STREQ(after, "after");
      });
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ClientVariantTest,
    ::testing::Values(
        VariantCase{"String",
                    [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "s", "x y"); },
                    "S:x y"},
        VariantCase{"Path",
                    [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "o", "/a/b"); },
                    "S:/a/b"},
        VariantCase{"Signature",
                    [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "g", "a{sv}"); },
                    "S:a{sv}"},
        VariantCase{"True", [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "b", 1); },
                    "true"},
        VariantCase{"False",
                    [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "b", 0); },
                    "false"},
        VariantCase{
            "Unsigned",
            [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "u", 4294967295u); },
            "4294967295"},
        VariantCase{"Negative",
                    [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "i", -5); }, "-5"},
        VariantCase{"Map",
                    [](sd_bus_message* m) {
                      return sd_bus_message_append(m, "v", "a{ss}", 2, "b", "2", "a", "1");
                    },
                    "M:a=1;b=2;"},
        VariantCase{"Other",
                    [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "x", 7); }, "O:x"},
        VariantCase{
            "OtherContainer",
            [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "as", 2, "a", "b"); },
            "O:as"}),
    [](const ::testing::TestParamInfo<VariantCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::testing
