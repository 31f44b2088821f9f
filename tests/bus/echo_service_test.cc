// The echo job served in this process: two echo services, each behind a
// worker of its own on one private bus, keep their own settings and their
// own running jobs, even for one message id.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "echo/echo.h"
#include "tarnwick/ipc/interfaces.h"
#include "tests/bus/worker_fixture.h"

namespace tarnwick::worker {
namespace {

using echo::Duration;
using echo::EchoService;
using echo::EchoSettings;
using testing::DispatcherDouble;

constexpr char kSecondDirective[] = "second";

size_t Entries(EchoService& service) {
  size_t n = 0;
  service.runningEchoes().Visit([&](std::string_view, const auto&) { ++n; });
  return n;
}

size_t TransmitsFor(const DispatcherDouble& dispatcher, const std::string& addr,
                    const std::string& response_to) {
  size_t n = 0;
  for (const auto& t : dispatcher.Transmits()) n += t.addr == addr && t.response_to == response_to;
  return n;
}

class EchoServiceTest : public WorkerTest {
 protected:
  void TearDown() override {
    if (second_thread_.joinable()) {
      second_quit_.Notify(SIGTERM);
      second_thread_.join();
    }
    second_.reset();
    WorkerTest::TearDown();
  }

  // A second worker in this process, for the directive "second", served by
  // `service`; waits until it has its bus name.
  void StartSecondWorker(EchoService& service) {
    auto [w, err] = NewWorker(kSecondDirective, false, {{"DispatchedAt", ""}, {"Version", "1"}},
                              service.CancelHandler(), service.Handler(), nullptr);
    ASSERT_FALSE(err) << err.Text();
    second_ = std::move(w);
    second_thread_ = std::thread([this] { (void)second_->Connect(second_quit_); });
    const std::string name = ipc::WorkerBusName(kSecondDirective);
    const auto until = std::chrono::steady_clock::now() + kLong;
    while (std::chrono::steady_clock::now() < until) {
      const testing::Reply r = client_->Call(
          "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
          [&](sd_bus_message* m) { sd_bus_message_append(m, "s", name.c_str()); }, kLong);
      if (r.ok && !r.body.empty() && r.body[0].b) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the second worker never took its bus name; log:\n" << Logs();
  }

  testing::Reply CallSecond(const std::string& member, std::function<void(sd_bus_message*)> fill) {
    return client_->Call(ipc::WorkerBusName(kSecondDirective),
                         std::string(ipc::kWorkerObjectPathPrefix) + "/" + kSecondDirective,
                         kWorkerIface, member, std::move(fill), kLong);
  }

  // Made by the test before its workers; they outlive both workers (members
  // go after TearDown has stopped them), as the workers' jobs refer to them.
  std::unique_ptr<EchoService> slow_;
  std::unique_ptr<EchoService> quick_;
  std::unique_ptr<Worker> second_;
  SignalQueue second_quit_;
  std::thread second_thread_;
};

TEST_F(EchoServiceTest, TwoServicesInOneProcessKeepTheirSettingsAndJobs) {
  slow_ = std::make_unique<EchoService>(
      EchoSettings{.sleep = std::chrono::milliseconds(500), .loop = 3});
  quick_ = std::make_unique<EchoService>(EchoSettings{.sleep = Duration::zero(), .loop = 1});
  WorkerOptions o;
  o.async_rx = slow_->Handler();
  o.async_cancel_rx = slow_->CancelHandler();
  ASSERT_NO_FATAL_FAILURE(StartWorker(o));
  ASSERT_NO_FATAL_FAILURE(StartSecondWorker(*quick_));

  // One message id at both: the slow one starts its three paused sends, the
  // quick one sends once, at once, and ends.
  ASSERT_TRUE(Dispatch("same").ok);
  const testing::Reply quick_dispatch = CallSecond("Dispatch", [](sd_bus_message* m) {
    sd_bus_message_append(m, "sss", "second-addr", "same", "");
    EXPECT_FALSE(testing::AppendStringMap(m, {}));
    EXPECT_FALSE(testing::AppendBytes(m, {'h', 'i'}));
  });
  ASSERT_TRUE(quick_dispatch.ok) << quick_dispatch.error_name;
  const std::string second_path =
      std::string(ipc::kWorkerObjectPathPrefix) + "/" + kSecondDirective;
  ASSERT_TRUE(client_->WaitFor(
      [&](const auto& r) {
        for (const Event& e : EventsIn(r)) {
          if (e.code == 2 && e.id == "same" && e.path == second_path) return true;
        }
        return false;
      },
      kLong))
      << "the quick job did not end; log:\n"
      << Logs();

  // A cancel for that id at the quick worker finds no job of its own; the
  // slow worker's job under the same id must not be reached by it.
  const testing::Reply cancel = CallSecond("Cancel", [](sd_bus_message* m) {
    sd_bus_message_append(m, "sss", kSecondDirective, "c1", "same");
  });
  ASSERT_TRUE(cancel.ok) << cancel.error_name;
  ASSERT_TRUE(WaitForLog("message with given id: same does not exist and cannot be canceled"))
      << Logs();

  if (Error e = dispatcher_->AwaitTransmits(4, kLong)) FAIL() << e.Text();
  ASSERT_TRUE(client_->WaitFor([](const auto& r) { return CountEvents(r, 2) >= 3; }, kLong))
      << "not every job ended; log:\n"
      << Logs();
  std::this_thread::sleep_for(kShort);  // nothing more may come
  EXPECT_EQ(TransmitsFor(*dispatcher_, "echo", "same"), 3u);
  EXPECT_EQ(TransmitsFor(*dispatcher_, "second-addr", "same"), 1u);
  EXPECT_EQ(dispatcher_->Transmits().size(), 4u);
  EXPECT_EQ(Entries(*slow_), 0u);
  EXPECT_EQ(Entries(*quick_), 0u);
}

}  // namespace
}  // namespace tarnwick::worker
