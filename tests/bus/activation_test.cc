// A worker started by bus activation: the call that started it waits in the
// bus until the worker owns its name, and is handed over at once then. The
// worker must announce STARTED before anything it sends about that call.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include <fstream>

#include "tests/bus/echo_program_fixture.h"

namespace tarnwick::worker {
namespace {

class ActivationTest : public EchoProgramTest {
 protected:
  void SetUp() override {
    if (testing::PrivateBus::IsBroker()) {
      GTEST_SKIP() << "needs dbus-daemon: activation from a service file (dbus-broker activates "
                      "only through its controller, in a deployment through systemd units)";
    }
    service_dir_ = "/tmp/tarnwick-activation-" + std::to_string(getpid());
    mkdir(service_dir_.c_str(), 0755);
    std::ofstream(service_dir_ + "/" + kWorkerName + ".service")
        << "[D-BUS Service]\nName=" << kWorkerName << "\nExec=" << ECHO_WORKER_PATH << " -loop 2\n";
    bus_options_.servicedirs = {service_dir_};
    EchoProgramTest::SetUp();
  }
  void TearDown() override {
    EchoProgramTest::TearDown();  // the bus goes, and the worker it started ends with it
    if (service_dir_.empty()) return;
    unlink((service_dir_ + "/" + kWorkerName + ".service").c_str());
    rmdir(service_dir_.c_str());
  }

  std::string service_dir_;
};

TEST_F(ActivationTest, StartedComesBeforeAnythingAboutTheCallThatStartedTheWorker) {
  // Several rounds: the fault showed up as a race.
  for (int round = 0; round < 3; ++round) {
    client_->ClearReceived();
    const std::string id = std::string("m").append(std::to_string(round));
    testing::Reply r = Dispatch(id);
    ASSERT_TRUE(r.ok) << r.ToString();
    ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 1, kLong));

    std::vector<std::string> order;
    for (const auto& m : client_->Received()) {
      if (m.type == SD_BUS_MESSAGE_METHOD_RETURN && m.sender != "org.freedesktop.DBus") {
        order.push_back("reply");
      }
      for (uint32_t code : {kStartedCode, kBeginCode, kWorkingCode, kEndCode}) {
        if (IsEvent(m, code)) order.push_back(ipc::String(ipc::WorkerEventName(code)));
      }
    }
    EXPECT_THAT(order, ::testing::ElementsAre("STARTED", "BEGIN", "reply", "WORKING", "END"))
        << "round " << round;
    ASSERT_TRUE(dispatcher_->WaitForTransmits(2 * (round + 1), kLong));

    // Stop the activated worker; the next call starts a fresh one.
    auto owner = AskBusAboutWorker("GetConnectionUnixProcessID");
    ASSERT_TRUE(owner.ok) << owner.ToString();
    const pid_t pid = static_cast<pid_t>(owner.body[0].u);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(WaitForEventCount(*client_, kStoppedCode, 1, kLong));
    const auto until = std::chrono::steady_clock::now() + kLong;
    for (;;) {
      auto has = AskBusAboutWorker("NameHasOwner");
      ASSERT_TRUE(has.ok) << has.ToString();
      if (!has.body[0].b) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the stopped worker keeps its name";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace
}  // namespace tarnwick::worker
