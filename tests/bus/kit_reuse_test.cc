// The test kit as an author uses it, with a real worker program: one
// dispatcher double serves two runs of the worker one after the other. Once
// the first run's events are cleared, the second run's STARTED is awaited,
// not found at once among the first run's, and what the double records is
// the second run's alone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tarnwick/testing/bus_daemon.h"
#include "tarnwick/testing/dispatcher_double.h"
#include "tarnwick/testing/worker_process.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// The unique name that owns the echo worker's bus name now.
std::string WorkerOwner(DispatcherDouble& dispatcher) {
  const Reply reply = dispatcher.peer().Call(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      [](sd_bus_message* m) {
        sd_bus_message_append(m, "s", DispatcherDouble::WorkerName("echo").c_str());
      });
  return reply.ok && !reply.body.empty() ? reply.body[0].s : "";
}

TEST(KitReuseTest, SecondWorkerRunOnOneDoubleSeesOnlyItsOwnEvents) {
  auto [bus, bus_err] = PrivateBus::Start();
  ASSERT_FALSE(bus_err) << bus_err.Text();
  auto [dispatcher, double_err] = DispatcherDouble::Start(bus->address());
  ASSERT_FALSE(double_err) << double_err.Text();
  ASSERT_FALSE(dispatcher->WatchEvents());

  std::string first_owner;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    if (run == 2) dispatcher->ClearEvents();
    auto [worker, worker_err] = WorkerProcess::Start({ECHO_WORKER_PATH}, bus->address());
    ASSERT_FALSE(worker_err) << worker_err.Text();
    Error started = dispatcher->AwaitEvent(DispatcherDouble::kStarted, "", 10s);
    ASSERT_FALSE(started) << started.Text() << "\n" << worker->Stderr();
    const std::string owner = WorkerOwner(*dispatcher);
    ASSERT_FALSE(owner.empty()) << "the worker owns no name after its STARTED";
    if (run == 1) {
      first_owner = owner;
    } else {
      // The STARTED that was awaited is this run's: the first run's is gone.
      ASSERT_NE(owner, first_owner);
      for (const auto& e : dispatcher->Events()) EXPECT_EQ(e.sender, owner) << e.code;
    }
    // This run serves: a Dispatch right after STARTED is answered and echoed.
    const std::string id = "m" + std::to_string(run);
    const Reply reply = dispatcher->Dispatch("echo", id, {'h', 'i'});
    ASSERT_TRUE(reply.ok) << reply.ToString() << "\n" << worker->Stderr();
    ASSERT_FALSE(dispatcher->AwaitEvent(DispatcherDouble::kEnd, id, 10s));
    ASSERT_EQ(worker->Stop(10s), 0) << worker->Stderr();
    ASSERT_FALSE(dispatcher->AwaitEvent(DispatcherDouble::kStopped, "", 10s));
  }
  // Transmits are the double's own record, kept across the runs.
  EXPECT_EQ(dispatcher->Transmits().size(), 2u);
}

}  // namespace
}  // namespace tarnwick::testing
