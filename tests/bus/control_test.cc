// The operators' control on the worker's object: Quiet keeps new messages
// out while what runs goes on, Resume lets them in again, CancelJob ends one
// running job by its id; only root may do any of it.
#include <gmock/gmock.h>

#include <chrono>
#include <string>
#include <thread>

#include "tarnwick/ipc/errors.h"
#include "tests/bus/worker_fixture.h"
#include "worker/log_control.h"

namespace tarnwick::worker {
namespace {

using testing::Reply;

constexpr char kControl[] = "com.orvane.Tarnwick1.Worker1.Control1";
constexpr char kMetricsIface[] = "com.orvane.Tarnwick1.Worker1.Metrics1";

// Pauses for the metadata's "ms" (a minute without it).
Job PausingJob(Worker& w, const std::string&, const std::string&, const std::string&,
               const StringMap& metadata, const Payload&) {
  const auto it = metadata.find("ms");
  co_await w.Sleep(
      std::chrono::milliseconds(it != metadata.end() ? std::stoi(it->second) : 60'000));
  co_return Error();
}

class ControlTest : public WorkerTest {
 protected:
  void TearDown() override {
    SetLogControlAdminUidForTesting(0);
    WorkerTest::TearDown();
  }

  void Start(bool cancellable = true) {
    WorkerOptions o;
    o.async_rx = PausingJob;
    o.async_cancel_rx = CancelRunningJob;
    o.enable_cancel = cancellable;
    o.stop_deadline = std::chrono::milliseconds(100);  // the minute-long jobs are cut at the end
    StartWorker(o);
  }

  Reply Control(const char* member, const std::string& id = "") {
    if (std::string(member) != "CancelJob") return CallWorker(kControl, member);
    return CallWorker(kControl, member,
                      [=](sd_bus_message* m) { sd_bus_message_append(m, "s", id.c_str()); });
  }

  uint64_t Metric(const char* name) {
    Reply r = CallWorker("org.freedesktop.DBus.Properties", "Get", [=](sd_bus_message* m) {
      sd_bus_message_append(m, "ss", kMetricsIface, name);
    });
    EXPECT_TRUE(r.ok) << r.ToString();
    if (!r.ok || r.body.empty() || r.body[0].items.empty()) return ~uint64_t{0};
    return r.body[0].items[0].u;
  }
};

// Quiet refuses a new Dispatch before BEGIN with its own error, while a job
// that runs goes on to its END and a Cancel is still served; the gauge and
// the counter show it; Resume admits again. Quiet twice is no error.
TEST_F(ControlTest, QuietRefusesNewMessagesWhileRunningOnesEnd) {
  Start();
  ASSERT_TRUE(Dispatch("long", "", {{"ms", "60000"}}).ok);
  ASSERT_TRUE(Dispatch("short", "", {{"ms", "300"}}).ok);
  EXPECT_EQ(Metric("Quiet"), 0u);

  ASSERT_TRUE(Control("Quiet").ok);
  ASSERT_TRUE(Control("Quiet").ok);
  EXPECT_EQ(Metric("Quiet"), 1u);
  Reply refused = Dispatch("new");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error_name, ipc::kQuietErrorName);
  EXPECT_EQ(refused.error_message,
            "the worker is quiet: an operator keeps it from taking new messages until it is "
            "resumed; hand this one to another worker or try again later");
  EXPECT_EQ(EventsFor(kBeginCode, "new"), 0u);
  EXPECT_EQ(Metric("DispatchesRefusedQuiet"), 1u);

  // What ran goes on: the short one ends by itself, the long one by a Cancel.
  EXPECT_TRUE(WaitForEndOf("short")) << Logs();
  EXPECT_TRUE(Cancel("c1", "long").ok);
  EXPECT_TRUE(WaitForEndOf("long")) << Logs();
  EXPECT_TRUE(WaitForLog("quiet: new messages are refused until the worker is resumed"));

  ASSERT_TRUE(Control("Resume").ok);
  EXPECT_EQ(Metric("Quiet"), 0u);
  ASSERT_TRUE(Dispatch("after", "", {{"ms", "1"}}).ok);
  EXPECT_TRUE(WaitForEndOf("after"));
  EXPECT_EQ(Metric("DispatchesRefusedQuiet"), 1u);
}

// CancelJob ends the one job it names, with one END, and leaves the others
// running; an id that no job runs under, or no cancellation at all, is
// refused with a text that says so.
TEST_F(ControlTest, CancelJobEndsOneJob) {
  Start();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(Dispatch(id).ok);
  ASSERT_TRUE(Control("CancelJob", "b").ok);
  ASSERT_TRUE(WaitForEndOf("b"));
  // A handler's count drops just after its END went out.
  const auto until = std::chrono::steady_clock::now() + kLong;
  while (worker_->RunningHandlers() != 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(worker_->RunningHandlers(), 2u);
  EXPECT_EQ(EventsFor(kEndCode, "a") + EventsFor(kEndCode, "c"), 0u);

  Reply again = Control("CancelJob", "b");
  EXPECT_EQ(again.error_name, ipc::kFailedErrorName);
  EXPECT_EQ(again.error_message, "message with given id: b does not exist and cannot be canceled");
  // The END of b went out once.
  ASSERT_TRUE(Control("CancelJob", "a").ok);
  ASSERT_TRUE(WaitForEndOf("a"));
  EXPECT_EQ(EventsFor(kEndCode, "b"), 1u);
  EXPECT_EQ(EventsFor(kEndCode, "a"), 1u);

  Reply no_args = CallWorker(kControl, "CancelJob");
  EXPECT_EQ(no_args.error_name, ipc::kInvalidArgsErrorName);
}

TEST_F(ControlTest, WithoutCancellationCancelJobSaysSo) {
  Start(/*cancellable=*/false);
  ASSERT_TRUE(Dispatch("a").ok);
  Reply r = Control("CancelJob", "a");
  EXPECT_EQ(r.error_name, ipc::kNotSupportedErrorName);
  EXPECT_EQ(r.error_message, "this worker cannot cancel a job: cancellation by id is not enabled");
  EXPECT_EQ(worker_->RunningHandlers(), 1u);
  // Quiet needs no cancellation.
  EXPECT_TRUE(Control("Quiet").ok);
}

// Anyone but root is refused each method and changes nothing. The tests run
// as root: the admin uid is moved elsewhere, so the refusal shows that the
// worker asked the bus who the caller is.
TEST_F(ControlTest, CallerWhoIsNotRootIsRefused) {
  Start();
  ASSERT_TRUE(Dispatch("a").ok);
  SetLogControlAdminUidForTesting(4242);
  for (const char* member : {"Quiet", "Resume", "CancelJob"}) {
    Reply r = Control(member, "a");
    EXPECT_EQ(r.error_name, ipc::kAccessDeniedErrorName) << member;
    EXPECT_EQ(r.error_message, "Only root may quiet, resume or cancel the jobs of this worker");
  }
  EXPECT_EQ(Metric("Quiet"), 0u);
  EXPECT_EQ(worker_->RunningHandlers(), 1u);
  EXPECT_TRUE(Dispatch("b").ok);

  SetLogControlAdminUidForTesting(0);
  EXPECT_TRUE(Control("Quiet").ok);
  EXPECT_EQ(Metric("Quiet"), 1u);
}

}  // namespace
}  // namespace tarnwick::worker
