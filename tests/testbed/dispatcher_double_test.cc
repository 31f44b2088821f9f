#include "tarnwick/testing/dispatcher_double.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/testbed/testbed_util.h"

namespace tarnwick::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using DD = DispatcherDouble;

class DispatcherDoubleTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    auto [dispatcher, err] = DD::Start(bus_->address());
    ASSERT_FALSE(err) << err.Text();
    dispatcher_ = std::move(dispatcher);
    client_ = Connect();
    ASSERT_TRUE(client_);
  }

  void TearDown() override {
    // Held calls are released on the double's thread, the one that stored them. dispatcher_ is
    // null if SetUp stopped before it was made.
    if (dispatcher_) dispatcher_->peer().Run([this](sd_bus*) { held_.clear(); });
  }

  static std::function<void(sd_bus_message*)> TransmitBody(const std::string& id,
                                                           const StringMap& metadata = {},
                                                           const Bytes& data = {}) {
    return [=](sd_bus_message* m) {
      sd_bus_message_append(m, "sss", "worker.addr", id.c_str(), "req-0");
      EXPECT_FALSE(AppendStringMap(m, metadata));
      EXPECT_FALSE(AppendBytes(m, data));
    };
  }

  // Blocks until the reply arrives or kLong passes, so a handler on the client's own thread could
  // not use it.
  Reply Transmit(const std::string& id, const StringMap& metadata = {}, const Bytes& data = {}) {
    return client_->Call(DD::kBusName, DD::kObjectPath, DD::kInterface, DD::kTransmitMember,
                         TransmitBody(id, metadata, data), kLong);
  }

  std::unique_ptr<DD> dispatcher_;
  // Members are destroyed in reverse order, so the client goes away before the dispatcher.
  std::unique_ptr<BusPeer> client_;
  std::vector<std::shared_ptr<sd_bus_message>> held_;  // dispatcher thread only
};

TEST_F(DispatcherDoubleTest, AnswersTransmitWithTheDefaultReplyAndRecordsIt) {
  Reply reply = Transmit("m-1", {{"k", "v"}}, {1, 2, 3});
  ASSERT_TRUE(reply.ok) << reply.ToString();
  EXPECT_EQ(reply.signature, "ia{ss}ay");
  // This is the built-in answer: code 200 with an empty map and no bytes, whatever the transmit
  // contained.
  EXPECT_EQ(BodyToString(reply.body), "i 200, a{ss} {}, ay []");
  EXPECT_EQ(reply.message.sender, dispatcher_->peer().UniqueName());

  auto transmits = dispatcher_->Transmits();
  ASSERT_EQ(transmits.size(), 1u);
  const auto& t = transmits[0];
  EXPECT_EQ(t.sender, client_->UniqueName());
  EXPECT_EQ(t.addr, "worker.addr");
  EXPECT_EQ(t.id, "m-1");
  // The third string of the body lands in response_to; TransmitBody sends "req-0" there.
  EXPECT_EQ(t.response_to, "req-0");
  EXPECT_EQ(t.metadata, (StringMap{{"k", "v"}}));
  EXPECT_EQ(t.data, (Bytes{1, 2, 3}));
  // seq points at the call in the double's own record.
  auto got = dispatcher_->peer().Received();
  auto call =
      std::find_if(got.begin(), got.end(), [&](const Recorded& r) { return r.seq == t.seq; });
  ASSERT_NE(call, got.end());
  EXPECT_TRUE(call->IsCall(DD::kInterface, DD::kTransmitMember));
  // The call was addressed to the well-known name and is recorded that way, while the reply above
  // carries the unique name as its sender.
  EXPECT_EQ(call->destination, DD::kBusName);
}

TEST_F(DispatcherDoubleTest, DefaultReplyCanBeChanged) {
  dispatcher_->SetDefaultReply(404, {{"reason", "gone"}}, {9, 8});
  Reply reply = Transmit("m-1");
  ASSERT_TRUE(reply.ok) << reply.ToString();
  // The size is asserted before the indexing below, which would be undefined on a shorter body.
  ASSERT_EQ(reply.body.size(), 3u);
  EXPECT_EQ(reply.body[0].i, 404);
  EXPECT_EQ(reply.body[1].AsStringMap(), (StringMap{{"reason", "gone"}}));
  EXPECT_EQ(reply.body[2].AsBytes(), (Bytes{9, 8}));
}

TEST_F(DispatcherDoubleTest, ResponderRepliesWithAnyBodyOrError) {
  // A reply of the wrong shape.
  dispatcher_->SetResponder([](sd_bus_message* call, const DD::Transmit&) {
    // The code goes out as "u" where the normal reply has "i". The double passes a responder's
    // reply through without checking its shape.
    sd_bus_reply_method_return(call, "u", 200u);
  });
  Reply reply = Transmit("m-1");
  // ok says that a method return came back, not that its body has the expected shape, so the
  // caller must check the signature itself.
  ASSERT_TRUE(reply.ok) << reply.ToString();
  EXPECT_EQ(BodyToString(reply.body), "u 200");

  // An empty body.
  dispatcher_->SetResponder(
      [](sd_bus_message* call, const DD::Transmit&) { sd_bus_reply_method_return(call, nullptr); });
  reply = Transmit("m-2");
  ASSERT_TRUE(reply.ok) << reply.ToString();
  EXPECT_EQ(reply.signature, "");
  EXPECT_TRUE(reply.body.empty());

  // An error with a message.
  dispatcher_->SetResponder([](sd_bus_message* call, const DD::Transmit& t) {
    sd_bus_reply_method_errorf(call, "com.example.Error.Busy", "busy with %s", t.id.c_str());
  });
  reply = Transmit("m-3");
  EXPECT_FALSE(reply.ok);
  EXPECT_FALSE(reply.timed_out);
  EXPECT_EQ(reply.error_name, "com.example.Error.Busy");
  EXPECT_EQ(reply.error_message, "busy with m-3");
  // D-Bus carries the error text as a string in the body, which is why an error with a message has
  // signature "s".
  EXPECT_EQ(reply.signature, "s");

  // An error without a body.
  dispatcher_->SetResponder([](sd_bus_message* call, const DD::Transmit&) {
    // With a null message sd-bus adds no body, so error_message and signature both come back
    // empty.
    sd_bus_error e = SD_BUS_ERROR_MAKE_CONST("com.example.Error.Bare", nullptr);
    sd_bus_reply_method_error(call, &e);
  });
  reply = Transmit("m-4");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error_name, "com.example.Error.Bare");
  EXPECT_EQ(reply.error_message, "");
  EXPECT_EQ(reply.signature, "");
  EXPECT_TRUE(reply.body.empty());

  // Back to the built-in reply.
  dispatcher_->SetResponder(nullptr);
  // Passing nullptr removes the responder, and the 200 reply is in effect again.
  reply = Transmit("m-5");
  ASSERT_TRUE(reply.ok) << reply.ToString();
  EXPECT_EQ(reply.body.at(0).i, 200);
  // Each of the five transmits is recorded, including those answered with an error or an odd body.
  EXPECT_EQ(dispatcher_->Transmits().size(), 5u);
}

TEST_F(DispatcherDoubleTest, DelayedRepliesDoNotBlockEachOther) {
  constexpr int kCalls = 200;
  constexpr auto kDelay = milliseconds(300);
  dispatcher_->SetReplyDelay(kDelay);
  std::vector<std::future<Reply>> futures;
  std::vector<Clock::time_point> sent;
  const auto start = Clock::now();
  for (int k = 0; k < kCalls; ++k) {
    // Taken before the call goes out, so the time to the reply includes the whole delay: sent at
    // 10 ms, it may not be recorded before 310 ms.
    sent.push_back(Clock::now());
    futures.push_back(client_->CallAsync(DD::kBusName, DD::kObjectPath, DD::kInterface,
                                         DD::kTransmitMember, TransmitBody(std::to_string(k))));
  }
  for (int k = 0; k < kCalls; ++k) {
    ASSERT_EQ(futures[k].wait_for(kLong), std::future_status::ready) << k;
    Reply reply = futures[k].get();
    ASSERT_TRUE(reply.ok) << k << ": " << reply.ToString();
    EXPECT_EQ(reply.body.at(0).i, 200);
    EXPECT_GE(reply.message.at - sent[k], kDelay) << k;
  }
  // One after another they would take a minute.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(dispatcher_->Transmits().size(), static_cast<size_t>(kCalls));
}

TEST_F(DispatcherDoubleTest, HeldRepliesAreSentLaterFromTheTest) {
  dispatcher_->SetResponder(
      [this](sd_bus_message* call, const DD::Transmit&) { held_.push_back(Hold(call)); });
  auto future = client_->CallAsync(DD::kBusName, DD::kObjectPath, DD::kInterface,
                                   DD::kTransmitMember, TransmitBody("held"));
  ASSERT_TRUE(dispatcher_->WaitForTransmits(1, kLong));
  EXPECT_EQ(future.wait_for(kShort), std::future_status::timeout);
  dispatcher_->peer().Run([this](sd_bus*) {
    ASSERT_EQ(held_.size(), 1u);
    EXPECT_FALSE(DD::ReplyTransmit(held_[0].get(), 201, {{"late", "yes"}}, {7}));
    held_.clear();
  });
  ASSERT_EQ(future.wait_for(kLong), std::future_status::ready);
  Reply reply = future.get();
  ASSERT_TRUE(reply.ok) << reply.ToString();
  EXPECT_EQ(BodyToString(reply.body), "i 201, a{ss} {\"late\":\"yes\"}, ay [07]");
}

// A wait for Transmit calls returns once the responder is through with them, so what it did
// (here: held the call, slowly) is there to see.
TEST_F(DispatcherDoubleTest, WaitsReturnOnlyOnceTheResponderIsThrough) {
  std::mutex mu;
  std::vector<std::shared_ptr<sd_bus_message>> held;  // guarded by mu
  dispatcher_->SetResponder([&](sd_bus_message* call, const DD::Transmit&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(mu);
    held.push_back(Hold(call));
  });
  for (size_t n = 1; n <= 2; ++n) {
    auto future = client_->CallAsync(DD::kBusName, DD::kObjectPath, DD::kInterface,
                                     DD::kTransmitMember, TransmitBody("slow"));
    if (n == 1) {
      ASSERT_TRUE(dispatcher_->WaitForTransmits(n, kLong));
    } else {
      ASSERT_FALSE(dispatcher_->AwaitTransmits(n, kLong));
    }
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(held.size(), n);
  }
  dispatcher_->SetResponder({});
  dispatcher_->peer().Run([&](sd_bus*) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& call : held) EXPECT_FALSE(DD::ReplyTransmit(call.get(), 200, {}, {}));
    held.clear();
  });
}

TEST_F(DispatcherDoubleTest, OtherCallsAndMalformedTransmitsAreRejected) {
  // The first three calls each get one part of the address wrong: the member, then the path, then
  // the interface. Each alone is enough for UnknownMethod.
  Reply reply = client_->Call(DD::kBusName, DD::kObjectPath, DD::kInterface, "Other");
  EXPECT_EQ(reply.error_name, "org.freedesktop.DBus.Error.UnknownMethod");
  reply = client_->Call(DD::kBusName, "/elsewhere", DD::kInterface, DD::kTransmitMember,
                        TransmitBody("x"));
  EXPECT_EQ(reply.error_name, "org.freedesktop.DBus.Error.UnknownMethod");
  reply = client_->Call(DD::kBusName, DD::kObjectPath, "com.example.Other", DD::kTransmitMember,
                        TransmitBody("x"));
  EXPECT_EQ(reply.error_name, "org.freedesktop.DBus.Error.UnknownMethod");
  // The address is right here but the body has two strings instead of the full transmit, so the
  // error changes to InvalidArgs.
  reply = client_->Call(DD::kBusName, DD::kObjectPath, DD::kInterface, DD::kTransmitMember,
                        [](sd_bus_message* m) { sd_bus_message_append(m, "ss", "a", "b"); });
  EXPECT_EQ(reply.error_name, "org.freedesktop.DBus.Error.InvalidArgs");
  // Rejected calls do not count as transmits, so tests that count them are not thrown off by stray
  // or malformed calls.
  EXPECT_TRUE(dispatcher_->Transmits().empty());
}

TEST_F(DispatcherDoubleTest, TransmitsCanBeAwaitedAndCleared) {
  EXPECT_FALSE(dispatcher_->WaitForTransmits(1, kShort));
  for (int k = 0; k < 3; ++k) {
    ASSERT_FALSE(client_->Send([k](sd_bus* bus) {
      sd_bus_message* m = nullptr;
      sd_bus_message_new_method_call(bus, &m, DD::kBusName, DD::kObjectPath, DD::kInterface,
                                     DD::kTransmitMember);
      TransmitBody("n-" + std::to_string(k))(m);
      return m;
    }));
  }
  ASSERT_TRUE(dispatcher_->WaitForTransmits(3, kLong));
  auto transmits = dispatcher_->Transmits();
  ASSERT_EQ(transmits.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(transmits[k].id, "n-" + std::to_string(k));
  EXPECT_LT(transmits[0].seq, transmits[1].seq);
  EXPECT_LT(transmits[1].seq, transmits[2].seq);
  dispatcher_->ClearTransmits();
  EXPECT_TRUE(dispatcher_->Transmits().empty());
}

TEST_F(DispatcherDoubleTest, SecondDoubleCannotTakeTheName) {
  auto [second, err] = DD::Start(bus_->address());
  EXPECT_FALSE(second);
  EXPECT_EQ(err.Code(), ErrorCode::kAlreadyExists);
  EXPECT_NE(err.Text().find(DD::kBusName), std::string::npos) << err.Text();
}

TEST_F(DispatcherDoubleTest, EventsAreUnicastToTheirDestination) {
  auto bystander = Connect();
  ASSERT_TRUE(bystander);
  // The bystander listens to everything the dispatcher broadcasts on its interface.
  ASSERT_FALSE(
      bystander->AddMatch(std::string("type='signal',interface='") + DD::kInterface + "'"));

  ASSERT_FALSE(dispatcher_->SendEvent(client_->UniqueName(), 7u));
  ASSERT_FALSE(dispatcher_->SendEvent(client_->UniqueName(), [](sd_bus_message* m) {
    sd_bus_message_append(m, "us", 8u, "extra");
  }));
  // A broadcast after them: when the bystander has it, it would have had the unicast ones too.
  ASSERT_FALSE(dispatcher_->SendEvent("", 99u));

  ASSERT_TRUE(client_->WaitForSignals(DD::kInterface, DD::kEventMember, 2, kLong));
  std::vector<Recorded> events;
  for (const auto& r : client_->Received()) {
    if (r.IsSignal(DD::kInterface, DD::kEventMember)) events.push_back(r);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].sender, dispatcher_->peer().UniqueName());
  EXPECT_EQ(events[0].destination, client_->UniqueName());
  EXPECT_EQ(events[0].path, DD::kObjectPath);
  EXPECT_EQ(BodyToString(events[0].body), "u 7");
  EXPECT_EQ(BodyToString(events[1].body), "u 8, s \"extra\"");

  ASSERT_TRUE(bystander->WaitForSignals(DD::kInterface, DD::kEventMember, 1, kLong));
  std::vector<Recorded> seen;
  for (const auto& r : bystander->Received()) {
    if (r.IsSignal(DD::kInterface, DD::kEventMember)) seen.push_back(r);
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(BodyToString(seen[0].body), "u 99");
}

// Answers queued for the next calls go first, one per call; then the newest
// rule that matches; then the built-in reply. Errors carry their name and
// text, a delay holds the reply back, and "never" leaves the call unanswered.
TEST_F(DispatcherDoubleTest, ScriptedAnswersPerCallThenByRule) {
  // The rule is installed before the queued answers and matches the first call, yet it must lose
  // to them.
  dispatcher_->AnswerWhen([](const DD::Transmit& t) { return t.id == "busy"; },
                          DD::TransmitAnswer::Fail("org.example.Error.Busy", "try later"));
  dispatcher_->AnswerNext(DD::TransmitAnswer::Code(503));
  dispatcher_->AnswerNext(DD::TransmitAnswer::Code(201, milliseconds(200)));

  struct Case {
    std::string id;
    int32_t code;            // expected code, when the reply is no error
    std::string error_name;  // expected error
  };
  // The queue supplies 503 and then 201, whatever the id. It is empty by the third call, so "busy"
  // meets the rule, and the second "other" matches nothing and gets the built-in 200.
  const Case cases[] = {{"busy", 503, ""},  // the queued answer wins over the rule
                        {"other", 201, ""},
                        {"busy", 0, "org.example.Error.Busy"},
                        {"other", 200, ""}};
  for (const auto& c : cases) {
    const auto start = Clock::now();
    Reply reply = Transmit(c.id);
    if (c.error_name.empty()) {
      ASSERT_TRUE(reply.ok) << c.id << ": " << reply.ToString();
      EXPECT_EQ(reply.body[0].i, c.code) << c.id;
      // Only the 201 answer was given a delay, so only its round trip has a lower time limit.
      if (c.code == 201) {
        EXPECT_GE(Clock::now() - start, milliseconds(200));
      }
    } else {
      EXPECT_EQ(reply.error_name, c.error_name) << reply.ToString();
      EXPECT_EQ(reply.error_message, "try later");
    }
  }

  dispatcher_->AnswerNext(DD::TransmitAnswer::Never());
  // The timeout is kShort because this call is meant to run into it; Transmit would wait for
  // kLong.
  Reply unanswered = client_->Call(DD::kBusName, DD::kObjectPath, DD::kInterface,
                                   DD::kTransmitMember, TransmitBody("never"), kShort);
  EXPECT_TRUE(unanswered.timed_out) << unanswered.ToString();
  dispatcher_->ClearAnswers();
  // The queue was already used up, so the 200 shows that ClearAnswers removes rules too: "busy"
  // failed a moment ago.
  EXPECT_EQ(Transmit("busy").body[0].i, 200);
  // Four scripted cases, the unanswered call and the last "busy" make six; a call left without a
  // reply is recorded as well.
  EXPECT_EQ(dispatcher_->Transmits().size(), 6u);
}

// Leaving the bus frees the dispatcher's name; returning takes it again from
// a new connection, and what was recorded before is kept.
TEST_F(DispatcherDoubleTest, LeavesTheBusAndReturnsAsANewOwner) {
  const std::string first = dispatcher_->peer().UniqueName();
  ASSERT_TRUE(Transmit("before").ok);
  dispatcher_->Leave();
  EXPECT_EQ(Transmit("away").error_name, "org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_EQ(dispatcher_->SendEvent("", 1u).Errno(), ENOTCONN);
  ASSERT_FALSE(dispatcher_->Return());
  EXPECT_NE(dispatcher_->peer().UniqueName(), first);
  ASSERT_TRUE(Transmit("after").ok);
  const auto transmits = dispatcher_->Transmits();
  ASSERT_EQ(transmits.size(), 2u);
  EXPECT_EQ(transmits[1].id, "after");
}

// A wait that runs out says what did arrive.
TEST_F(DispatcherDoubleTest, FailedWaitsSayWhatArrived) {
  ASSERT_TRUE(Transmit("m-1", {}, {'h', 'i'}).ok);
  const Error e = dispatcher_->AwaitTransmits(2, kShort);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Code(), ErrorCode::kDeadlineExceeded);
  EXPECT_NE(e.Text().find("1 arrived"), std::string::npos) << e.Text();
  EXPECT_NE(e.Text().find("id=m-1 response_to=req-0 data=\"hi\""), std::string::npos) << e.Text();
  EXPECT_FALSE(dispatcher_->AwaitTransmits(1, kShort));
  ASSERT_FALSE(dispatcher_->WatchEvents());
  const Error none = dispatcher_->AwaitEvent(DD::kStarted, "", kShort);
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Code(), ErrorCode::kDeadlineExceeded);
  EXPECT_NE(none.Text().find("for STARTED; the events that arrived: none"), std::string::npos)
      << none.Text();
}

}  // namespace
}  // namespace tarnwick::testing
