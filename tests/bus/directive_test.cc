// The directive rule against the bus itself: NewWorker accepts a directive
// exactly when the bus daemon takes the bus name it forms and sd-bus takes
// the object path, and a worker with the longest accepted directive serves
// under both.
#include <gmock/gmock.h>

#include <systemd/sd-bus.h>

#include <string>

#include "tarnwick/base/format.h"
#include "tarnwick/ipc/interfaces.h"
#include "tests/bus/worker_fixture.h"
#include "worker/object_path.h"

namespace tarnwick::worker {
namespace {

TEST_F(WorkerTest, DirectiveRuleIsWhatTheBusAccepts) {
  const std::string candidates[] = {"echo",
                                    "_",
                                    "_9",
                                    "A9_z",
                                    "Z",
                                    std::string(ipc::kMaxDirectiveSize, 'w'),
                                    std::string(ipc::kMaxDirectiveSize + 1, 'w'),
                                    "",
                                    "9lives",
                                    "7",
                                    "re verse",
                                    "echo-1",
                                    "-x",
                                    "a.b",
                                    ".",
                                    "..",
                                    "a/b",
                                    "a//b/../c/",
                                    "/echo",
                                    "echo/",
                                    "caf\xc3\xa9",
                                    "a:b",
                                    "tab\there"};
  const RxFunc rx = Rx([] { return Error(); });
  for (const std::string& d : candidates) {
    const std::string name = ipc::WorkerBusName(d);
    const auto [requested, refused] = client_->RequestName(name);
    ASSERT_TRUE(requested == 1 || refused) << name << ": " << requested;
    if (!refused) {
      EXPECT_EQ(client_->ReleaseName(name).value, 1u);
    }
    const std::string path = CleanPath(std::string(ipc::kWorkerObjectPathPrefix) + "/" + d);
    int signal = 0;
    client_->Run([&](sd_bus* bus) {
      sd_bus_message* m = nullptr;
      signal = sd_bus_message_new_signal(bus, &m, path.c_str(), kWorkerIface, "Event");
      sd_bus_message_unref(m);
    });
    const bool bus_takes = requested == 1 && signal >= 0;

    auto [w, err] = NewWorker(d, false, {}, nullptr, rx, nullptr);
    EXPECT_EQ(!err, bus_takes) << Quote(d) << ": RequestName " << requested << ", signal from "
                               << Quote(path) << ": " << signal << ", NewWorker: " << err.Text();
  }
}

TEST_F(WorkerTest, LongestDirectiveServesUnderItsNames) {
  WorkerOptions o;
  o.directive = std::string(ipc::kMaxDirectiveSize, 'w');
  StartWorker(o);
  // 255 bytes is D-Bus's limit for a bus name, so the longest directive has to fill it exactly.
  ASSERT_EQ(worker_->BusName().size(), 255u);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, "/com/orvane/Tarnwick1/Worker1/" + o.directive);
  // The call is addressed by both long names, so a reply shows that the bus routes the name and
  // the worker answers at the path.
  const testing::Reply r =
      client_->Call(worker_->BusName(), worker_->ObjectPath(),
                    std::string(ipc::kIntrospectableInterface), "Introspect", {}, kLong);
  ASSERT_TRUE(r.ok) << r.ToString();
  EXPECT_EQ(r.body.at(0).s, ipc::kIntrospectionDocument);
}

}  // namespace
}  // namespace tarnwick::worker
