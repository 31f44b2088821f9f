// Talking back to the dispatcher: Transmit's reply shapes and failures, many
// callers at once, a reply held past sd-bus's default time-out, and
// SetFeature's announcement.
#include <gmock/gmock.h>

#include <cerrno>
#include <map>
#include <thread>

#include "tests/bus/worker_fixture.h"

namespace tarnwick::worker {
namespace {

using testing::DispatcherDouble;
using ::testing::HasSubstr;

// Drives a connected worker's calls to its dispatcher over a private bus and checks both ends. The
// tests that script the dispatcher double do so before StartWorker; Send then blocks the calling
// thread while the double answers on its own, and the TransmitResult is compared with what was
// scripted. Tables of cases share one responder through a pointer to the current row, which works
// because a row's call is finished before the next begins. Send needs the worker that StartWorker
// creates. The last test goes the other way and reads, from the watching client, the signal that
// SetFeature causes.
class TransmitTest : public WorkerTest {
 protected:
  TransmitResult Send(const std::string& id = "t1", const Bytes& data = {1, 2}) {
    return worker_->Transmit("echo", id, "m1", {{"a", "b"}}, data);
  }
};

TEST_F(TransmitTest, SendsTheCallAndReturnsTheReply) {
  // The reply's metadata and data differ from what Send passes ({"a","b"} and 9, 8, 7), so a
  // request handed back as the result could not pass for the reply.
  dispatcher_->SetDefaultReply(200, {{"k", "v"}}, {1, 2});
  StartWorker();
  TransmitResult r = Send("t1", {9, 8, 7});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.metadata, (StringMap{{"k", "v"}}));
  EXPECT_EQ(r.data, (Bytes{1, 2}));

  auto calls = dispatcher_->Transmits();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].addr, "echo");
  EXPECT_EQ(calls[0].id, "t1");
  EXPECT_EQ(calls[0].response_to, "m1");
  EXPECT_EQ(calls[0].metadata, (StringMap{{"a", "b"}}));
  EXPECT_EQ(calls[0].data, (Bytes{9, 8, 7}));
  // Transmits() gives the decoded arguments only; the signature, path, destination and reply flag
  // come from the peer's raw record, which may hold other messages too, hence the search.
  auto received = dispatcher_->peer().Received();
  auto call = std::find_if(received.begin(), received.end(), [](const testing::Recorded& m) {
    return m.IsCall("com.orvane.Tarnwick1.Dispatcher1", "Transmit");
  });
  // Must stop the test here: the lines below dereference the iterator.
  ASSERT_NE(call, received.end());
  EXPECT_EQ(call->signature, "sssa{ss}ay");
  EXPECT_EQ(call->path, "/com/orvane/Tarnwick1/Dispatcher1");
  EXPECT_EQ(call->destination, "com.orvane.Tarnwick1.Dispatcher1");
  EXPECT_TRUE(call->expect_reply);
}

// Every reply shape: integer codes of any type, doubles, string data, and
// the mismatches.
TEST_F(TransmitTest, ReplyShapes) {
  // A row with ok false has its code checked against -1 and its data not compared. The metadata
  // has no field because the accepted rows all carry k=v.
  struct Case {
    std::string name;
    std::function<int(sd_bus_message* reply)> fill;
    bool ok;
    int64_t code;
    Bytes data;
  };
  auto md = [](sd_bus_message* m) { return sd_bus_message_append(m, "a{ss}", 1, "k", "v"); };
  // In sd_bus_message_append an array takes its element count first: in the first row 200 is the
  // code, 1 the number of map entries, k and v that entry, 2 the number of bytes, then the bytes 1
  // and 2. A final 0 is an empty byte array. The arguments are variadic, so each must have the
  // width its type letter names, which is why the 64-bit codes are spelled int64_t or uint64_t.
  const Case cases[] = {
      {"int32",
       [&](auto m) { return sd_bus_message_append(m, "ia{ss}ay", 200, 1, "k", "v", 2, 1, 2); },
       true,
       200,
       {1, 2}},
      {"uint32",
       [&](auto m) { return sd_bus_message_append(m, "ua{ss}ay", 200u, 1, "k", "v", 0); },
       true,
       200,
       {}},
      {"int64",
       [&](auto m) { return sd_bus_message_append(m, "xa{ss}ay", int64_t{200}, 1, "k", "v", 0); },
       true,
       200,
       {}},
      {"uint64",
       [&](auto m) { return sd_bus_message_append(m, "ta{ss}ay", uint64_t{200}, 1, "k", "v", 0); },
       true,
       200,
       {}},
      {"int16",
       [&](auto m) { return sd_bus_message_append(m, "na{ss}ay", int16_t{200}, 1, "k", "v", 0); },
       true,
       200,
       {}},
      {"uint16",
       [&](auto m) { return sd_bus_message_append(m, "qa{ss}ay", uint16_t{200}, 1, "k", "v", 0); },
       true,
       200,
       {}},
      {"byte",
       [&](auto m) { return sd_bus_message_append(m, "ya{ss}ay", uint8_t{200}, 1, "k", "v", 0); },
       true,
       200,
       {}},
      {"negative",
       [&](auto m) { return sd_bus_message_append(m, "xa{ss}ay", int64_t{-5}, 1, "k", "v", 0); },
       true,
       -5,
       {}},
      {"big uint64",
       [&](auto m) {
         // 1 << 40 needs more than 32 bits; a code cut to 32 bits on the way would come out as 0.
         return sd_bus_message_append(m, "ta{ss}ay", uint64_t{1} << 40, 1, "k", "v", 0);
       },
       true,
       int64_t{1} << 40,
       {}},
      {"double",
       [&](auto m) { return sd_bus_message_append(m, "da{ss}ay", 200.9, 1, "k", "v", 0); },
       true,
       200,
       {}},
      {"negative double",
       [&](auto m) { return sd_bus_message_append(m, "da{ss}ay", -2.9, 1, "k", "v", 0); },
       true,
       -2,
       {}},
      {"string data",
       [&](auto m) { return sd_bus_message_append(m, "ia{ss}s", 200, 1, "k", "v", "hi"); },
       true,
       200,
       {'h', 'i'}},
      {"two values",
       [&](auto m) { return sd_bus_message_append(m, "ia{ss}", 200, 1, "k", "v"); },
       false,
       -1,
       {}},
      {"one value", [&](auto m) { return sd_bus_message_append(m, "i", 200); }, false, -1, {}},
      {"empty", [&](auto) { return 0; }, false, -1, {}},
      {"four values",
       [&](auto m) { return sd_bus_message_append(m, "ia{ss}ayu", 200, 1, "k", "v", 0, 1); },
       false,
       -1,
       {}},
      {"string code",
       [&](auto m) { return sd_bus_message_append(m, "sa{ss}ay", "200", 1, "k", "v", 0); },
       false,
       -1,
       {}},
      {"boolean code",
       [&](auto m) { return sd_bus_message_append(m, "ba{ss}ay", 1, 1, "k", "v", 0); },
       false,
       -1,
       {}},
      {"nan code",
       [&](auto m) { return sd_bus_message_append(m, "da{ss}ay", std::nan(""), 1, "k", "v", 0); },
       false,
       -1,
       {}},
      {"huge double",
       [&](auto m) { return sd_bus_message_append(m, "da{ss}ay", 1e300, 1, "k", "v", 0); },
       false,
       -1,
       {}},
      {"a{sv} metadata",
       [&](auto m) { return sd_bus_message_append(m, "ia{sv}ay", 200, 1, "k", "s", "v", 0); },
       false,
       -1,
       {}},
      {"string metadata",
       [&](auto m) { return sd_bus_message_append(m, "isay", 200, "k", 0); },
       false,
       -1,
       {}},
      {"int array data",
       [&](auto m) { return sd_bus_message_append(m, "ia{ss}ai", 200, 1, "k", "v", 1, 5); },
       false,
       -1,
       {}},
      {"struct",
       [&](auto m) { return sd_bus_message_append(m, "(ia{ss}ay)", 200, 1, "k", "v", 0); },
       false,
       -1,
       {}},
  };
  (void)md;
  // Read by the responder on the double's thread. It is set before Send, and Send returns only
  // after the answer, so the row cannot change while a reply is being built.
  const Case* current = nullptr;
  dispatcher_->SetResponder([&](sd_bus_message* call, const DispatcherDouble::Transmit&) {
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(call, &reply);
    // A negative result means sd-bus rejected the row's format, so the reply is not the shape
    // under test. An ASSERT would return before the send and leave Send waiting, since Transmit
    // has no time-out.
    EXPECT_GE(current->fill(reply), 0) << current->name;
    // With a null bus, sd-bus sends on the connection the message was created for, here the one
    // the call came in on.
    sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
  });
  StartWorker();
  for (const Case& c : cases) {
    current = &c;
    TransmitResult r = Send();
    if (c.ok) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.Text();
      // A double loses its fraction toward zero: 200.9 gives 200 and -2.9 gives -2, where rounding
      // down would give -3.
      EXPECT_EQ(r.code, c.code) << c.name;
      EXPECT_EQ(r.data, c.data) << c.name;
      EXPECT_EQ(r.metadata, (StringMap{{"k", "v"}})) << c.name;
    } else {
      // The reply did arrive, but in the wrong shape: that is kInvalidArgument, distinct from the
      // kRemoteError that an error reply gives in ErrorReplies.
      EXPECT_EQ(r.err.Code(), ErrorCode::kInvalidArgument) << c.name << ": " << r.err.Text();
      EXPECT_EQ(r.code, -1) << c.name;
    }
  }
}

TEST_F(TransmitTest, ErrorReplies) {
  // The three rows carry the same error name and differ in the body: the text is the body's string
  // when there is one, and the error name otherwise.
  struct Case {
    std::string name;
    std::function<void(sd_bus_message* call)> reply;
    std::string want_text;
  };
  const Case cases[] = {
      {"with body",
       [](auto call) { sd_bus_reply_method_errorf(call, "org.example.Error.Busy", "too busy"); },
       "too busy"},
      {"empty body",
       [](auto call) {
         sd_bus_message* m = nullptr;
         // A null message makes an error reply with no body at all.
         sd_bus_error e = SD_BUS_ERROR_MAKE_CONST("org.example.Error.Busy", nullptr);
         sd_bus_message_new_method_error(call, &m, &e);
         sd_bus_send(nullptr, m, nullptr);
         sd_bus_message_unref(m);
       },
       "org.example.Error.Busy"},
      {"non-string body",
       [](auto call) {
         sd_bus_message* m = nullptr;
         sd_bus_error e = SD_BUS_ERROR_MAKE_CONST("org.example.Error.Busy", nullptr);
         sd_bus_message_new_method_error(call, &m, &e);
         // Puts a number where the message string would be, so the text has to fall back to the
         // name instead of reading the body as a string.
         sd_bus_message_append(m, "u", 5);
         sd_bus_send(nullptr, m, nullptr);
         sd_bus_message_unref(m);
       },
       "org.example.Error.Busy"},
  };
  const Case* current = nullptr;
  dispatcher_->SetResponder(
      [&](sd_bus_message* call, const DispatcherDouble::Transmit&) { current->reply(call); });
  StartWorker();
  for (const Case& c : cases) {
    current = &c;
    TransmitResult r = Send();
    EXPECT_EQ(r.code, -1) << c.name;
    EXPECT_EQ(r.err.Code(), ErrorCode::kRemoteError) << c.name;
    EXPECT_EQ(r.err.Text(), c.want_text) << c.name;
    // The name is kept apart from the text, so a caller can still tell the error by name when the
    // text is "too busy".
    EXPECT_EQ(r.err.BusName(), "org.example.Error.Busy") << c.name;
  }
}

TEST_F(TransmitTest, NoDispatcherOnTheBus) {
  // Ends the double that SetUp started, so that nobody owns the dispatcher's name when the worker
  // calls it. TearDown allows for the null pointer.
  dispatcher_.reset();
  StartWorker();
  TransmitResult r = Send();
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.err.Code(), ErrorCode::kRemoteError);
  EXPECT_EQ(r.err.BusName(), "org.freedesktop.DBus.Error.ServiceUnknown");
  // The bus's own words, as a plain peer gets them for the same call (each bus words it its
  // own way: dbus-daemon names the missing service, dbus-broker does not).
  testing::Reply plain = client_->Call(
      DispatcherDouble::kBusName, DispatcherDouble::kObjectPath, DispatcherDouble::kInterface,
      DispatcherDouble::kTransmitMember,
      [](sd_bus_message* m) {
        // The id and the empty map and data differ from Send's call, which does not matter: the
        // bus answers for the absent name without looking at the arguments.
        sd_bus_message_append(m, "sss", "echo", "t2", "m1");
        EXPECT_FALSE(testing::AppendStringMap(m, {}));
        EXPECT_FALSE(testing::AppendBytes(m, {}));
      },
      kLong);
  ASSERT_EQ(plain.error_name, "org.freedesktop.DBus.Error.ServiceUnknown") << plain.ToString();
  // An error without a message would make the worker's text the error name, as in ErrorReplies,
  // and the comparison below would then say nothing about the bus's words.
  ASSERT_FALSE(plain.error_message.empty());
  EXPECT_EQ(r.err.Text(), plain.error_message);
}

TEST_F(TransmitTest, LostConnectionWhileWaiting) {
  dispatcher_->SetResponder([](sd_bus_message*, const DispatcherDouble::Transmit&) {});  // hold
  StartWorker();
  // Send blocks until it has a result, so it runs on another thread while this one kills the bus.
  auto pending = std::async(std::launch::async, [&] { return Send(); });
  // Killing the bus before the call has reached the double would test a call that failed to go
  // out, not one waiting for its answer.
  ASSERT_TRUE(dispatcher_->WaitForTransmits(1, kLong));
  bus_->Kill();
  TransmitResult r = pending.get();
  EXPECT_EQ(r.code, -1);
  // As sd-bus answers a call whose connection closed.
  EXPECT_EQ(r.err.Code(), ErrorCode::kRemoteError);
  EXPECT_EQ(r.err.BusName(), "org.freedesktop.DBus.Error.NoReply");
  // Later calls and events fail at once, as calls on a closed connection;
  // Connect ends by itself with the reason, without waiting for a stop that
  // could only fail.
  const Error later = Send().err;
  EXPECT_EQ(later.Code(), ErrorCode::kBusFailure) << later.Text();
  EXPECT_EQ(later.Errno(), ENOTCONN) << later.Text();
  EXPECT_EQ(worker_->SetFeature("DispatchedAt", "x").Code(), ErrorCode::kBusFailure);
  // The new value is kept although announcing it failed: the error above tells of the signal, not
  // of the stored feature.
  EXPECT_EQ(worker_->GetFeature("DispatchedAt"), "x");
  // Joins the Connect thread, which is what makes connect_err_ readable here; TearDown then finds
  // nothing left to join.
  Error stopped = StopWorker();
  EXPECT_THAT(stopped.Text(), ::testing::StartsWith("bus connection lost: "));
  EXPECT_EQ(stopped.Code(), ErrorCode::kBusFailure);
  EXPECT_NE(stopped.Errno(), 0) << stopped.Text();
}

// Each of 200 concurrent callers gets its own answer.
TEST_F(TransmitTest, ManyCallersAtOnce) {
  constexpr int kCallers = 200;
  dispatcher_->SetResponder([this](sd_bus_message* call, const DispatcherDouble::Transmit& t) {
    // Holding a reference keeps the call alive after the responder returns, so the double can go
    // on receiving the other callers' messages before it answers this one.
    auto held = testing::Hold(call);
    const int code = std::stoi(t.id.substr(1));
    // Delays run from 5 to 24 ms by caller number, so answers overtake one another: caller 19
    // waits 24 ms, caller 20 only 5. The callback runs after the responder has returned, so it
    // captures copies, not references.
    dispatcher_->peer().RunAfter(
        std::chrono::milliseconds(5 + code % 20), [held, code, t](sd_bus*) {
          EXPECT_FALSE(DispatcherDouble::ReplyTransmit(held.get(), code, {{"id", t.id}}, t.data));
        });
  });
  StartWorker();
  // Sized up front, so each thread writes its own element without a lock and no element moves; the
  // results are read only after all threads are joined.
  std::vector<TransmitResult> results(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // The id, length and content all follow from i, so a swapped answer shows: caller 37 sends
      // "t37" with two bytes (37 % 7) of value 37, and the double returns code 37 with the same
      // bytes.
      results[i] = Send(std::string("t").append(std::to_string(i)),
                        Bytes(static_cast<size_t>(i % 7), uint8_t(i)));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_FALSE(results[i].err) << i << ": " << results[i].err.Text();
    EXPECT_EQ(results[i].code, i);
    EXPECT_EQ(results[i].metadata, (StringMap{{"id", std::string("t").append(std::to_string(i))}}));
    EXPECT_EQ(results[i].data, Bytes(static_cast<size_t>(i % 7), uint8_t(i)));
  }
  // One call per caller: none was sent twice.
  EXPECT_EQ(dispatcher_->Transmits().size(), static_cast<size_t>(kCallers));
}

// sd-bus's default method call time-out is 25 s; Transmit has none.
TEST_F(TransmitTest, WaitsPastTheDefaultTimeout) {
  dispatcher_->SetReplyDelay(std::chrono::seconds(30));
  StartWorker();
  const auto start = std::chrono::steady_clock::now();
  TransmitResult r = Send();
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.code, 200);
  // The bound lies a second under the scripted 30 s delay but above the 25 s default, so a reply
  // that came early cannot pass.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(29));
}

TEST_F(TransmitTest, SetFeatureAnnouncesTheWholeMap) {
  StartWorker();
  // The fixture starts the worker with DispatchedAt empty and Version 1, so this changes one of
  // two features.
  ASSERT_FALSE(worker_->SetFeature("DispatchedAt", "x"));
  ASSERT_TRUE(client_->WaitFor(
      [](const auto& r) {
        return std::any_of(r.begin(), r.end(), [](const testing::Recorded& m) {
          return m.IsSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
        });
      },
      kLong));
  std::vector<testing::Recorded> changes;
  for (const auto& m : client_->Received()) {
    if (m.IsSignal("org.freedesktop.DBus.Properties", "PropertiesChanged")) changes.push_back(m);
  }
  ASSERT_EQ(changes.size(), 1u);
  const testing::Recorded& sig = changes[0];
  EXPECT_EQ(sig.signature, "sa{sv}as");
  EXPECT_EQ(sig.path, kWorkerPath);
  EXPECT_EQ(sig.body[0].s, kWorkerIface);
  ASSERT_EQ(sig.body[1].items.size(), 1u);
  // A dict entry's items are its key and its variant, and the variant's single item is the value
  // inside: hence items[1].items[0] for the map.
  const testing::Value& entry = sig.body[1].items[0];
  EXPECT_EQ(entry.items[0].s, "Features");
  EXPECT_EQ(entry.items[1].items[0].signature, "a{ss}");
  // Version was not touched but must be in the signal: a peer that replaces its copy with the
  // announced map would otherwise lose it.
  const StringMap want = {{"DispatchedAt", "x"}, {"Version", "1"}};
  EXPECT_EQ(entry.items[1].items[0].AsStringMap(), want);
  // The list of invalidated properties is empty because the new value travels in the signal, so
  // peers need not fetch it.
  EXPECT_TRUE(sig.body[2].items.empty());

  testing::Reply get = CallWorker("org.freedesktop.DBus.Properties", "Get", [](sd_bus_message* m) {
    sd_bus_message_append(m, "ss", kWorkerIface, "Features");
  });
  ASSERT_TRUE(get.ok);
  EXPECT_EQ(get.body[0].items[0].AsStringMap(), want);
  EXPECT_EQ(worker_->GetFeature("DispatchedAt"), "x");
  // An unknown feature reads as an empty string, not as an error.
  EXPECT_EQ(worker_->GetFeature("Missing"), "");
}

}  // namespace
}  // namespace tarnwick::worker
