// The worker on a bus with a stock system bus's limits (128 calls awaiting a
// reply per connection, 32 MiB per message), and peers that answer calls
// they were not asked or send events in the dispatcher's name. On dbus-broker,
// which has neither limit, the worker at that bus's per-user quota instead.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "tests/bus/echo_program_fixture.h"
#include "tests/bus/raw_peer.h"
#include "worker/log_control.h"

namespace tarnwick::worker {
namespace {

using testing::DispatcherDouble;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PrivateBus;

constexpr char kNoPerConnectionLimit[] =
    "needs dbus-daemon: a limit of calls awaiting a reply per connection (dbus-broker's quotas "
    "are per user: BrokerQuotaTest)";

// dbus-broker takes no limits from a configuration: its message limit is the
// protocol's 128 MiB and it has no limit per connection. The cases that need
// dbus-daemon's limits skip there; the others run on the broker's own.
class BusLimitsTest : public EchoProgramTest {
 protected:
  BusLimitsTest() { bus_options_.system_limits = true; }

  // The worker program on the test bus taken as the system bus, so that it
  // assumes a system bus's message limit.
  void StartOnSystemBus(std::vector<std::string> args) {
    StartServing(std::move(args),
                 {"DBUS_SESSION_BUS_ADDRESS=", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()});
  }

  // Every Transmit reached the dispatcher exactly once.
  void ExpectEachJobTransmittedOnce(size_t jobs) {
    std::multiset<std::string> answered;
    for (const auto& t : dispatcher_->Transmits()) answered.insert(t.response_to);
    EXPECT_EQ(answered.size(), jobs);
    for (size_t i = 0; i < jobs; ++i) {
      EXPECT_EQ(answered.count(std::string("m").append(std::to_string(i))), 1u) << "m" << i;
    }
  }
};

// More echoes waiting for a slow dispatcher than the bus lets one
// connection have calls in progress: none is lost, none is sent twice.
TEST_F(BusLimitsTest, CallsBeyondTheBusLimitWaitTheirTurn) {
  if (PrivateBus::IsBroker()) GTEST_SKIP() << kNoPerConnectionLimit;
  constexpr size_t kJobs = 400;
  dispatcher_->SetReplyDelay(std::chrono::seconds(1));
  StartServing({"-log-level", "warn"});
  for (size_t i = 0; i < kJobs; ++i)
    ASSERT_TRUE(Dispatch(std::string("m").append(std::to_string(i))).ok);
  ASSERT_TRUE(WaitForEnds(kJobs, std::chrono::seconds(60))) << Stderr();
  ExpectEachJobTransmittedOnce(kJobs);
  EXPECT_EQ(Stderr(), "");
}

// The same for handlers that block on Transmit on threads of their own.
class BusLimitsWorkerTest : public WorkerTest {
 protected:
  BusLimitsWorkerTest() { bus_options_.system_limits = true; }
  void SetUp() override {
    if (PrivateBus::IsBroker()) GTEST_SKIP() << kNoPerConnectionLimit;
    WorkerTest::SetUp();
  }
};

TEST_F(BusLimitsWorkerTest, BlockingTransmitsBeyondTheLimitWaitTheirTurn) {
  constexpr size_t kJobs = 200;
  dispatcher_->SetReplyDelay(std::chrono::milliseconds(500));
  std::atomic<int> failed{0};
  WorkerOptions o;
  o.rx = Rx([&](const Dispatched& m) {
    TransmitResult r = m.worker.Transmit(m.addr, "n-" + m.id, m.id, m.metadata, m.data);
    if (r.err) ++failed;
    return r.err;
  });
  StartWorker(o);
  for (size_t i = 0; i < kJobs; ++i)
    ASSERT_TRUE(Dispatch(std::string("m").append(std::to_string(i))).ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, kJobs, std::chrono::seconds(60))) << Logs();
  EXPECT_EQ(failed, 0) << Logs();
  std::multiset<std::string> answered;
  for (const auto& t : dispatcher_->Transmits()) answered.insert(t.response_to);
  EXPECT_EQ(answered.size(), kJobs);
  EXPECT_EQ(std::set<std::string>(answered.begin(), answered.end()).size(), kJobs);
}

// An operator who raises the log level of a worker whose calls fill the
// bus's limit gets the answer at once: asking the bus for the caller's uid
// does not queue behind the calls the dispatcher holds.
TEST_F(BusLimitsWorkerTest, LogLevelIsSetWhileTheCallWindowIsFull) {
  constexpr int kJobs = 200;
  std::mutex mu;
  std::vector<std::shared_ptr<sd_bus_message>> held;  // guarded by mu
  dispatcher_->SetResponder([&](sd_bus_message* call, const DispatcherDouble::Transmit&) {
    std::lock_guard<std::mutex> lock(mu);
    held.push_back(testing::Hold(call));
  });
  WorkerOptions o;
  o.async_rx = [](Worker& w, std::string addr, std::string id, std::string, StringMap metadata,
                  Payload data) -> Job {
    TransmitResult r = co_await w.TransmitAsync(addr, "n-" + id, id, metadata, data);
    co_return r.err;
  };
  log::SetLevel(log::Level::kError);
  SetLogControlAdminUidForTesting(getuid());
  StartWorker(o);
  for (int i = 0; i < kJobs; ++i)
    ASSERT_TRUE(Dispatch(std::string("m").append(std::to_string(i))).ok);
  ASSERT_TRUE(dispatcher_->WaitForTransmits(128, kLong));
  const auto until = std::chrono::steady_clock::now() + kLong;
  while (worker_->CallsQueued() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(worker_->CallsQueued(), 0u);

  const testing::Reply set = client_->Call(
      kWorkerName, kLogControlPath, "org.freedesktop.DBus.Properties", "Set",
      [](sd_bus_message* m) {
        sd_bus_message_append(m, "ssv", kLogControlInterface, "LogLevel", "s", "debug");
      },
      kLong);
  EXPECT_TRUE(set.ok) << set.ToString();
  EXPECT_EQ(log::GetLevel(), log::Level::kDebug);
  log::SetLevel(log::Level::kError);
  SetLogControlAdminUidForTesting(0);

  // The held calls answered, every job ends.
  dispatcher_->SetResponder({});
  dispatcher_->peer().Run([&](sd_bus*) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& call : held) EXPECT_FALSE(DispatcherDouble::ReplyTransmit(call.get(), 200, {}, {}));
    held.clear();
  });
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, kJobs, std::chrono::seconds(60))) << Logs();
}

// Calls waiting for a place fail, once each, like those in flight when the
// connection ends.
TEST_F(BusLimitsWorkerTest, QueuedCallsFailWhenTheBusGoesAway) {
  constexpr int kJobs = 200;
  dispatcher_->SetResponder([](sd_bus_message*, const DispatcherDouble::Transmit&) {});  // hold
  std::atomic<int> resumed{0}, failed{0};
  WorkerOptions o;
  o.async_rx = [&](Worker& w, std::string addr, std::string id, std::string, StringMap metadata,
                   Payload data) -> Job {
    TransmitResult r = co_await w.TransmitAsync(addr, "n-" + id, id, metadata, data);
    ++resumed;
    if (r.err) ++failed;
    co_return Error();
  };
  log::SetLevel(log::Level::kError);
  StartWorker(o);
  for (int i = 0; i < kJobs; ++i)
    ASSERT_TRUE(Dispatch(std::string("m").append(std::to_string(i))).ok);
  ASSERT_TRUE(dispatcher_->WaitForTransmits(128, kLong));
  // The bus holds 128 of ours in progress (one place may be taken by a call
  // of the worker's own to the bus); the rest wait.
  const auto until = std::chrono::steady_clock::now() + kLong;
  while (worker_->CallsInFlight() + worker_->CallsQueued() < kJobs &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(worker_->CallsInFlight(), 128u);
  EXPECT_GE(worker_->CallsQueued(), static_cast<size_t>(kJobs - 128));
  EXPECT_LE(dispatcher_->Transmits().size(), 128u);

  bus_->Kill();
  while (resumed < kJobs && std::chrono::steady_clock::now() < until + kLong) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(resumed, kJobs);
  EXPECT_EQ(failed, kJobs);
  connect_thread_.join();
  EXPECT_THAT(connect_err_.Text(), ::testing::StartsWith("bus connection lost: "));
  worker_.reset();
  EXPECT_EQ(resumed, kJobs);  // nothing resumed twice
}

// A bus that, like a stock session bus, passes on replies nobody asked for.
class StrangerReplyTest : public BusLimitsTest {
 protected:
  StrangerReplyTest() {
    bus_options_.extra_config +=
        "<policy context=\"default\">"
        "<allow send_requested_reply=\"false\" send_type=\"method_return\"/>"
        "<allow send_requested_reply=\"false\" send_type=\"error\"/>"
        "<allow receive_requested_reply=\"false\" receive_type=\"method_return\"/>"
        "<allow receive_requested_reply=\"false\" receive_type=\"error\"/>"
        "</policy>";
  }
  void SetUp() override {
    if (PrivateBus::IsBroker()) {
      GTEST_SKIP() << "needs dbus-daemon: a bus that passes on replies nobody asked for "
                      "(dbus-broker never does)";
    }
    BusLimitsTest::SetUp();
  }
};

// A peer that answers the worker's Transmit in the dispatcher's place is
// not heard: the job waits for the dispatcher's own answer.
TEST_F(StrangerReplyTest, ReplyFromAStrangerIsIgnored) {
  std::mutex mu;
  std::shared_ptr<sd_bus_message> held;  // guarded by mu
  uint64_t serial = 0;                   // guarded by mu
  std::string caller;                    // guarded by mu
  std::condition_variable held_cv;
  dispatcher_->SetResponder([&](sd_bus_message* call, const DispatcherDouble::Transmit& t) {
    std::lock_guard<std::mutex> lock(mu);
    held = testing::Hold(call);
    sd_bus_message_get_cookie(call, &serial);
    caller = t.sender;
    held_cv.notify_all();
  });
  StartServing({"-log-level", "debug"});
  ASSERT_TRUE(Dispatch("m1").ok);
  {
    // The double records a call before its responder runs: wait for the
    // responder, which knows the call's serial.
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(held_cv.wait_for(lock, kLong, [&] { return held != nullptr; }));
  }

  std::string error;
  auto stranger = testing::RawPeer::Connect(bus_->address(), &error);
  ASSERT_TRUE(stranger) << error;
  testing::RawPeer::Message forged_for;
  {
    std::lock_guard<std::mutex> lock(mu);
    forged_for.serial = static_cast<uint32_t>(serial);
    forged_for.sender = caller;
  }
  testing::WireWriter body(testing::ByteOrder::kLittle);
  body.I32(999);
  body.Map({{"from", "stranger"}});
  body.ByteArray({'x'});
  ASSERT_TRUE(stranger->Reply(testing::ByteOrder::kLittle, forged_for, "ia{ss}ay", body.data()));
  ASSERT_TRUE(WaitForStderr(" ignoring a reply from " + stranger->UniqueName()));
  EXPECT_EQ(CountEvents(client_->Received(), kEndCode), 0u);

  // The dispatcher's own answer completes the job.
  dispatcher_->peer().Run([&](sd_bus*) {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_FALSE(DispatcherDouble::ReplyTransmit(held.get(), 200, {}, {}));
    held.reset();
  });
  ASSERT_TRUE(WaitForEnds(1));
  EXPECT_TRUE(WaitForStderr(" responseCode = 200\n"));
  EXPECT_THAT(Stderr(), Not(HasSubstr("responseCode = 999")));
  EXPECT_THAT(Stderr(), Not(HasSubstr("stranger")));
}

// What would exceed the bus's message limit fails locally and ends its job;
// the worker stays on the bus. On dbus-broker the bus would take the larger
// messages; the worker still holds them to a system bus's 32 MiB.
TEST_F(BusLimitsTest, OversizeEchoesFailLocallyAndTheWorkerStays) {
#ifdef TARNWICK_SANITIZED
  // sd-bus reallocates its read buffer to the full message size for every chunk the daemon
  // hands over, and the sanitizers' allocators move the block each time: reading one 32 MiB
  // Dispatch takes about as long as the test's deadlines. SmallerBusLimit covers the same
  // checks there.
  GTEST_SKIP() << "32 MiB messages are too slow with sanitizer allocators";
#endif
  StartOnSystemBus({"-log-level", "error"});
  // The Dispatch fits the bus; the echo adds a new id and would not.
  const Bytes data(32 * 1024 * 1024 - 2048, 'a');
  ASSERT_TRUE(Dispatch("m1", "", {}, data).ok);
  ASSERT_TRUE(WaitForEnds(1)) << Stderr();
  EXPECT_TRUE(
      WaitForStderr(" cannot call rx: cannot call Transmit: message too large for the bus: "));

  // Ids so long that WORKING (both ids and the printed data) outgrows the
  // limit.
  const std::string long_id(14 * 1024 * 1024 + 512 * 1024, 'i');
  const std::string long_response(14 * 1024 * 1024 + 512 * 1024, 'r');
  ASSERT_TRUE(Dispatch(long_id, long_response, {}, Bytes(1024 * 1024, 'b')).ok);
  ASSERT_TRUE(WaitForEnds(2)) << Stderr();
  EXPECT_TRUE(
      WaitForStderr(" cannot call rx: cannot call EmitEvent: message too large for the bus: "));

  // Still there, and serving.
  ASSERT_TRUE(Alive());
  ASSERT_TRUE(Dispatch("m3").ok);
  ASSERT_TRUE(WaitForEnds(3));
  EXPECT_EQ(dispatcher_->Transmits().size(), 1u);
}

// The same checks with a bus set to a smaller limit and the library told so:
// every message the worker builds is held to it. dbus-broker's limit cannot be
// set; there the library's limit alone is checked (what it let through would
// reach the dispatcher).
class SmallerBusLimitTest : public WorkerTest {
 protected:
  static constexpr size_t kLimit = size_t{1} << 20;
  SmallerBusLimitTest() {
    if (!PrivateBus::IsBroker()) bus_options_.max_message_size = kLimit;
  }
};

TEST_F(SmallerBusLimitTest, OversizeMessagesFailLocallyAndTheWorkerStays) {
  std::mutex mu;
  std::vector<std::string> errors;  // guarded by mu
  std::vector<ErrorCode> codes;     // guarded by mu
  WorkerOptions o;
  o.max_message_size = kLimit;
  o.async_rx = [&](Worker& w, std::string addr, std::string id, std::string responseTo,
                   StringMap metadata, Payload data) -> Job {
    // An event, then a Transmit, each with what the message handed in.
    Error e = w.EmitEvent(ipc::WorkerEventName::kWorking, id, responseTo,
                          {{"message", std::string(data.size(), 'w')}});
    TransmitResult r = co_await w.TransmitAsync(addr, "n-" + id, id, metadata, data);
    {
      std::lock_guard<std::mutex> lock(mu);
      errors.push_back(e ? e.Text() : "");
      errors.push_back(r.err ? r.err.Text() : "");
      codes.push_back(e.Code());
      codes.push_back(r.err.Code());
    }
    co_return Error();
  };
  StartWorker(o);
  // Fits the bus as it comes; the event and the echo add to it and would not.
  ASSERT_TRUE(Dispatch("m1", "", {}, Bytes(kLimit - 2048, 'a')).ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 1, kLong)) << Logs();
  ASSERT_TRUE(Dispatch("m2").ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 2, kLong)) << Logs();

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("message too large for the bus: "));
  EXPECT_THAT(errors[1], ::testing::StartsWith("message too large for the bus: "));
  // The text says what was compared with the limit: the body and the room
  // kept for the header, which together exceed it.
  for (const std::string& text : {errors[0], errors[1]}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        text, m,
        std::regex("a body of about ([0-9]+) bytes and up to ([0-9]+) bytes of header, at most "
                   "1048576 bytes in all$")))
        << text;
    EXPECT_GT(std::stoull(m[1]) + std::stoull(m[2]), kLimit) << text;
  }
  EXPECT_EQ(errors[2], "");
  EXPECT_EQ(errors[3], "");
  EXPECT_EQ(codes, (std::vector<ErrorCode>{ErrorCode::kLimitsExceeded, ErrorCode::kLimitsExceeded,
                                           ErrorCode::kOk, ErrorCode::kOk}));
  // Only the small message's echo reached the dispatcher.
  auto sent = dispatcher_->Transmits();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].response_to, "m2");
}

// Events in the dispatcher's name from peers that do not own it are dropped
// as they arrive; the owner's code 1 still ends the worker.
TEST_F(BusLimitsTest, ForgedEventsAreDroppedAndTheOwnersEventIsHandled) {
#ifdef TARNWICK_SANITIZED
  constexpr int kForged = 5000;
#else
  constexpr int kForged = 50000;
#endif
  StartServing({});
  auto [stranger, err] = testing::BusPeer::Connect(bus_->address());
  ASSERT_FALSE(err) << err.Text();
  std::string worker;
  {
    auto r = AskBusAboutWorker("GetNameOwner");
    ASSERT_TRUE(r.ok) << r.ToString();
    ASSERT_FALSE(r.body.empty());
    worker = r.body[0].s;
  }
  stranger->Run([&](sd_bus* bus) {
    for (int i = 0; i < kForged; ++i) {
      sd_bus_message* m = nullptr;
      sd_bus_message_new_signal(bus, &m, DispatcherDouble::kObjectPath,
                                DispatcherDouble::kInterface, DispatcherDouble::kEventMember);
      sd_bus_message_set_destination(m, worker.c_str());
      sd_bus_message_append(m, "u", 1u);
      sd_bus_send(bus, m, nullptr);
      sd_bus_message_unref(m);
    }
    sd_bus_flush(bus);
  });
  // None of them is the dispatcher's: the worker serves on.
  ASSERT_TRUE(Dispatch("m1").ok);
  ASSERT_TRUE(WaitForEnds(1));
  ASSERT_TRUE(Alive());
  ASSERT_FALSE(dispatcher_->SendEvent(worker, 1u));
  EXPECT_EQ(Wait(), 1);
}

// dbus-broker limits no connection on its own: it gives each user (uid) a
// quota of objects (connections, names, calls awaiting a reply, ...) shared by
// all of the user's connections, of which another user may take only a share
// (a call awaiting a reply is charged to the callee's user on the caller's
// behalf), and answers a call beyond it with LimitsExceeded from the bus
// itself, as dbus-daemon does at its limit per connection. The worker runs as
// another user than the test's peers: with one user for all, the peers' own
// calls (the test's Dispatch) would be refused along with the worker's.
class BrokerQuotaTest : public BusLimitsTest {
 protected:
  static constexpr uint64_t kObjects = 200;

  void SetUp() override {
    if (!PrivateBus::IsBroker()) {
      GTEST_SKIP() << "needs dbus-broker: a quota per user (dbus-daemon's limit per connection: "
                      "CallsBeyondTheBusLimitWaitTheirTurn)";
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the worker as another user";
    bus_options_.max_objects = kObjects;
    BusLimitsTest::SetUp();
  }

  std::string BusLog() const { return ReadFile(bus_->log_path()); }
};

// Twice as many echoes waiting for a slow dispatcher as the worker's user may
// have objects: the bus refuses some of the worker's calls, and every echo
// still reaches the dispatcher once.
TEST_F(BrokerQuotaTest, CallsBeyondTheUsersQuotaWaitTheirTurn) {
  constexpr size_t kJobs = 2 * kObjects;
  ASSERT_EQ(chmod(bus_->dir().c_str(), 0755), 0);  // the worker's user connects too
  dispatcher_->SetReplyDelay(std::chrono::seconds(1));
  stderr_path_ = bus_->dir() + "/worker.stderr";
  pid_ = SpawnProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       ECHO_WORKER_PATH, "-log-level", "warn"},
                      {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "TZ=UTC"}, stderr_path_);
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(
      client_->WaitFor([](const auto& r) { return CountEvents(r, kStartedCode) == 1; }, kLong))
      << Stderr();
  for (size_t i = 0; i < kJobs; ++i)
    ASSERT_TRUE(Dispatch(std::string("m").append(std::to_string(i))).ok);
  ASSERT_TRUE(WaitForEnds(kJobs, std::chrono::seconds(60))) << Stderr();
  ExpectEachJobTransmittedOnce(kJobs);
  EXPECT_EQ(Stderr(), "");
  // The quota was met, by the worker's user: the broker logs each refusal.
  EXPECT_THAT(BusLog(), HasSubstr("UID 65534 exceeded its 'objects' quota")) << BusLog();
}

}  // namespace
}  // namespace tarnwick::worker
