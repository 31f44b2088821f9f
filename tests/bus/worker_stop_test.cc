// The library's stop, with handlers of both forms in this process: jobs
// that end within the deadline get END before STOPPED; jobs cut short get
// none, are never resumed, and cannot send after STOPPED; and a dispatcher
// that changes owner under waiting calls is reported.
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "tests/bus/worker_fixture.h"

namespace tarnwick::worker {
namespace {

using testing::DispatcherDouble;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;

// A gate a blocking handler waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class WorkerStopTest : public WorkerTest {
 protected:
  // Sends the stop notification without waiting for Connect.
  std::future<Error> StopAsync() {
    quit_.Notify(SIGTERM);
    return std::async(std::launch::async, [this] {
      connect_thread_.join();
      return connect_err_;
    });
  }
};

// A blocking handler that finishes within the deadline: its END, then
// STOPPED, and Connect returns success.
TEST_F(WorkerStopTest, BlockingHandlerEndsBeforeStopped) {
  Gate gate;
  WorkerOptions o;
  o.rx = Rx([&] {
    gate.Wait();
    return Error();
  });
  StartWorker(o);
  ASSERT_TRUE(Dispatch("b1").ok);
  auto stopped = StopAsync();
  EXPECT_FALSE(WaitForEventCount(*client_, kStoppedCode, 1, kShort)) << "did not wait for b1";
  Reply refused = Dispatch("b2");
  EXPECT_EQ(refused.error_name, "com.orvane.Tarnwick1.Worker1.Stopping");
  gate.Open();
  ASSERT_EQ(stopped.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  ASSERT_TRUE(WaitForEventCount(*client_, kStoppedCode, 1, kLong));
  const auto events = Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].code, kEndCode);
  EXPECT_EQ(events[events.size() - 2].id, "b1");
  EXPECT_EQ(events.back().code, kStoppedCode);
}

// A blocking handler still running at the deadline: STOPPED without its
// END, an error line that names it, and what it tries afterwards fails without
// reaching the bus.
TEST_F(WorkerStopTest, BlockingHandlerCutAtTheDeadline) {
  Gate gate;
  std::promise<std::string> after_stop;
  WorkerOptions o;
  o.stop_deadline = std::chrono::milliseconds(200);
  o.rx = Rx([&](const Dispatched& m) {
    gate.Wait();
    const auto said = [](const Error& e) {
      return e.Text() + " (" + std::string(ErrorCodeName(e.Code())) + ")";
    };
    const std::string emit = said(m.worker.EmitEvent(ipc::WorkerEventName::kWorking, m.id, "", {}));
    const std::string transmit =
        said(m.worker.Transmit(m.addr, "new", m.id, m.metadata, m.data).err);
    const std::string feature = said(m.worker.SetFeature("DispatchedAt", "late"));
    after_stop.set_value(emit + "|" + transmit + "|" + feature);
    return Error::New("ended late");
  });
  StartWorker(o);
  ASSERT_TRUE(Dispatch("slow").ok);
  EXPECT_FALSE(StopWorker());
  ASSERT_TRUE(WaitForEventCount(*client_, kStoppedCode, 1, kLong));
  EXPECT_TRUE(WaitForLog("stopping with 1 job still running, ended without END: \"slow\"\n"));

  gate.Open();
  auto texts = after_stop.get_future();
  ASSERT_EQ(texts.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(texts.get(),
            "the worker has stopped (stopping)|the worker has stopped (stopping)|the worker has "
            "stopped (stopping)");
  std::this_thread::sleep_for(kShort);
  EXPECT_EQ(CountEvents(client_->Received(), kEndCode), 0u);
  EXPECT_EQ(dispatcher_->Transmits().size(), 0u);
  EXPECT_EQ(worker_->GetFeature("DispatchedAt"), "late");  // kept, not announced
  EXPECT_THAT(Logs(), Not(HasSubstr("ended late")));
  EXPECT_THAT(Logs(), Not(HasSubstr("cannot emit event")));
}

// Coroutine jobs cut at the deadline, one pausing and one waiting for the
// dispatcher: neither is resumed after STOPPED, not even by a reply that
// comes later, and both are destroyed with the worker.
TEST_F(WorkerStopTest, SuspendedJobsCutAtTheDeadlineAreNeverResumed) {
  std::mutex mu;
  std::shared_ptr<sd_bus_message> held;  // guarded by mu
  std::condition_variable held_cv;
  dispatcher_->SetResponder([&](sd_bus_message* call, const DispatcherDouble::Transmit&) {
    std::lock_guard<std::mutex> lock(mu);
    held = testing::Hold(call);
    held_cv.notify_all();
  });
  std::atomic<int> resumed{0};
  WorkerOptions o;
  o.stop_deadline = std::chrono::milliseconds(200);
  o.async_rx = [&](Worker& w, std::string addr, std::string id, std::string, StringMap metadata,
                   Payload data) -> Job {
    if (id == "pausing") {
      co_await w.Sleep(std::chrono::seconds(2));
    } else {
      TransmitResult r = co_await w.TransmitAsync(addr, "new", id, metadata, data);
      (void)r;
    }
    ++resumed;
    (void)w.SetFeature("DispatchedAt", "resumed");
    co_return Error();
  };
  StartWorker(o);
  ASSERT_TRUE(Dispatch("pausing").ok);
  ASSERT_TRUE(Dispatch("waiting").ok);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(held_cv.wait_for(lock, kLong, [&] { return held != nullptr; }));
  }
  EXPECT_FALSE(StopWorker());
  EXPECT_TRUE(WaitForLog(
      "stopping with 2 jobs still running, ended without END: \"pausing\" \"waiting\"\n"));
  dispatcher_->peer().Run([&](sd_bus*) {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_FALSE(DispatcherDouble::ReplyTransmit(held.get(), 200, {}, {}));
    held.reset();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the pause, too
  EXPECT_EQ(resumed.load(), 0);
  EXPECT_EQ(CountEvents(client_->Received(), kEndCode), 0u);
  EXPECT_EQ(worker_->GetFeature("DispatchedAt"), "");
  worker_.reset();  // destroys the two frames (the sanitizer builds see them go)
}

// The dispatcher leaves its name to another while calls wait for it: the
// worker warns, once per change, and counts the calls left behind.
TEST_F(WorkerStopTest, DispatcherChangesOwnerUnderWaitingCalls) {
  std::mutex mu;
  std::vector<std::shared_ptr<sd_bus_message>> held;  // guarded by mu
  dispatcher_->SetResponder([&](sd_bus_message* call, const DispatcherDouble::Transmit&) {
    std::lock_guard<std::mutex> lock(mu);
    held.push_back(testing::Hold(call));
  });
  WorkerOptions o;
  o.async_rx = [](Worker& w, std::string addr, std::string id, std::string, StringMap metadata,
                  Payload data) -> Job {
    TransmitResult r = co_await w.TransmitAsync(addr, "new-" + id, id, metadata, data);
    co_return r.err;
  };
  StartWorker(o);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(Dispatch(id).ok);
  ASSERT_TRUE(dispatcher_->WaitForTransmits(3, kLong));
  const std::string former = dispatcher_->peer().UniqueName();
  ASSERT_EQ(dispatcher_->peer().ReleaseName(DispatcherDouble::kBusName).value, 1u);
  EXPECT_TRUE(WaitForLog("the owner of com.orvane.Tarnwick1.Dispatcher1 changed from " + former +
                         " to none; 3 calls still wait for a reply from a former owner\n"))
      << Logs();
  EXPECT_EQ(worker_->CallsOnFormerDispatchers(), 3u);
  // Calls that stay on a former owner hold their jobs: said at error level
  // once they have stayed a while.
  EXPECT_TRUE(
      WaitForLog("3 calls to the dispatcher wait for a reply from an owner that has left "
                 "its name; their jobs hold their places until it answers",
                 std::chrono::seconds(30)))
      << Logs();

  auto [next, err] = DispatcherDouble::Start(bus_->address());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(WaitForLog("changed from none to " + next->peer().UniqueName() +
                         "; 3 calls still wait for a reply from a former owner\n"))
      << Logs();

  // The former owner may still answer what it was asked.
  dispatcher_->peer().Run([&](sd_bus*) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& call : held) EXPECT_FALSE(DispatcherDouble::ReplyTransmit(call.get(), 200, {}, {}));
    held.clear();
  });
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 3, kLong));
  EXPECT_EQ(worker_->CallsOnFormerDispatchers(), 0u);
  EXPECT_THAT(Logs(), Not(HasSubstr("cannot call rx")));
}

}  // namespace
}  // namespace tarnwick::worker
