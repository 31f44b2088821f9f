// The example wait-worker as a process on a private bus (either kind): a
// Cancel ends a job that waits a minute at once, the newest job under a
// reused id first, and a job that runs its length answers the dispatcher.
#include <gmock/gmock.h>

#include <chrono>

#include "tests/bus/echo_program_fixture.h"

namespace tarnwick::worker {
namespace {

using ::testing::HasSubstr;

constexpr char kWaitName[] = "com.orvane.Tarnwick1.Worker1.wait";
constexpr char kWaitPath[] = "/com/orvane/Tarnwick1/Worker1/wait";

class WaitWorkerTest : public EchoProgramTest {
 protected:
  void StartWaitWorker() {
    stderr_path_ = bus_->dir() + "/wait-worker.stderr";
    pid_ = SpawnProcess({WAIT_WORKER_PATH, "-v"}, {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address()},
                        stderr_path_);
    ASSERT_GT(pid_, 0) << "cannot start " << WAIT_WORKER_PATH;
    ASSERT_TRUE(
        client_->WaitFor([](const auto& r) { return CountEvents(r, kStartedCode) == 1; }, kLong))
        << Stderr();
  }

  testing::Reply DispatchWait(const std::string& id, const std::string& response_to,
                              const StringMap& metadata = {}) {
    return client_->Call(
        kWaitName, kWaitPath, kWorkerIface, "Dispatch",
        [=](sd_bus_message* m) {
          sd_bus_message_append(m, "sss", "wait", id.c_str(), response_to.c_str());
          EXPECT_FALSE(testing::AppendStringMap(m, metadata));
          EXPECT_FALSE(testing::AppendBytes(m, {'h', 'i'}));
        },
        kLong);
  }

  testing::Reply CancelWait(const std::string& id, const std::string& cancel_id) {
    return client_->Call(
        kWaitName, kWaitPath, kWorkerIface, "Cancel",
        [=](sd_bus_message* m) {
          sd_bus_message_append(m, "sss", "wait", id.c_str(), cancel_id.c_str());
        },
        kLong);
  }

  bool WaitForEnd(const std::string& id, const std::string& response_to,
                  std::chrono::milliseconds deadline = kLong) {
    return client_->WaitFor(
        [&](const auto& r) {
          for (const Event& e : EventsIn(r)) {
            if (e.code == kEndCode && e.id == id && e.response_to == response_to) return true;
          }
          return false;
        },
        deadline);
  }
};

// A job waiting a minute ends at once on a cancel: its END comes within a
// second or so (the deadline here is generous, for loaded machines and the
// sanitizer builds; the time taken is recorded), and it sends nothing.
TEST_F(WaitWorkerTest, CancelEndsAMinuteLongWaitAtOnce) {
  StartWaitWorker();
  ASSERT_TRUE(DispatchWait("long", "").ok);
  ASSERT_TRUE(WaitForStderr("message \"long\" waits 60s")) << Stderr();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(CancelWait("c1", "long").ok);
  ASSERT_TRUE(WaitForEnd("long", "", std::chrono::seconds(10))) << Stderr();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  RecordProperty("cancel_to_end_ms", static_cast<int>(took.count()));
  EXPECT_TRUE(WaitForStderr("message \"long\" cancelled"));
  EXPECT_TRUE(dispatcher_->Transmits().empty());
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(), 0) << Stderr();
}

// A cancel while the job waits for the dispatcher's answer ends that wait
// too: the call's error is the cancel, which the job takes for no failure,
// so nothing is logged as one.
TEST_F(WaitWorkerTest, CancelWhileTheDispatcherHasNotAnswered) {
  dispatcher_->AnswerNext(testing::DispatcherDouble::TransmitAnswer::Never());
  StartWaitWorker();
  ASSERT_TRUE(DispatchWait("held", "", {{"seconds", "0"}}).ok);
  ASSERT_TRUE(dispatcher_->WaitForTransmits(1, kLong)) << Stderr();
  ASSERT_TRUE(CancelWait("c1", "held").ok);
  ASSERT_TRUE(WaitForEnd("held", "")) << Stderr();
  ASSERT_TRUE(WaitForEnd("c1", "")) << Stderr();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(), 0) << Stderr();
  EXPECT_THAT(Stderr(), Not(HasSubstr("cannot call rx")));
  EXPECT_THAT(Stderr(), Not(HasSubstr("was terminated")));
}

// Under a reused id the newest running job is cancelled first, then the
// earlier one; a job that runs its length answers once, and a cancel of an
// id with no running job is logged.
TEST_F(WaitWorkerTest, ReusedIdAndJobsThatRunTheirLength) {
  StartWaitWorker();
  ASSERT_TRUE(DispatchWait("dup", "first").ok);
  ASSERT_TRUE(DispatchWait("dup", "second").ok);
  ASSERT_TRUE(DispatchWait("dup", "quick", {{"seconds", "0"}}).ok);
  ASSERT_TRUE(WaitForEnd("dup", "quick"));
  ASSERT_TRUE(dispatcher_->WaitForTransmits(1, kLong));
  EXPECT_EQ(dispatcher_->Transmits()[0].response_to, "dup");

  ASSERT_TRUE(CancelWait("c1", "dup").ok);
  ASSERT_TRUE(WaitForEnd("dup", "second"));
  EXPECT_FALSE(WaitForEnd("dup", "first", kShort));
  ASSERT_TRUE(CancelWait("c2", "dup").ok);
  ASSERT_TRUE(WaitForEnd("dup", "first"));
  ASSERT_TRUE(CancelWait("c3", "dup").ok);
  EXPECT_TRUE(
      WaitForStderr("callback function cancelRx() was terminated: message with given id: "
                    "dup does not exist and cannot be canceled"));
  EXPECT_EQ(dispatcher_->Transmits().size(), 1u);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(), 0) << Stderr();
  EXPECT_THAT(Stderr(), Not(HasSubstr("ended without END")));
}

}  // namespace
}  // namespace tarnwick::worker
