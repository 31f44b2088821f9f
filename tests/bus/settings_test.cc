// What a program sets up before Connect: the settings hold as they were
// given, and once Connect has begun they are fixed: a setter fails and
// changes nothing, whichever thread calls it and however close to Connect.
// Connect itself runs once.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/bus/worker_fixture.h"

namespace tarnwick::worker {
namespace {

using ::testing::HasSubstr;

constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kMetricsIface[] = "com.orvane.Tarnwick1.Worker1.Metrics1";

class SettingsTest : public WorkerTest {
 protected:
  // A gauge of the metrics interface, as a peer reads it.
  uint64_t Gauge(const char* property) {
    testing::Reply r = CallWorker(kProperties, "Get", [&](sd_bus_message* m) {
      sd_bus_message_append(m, "ss", kMetricsIface, property);
    });
    EXPECT_TRUE(r.ok) << r.ToString();
    if (!r.ok || r.body.empty() || r.body[0].items.empty()) return 0;
    return r.body[0].items[0].u;
  }
};

// Each setter, as a program calls it once Connect has begun: refused with
// its name in the error, and what the bus sees of the setting is what was
// set before Connect.
TEST_F(SettingsTest, SettersAreRefusedOnceConnected) {
  WorkerOptions o;
  o.max_jobs = 3;
  StartWorker(o);
  ASSERT_EQ(Gauge("JobsMax"), 3u);
  const uint64_t memory = Gauge("JobMemoryMaxBytes");
  ASSERT_EQ(memory, Worker::kDefaultMaxJobMemory);

  struct Case {
    const char* setter;
    std::function<Error(Worker&)> set;
  };
  const std::vector<Case> cases = {
      {"SetMaxJobs", [](Worker& w) { return w.SetMaxJobs(7); }},
      {"SetMaxJobMemory", [](Worker& w) { return w.SetMaxJobMemory(4096); }},
      {"SetStopDeadline", [](Worker& w) { return w.SetStopDeadline(std::chrono::seconds(0)); }},
      {"SetMaxMessageSize", [](Worker& w) { return w.SetMaxMessageSize(1024); }},
      {"EnableCancel", [](Worker& w) { return w.EnableCancel(); }},
  };
  for (const Case& c : cases) {
    Error err = c.set(*worker_);
    ASSERT_TRUE(err) << c.setter << " was accepted after Connect began";
    EXPECT_EQ(err.Text(),
              std::string(c.setter) + ": the settings cannot change once Connect has begun");
  }
  EXPECT_EQ(Gauge("JobsMax"), 3u);
  EXPECT_EQ(Gauge("JobMemoryMaxBytes"), memory);
  // Cancellation stays off.
  EXPECT_EQ(worker_->CancelJob("m1").Text(), "cancellation by id is not enabled");
}

// The refused SetStopDeadline(0) leaves the default deadline: a stop waits
// for the running job, which ends with its END before STOPPED, where a
// deadline of zero would have cut it short.
TEST_F(SettingsTest, RefusedStopDeadlineLeavesTheStopAsItWas) {
  WorkerOptions o;
  o.async_rx = [](Worker& w, const std::string&, const std::string&, const std::string&,
                  const StringMap&, const Payload&) -> Job {
    co_await w.Sleep(std::chrono::seconds(1));
    co_return Error();
  };
  StartWorker(o);
  ASSERT_TRUE(worker_->SetStopDeadline(std::chrono::milliseconds(0)));
  ASSERT_TRUE(Dispatch("m1").ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kBeginCode, 1, kLong));
  EXPECT_FALSE(StopWorker());
  ASSERT_TRUE(WaitForEventCount(*client_, kStoppedCode, 1, kLong));
  std::vector<uint32_t> codes;
  for (const Event& e : Events()) codes.push_back(e.code);
  EXPECT_THAT(codes, ::testing::ElementsAre(kStartedCode, kBeginCode, kEndCode, kStoppedCode));
}

// Before Connect the settings take effect, also when several threads set
// them at once.
TEST_F(SettingsTest, SettersBeforeConnectTakeEffect) {
  auto [w, err] = NewWorker("echo", false, {}, CancelRxFunc(), Rx([] { return Error(); }), {});
  ASSERT_FALSE(err) << err.Text();
  worker_ = std::move(w);
  std::vector<std::thread> setters;
  std::atomic<int> refused{0};
  setters.emplace_back([&] { refused += static_cast<bool>(worker_->SetMaxJobs(5)); });
  setters.emplace_back([&] { refused += static_cast<bool>(worker_->SetMaxJobMemory(1 << 20)); });
  setters.emplace_back([&] { refused += static_cast<bool>(worker_->EnableCancel()); });
  for (std::thread& t : setters) t.join();
  EXPECT_EQ(refused.load(), 0);
  connect_thread_ = std::thread([this] { connect_err_ = worker_->Connect(quit_); });
  ASSERT_TRUE(WaitForEventCount(*client_, kStartedCode, 1, kLong)) << Logs();
  EXPECT_EQ(Gauge("JobsMax"), 5u);
  EXPECT_EQ(Gauge("JobMemoryMaxBytes"), uint64_t{1} << 20);
  // Cancellation is on: an id with no job is missing, not unsupported.
  EXPECT_THAT(worker_->CancelJob("m1").Text(), HasSubstr("does not exist and cannot be canceled"));
}

// A setter racing Connect from another thread: each call either takes
// effect (before Connect began) or is refused (after), never both and never
// neither: what the worker serves with is the last value accepted.
TEST_F(SettingsTest, SetterRacingConnectTakesEffectOrIsRefused) {
  auto [w, err] = NewWorker("echo", false, {}, CancelRxFunc(), Rx([] { return Error(); }), {});
  ASSERT_FALSE(err) << err.Text();
  worker_ = std::move(w);
  std::atomic<size_t> accepted{0};
  Error refusal;
  std::thread setter([&] {
    // Bounded, so that a setter that is never refused fails the test
    // instead of hanging it.
    for (size_t jobs = 1; jobs < 100'000'000; ++jobs) {
      if ((refusal = worker_->SetMaxJobs(jobs))) return;
      accepted = jobs;
    }
  });
  // Connect begins while the setter is at work.
  connect_thread_ = std::thread([this, &accepted] {
    while (accepted.load() == 0) std::this_thread::yield();
    connect_err_ = worker_->Connect(quit_);
  });
  setter.join();
  ASSERT_TRUE(refusal) << "SetMaxJobs was never refused";
  EXPECT_THAT(refusal.Text(), HasSubstr("SetMaxJobs: "));
  ASSERT_TRUE(WaitForEventCount(*client_, kStartedCode, 1, kLong)) << Logs();
  EXPECT_EQ(Gauge("JobsMax"), accepted.load());
}

// Connect runs once: a second call, while the first serves or after it
// returned, fails at once and touches neither the bus nor the first.
TEST_F(SettingsTest, ConnectRunsOnce) {
  StartWorker();
  SignalQueue other;
  Error again = worker_->Connect(other);
  EXPECT_EQ(again.Text(), "Connect may be called only once");
  // The first still serves, and stops on its own queue.
  ASSERT_TRUE(Dispatch("m1").ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 1, kLong));
  EXPECT_FALSE(StopWorker());
  ASSERT_TRUE(WaitForEventCount(*client_, kStoppedCode, 1, kLong));
  again = worker_->Connect(other);
  EXPECT_EQ(again.Text(), "Connect may be called only once");
  std::this_thread::sleep_for(kShort);
  EXPECT_EQ(CountEvents(client_->Received(), kStartedCode), 1u);
  EXPECT_EQ(CountEvents(client_->Received(), kStoppedCode), 1u);
}

}  // namespace
}  // namespace tarnwick::worker
