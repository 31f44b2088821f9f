#include "tarnwick/testing/bus_daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tarnwick/testing/bus_peer.h"
#include "tests/testbed/testbed_util.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// True once `pid` no longer runs: gone, or a zombie waiting for a parent that is not us.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool WaitGone(pid_t pid, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (ProcessGone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ProcessGone(pid);
}

TEST(PrivateBusTest, StartsListeningAndCleansUpOnDestruction) {
  auto [bus, err] = PrivateBus::Start();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(bus);
  const pid_t pid = bus->pid();
  const std::string dir = bus->dir();

  EXPECT_GT(pid, 0);
  EXPECT_TRUE(bus->running());
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_TRUE(fs::is_directory(dir));
  if (bus->kind() == BusKind::kDbusDaemon) {
    EXPECT_TRUE(fs::is_regular_file(bus->config_path()));
  }
  EXPECT_TRUE(fs::is_socket(dir + "/bus"));
  EXPECT_EQ(bus->address().rfind("unix:path=" + dir + "/bus", 0), 0u) << bus->address();

  auto [peer, peer_err] = BusPeer::Connect(bus->address());
  ASSERT_FALSE(peer_err) << peer_err.Text();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->UniqueName().rfind(":", 0), 0u) << peer->UniqueName();
  peer.reset();

  bus.reset();
  // Reaped by the destructor: no longer our child, no process with that pid.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(PrivateBusTest, KillStopsTheDaemonAtOnceAndDestructionStillCleansUp) {
  auto [bus, err] = PrivateBus::Start();
  ASSERT_FALSE(err) << err.Text();
  auto [peer, peer_err] = BusPeer::Connect(bus->address());
  ASSERT_FALSE(peer_err) << peer_err.Text();
  const pid_t pid = bus->pid();
  const std::string dir = bus->dir();

  bus->Kill();
  EXPECT_FALSE(bus->running());
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_TRUE(peer->WaitForSignals("org.freedesktop.DBus.Local", "Disconnected", 1, kLong));
  EXPECT_FALSE(peer->connected());

  bus->Kill();  // Idempotent.
  bus.reset();
  EXPECT_FALSE(fs::exists(dir));
}

TEST(PrivateBusTest, BusesAreIndependentOfEachOther) {
  auto [a, a_err] = PrivateBus::Start();
  ASSERT_FALSE(a_err) << a_err.Text();
  auto [b, b_err] = PrivateBus::Start();
  ASSERT_FALSE(b_err) << b_err.Text();
  EXPECT_NE(a->address(), b->address());
  EXPECT_NE(a->dir(), b->dir());

  auto [on_a, on_aerr] = BusPeer::Connect(a->address());
  ASSERT_FALSE(on_aerr) << on_aerr.Text();
  auto [on_b, on_berr] = BusPeer::Connect(b->address());
  ASSERT_FALSE(on_berr) << on_berr.Text();
  EXPECT_EQ(on_a->RequestName("com.example.Shared").value, 1u);
  EXPECT_EQ(on_b->RequestName("com.example.Shared").value, 1u);
}

// The program running is the one TARNWICK_TEST_BUS names, and the bus answers calls that its
// controller serves on dbus-broker (ReloadConfig goes to the controller there; a controller that
// did not answer would leave the call without a reply).
TEST(PrivateBusTest, RunsTheSelectedBus) {
  auto [bus, err] = PrivateBus::Start();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(bus->kind(), SelectedBus());
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(bus->pid()) + "/exe", ec),
            fs::path("/usr/bin") / BusName(bus->kind()));
  auto [peer, peer_err] = BusPeer::Connect(bus->address());
  ASSERT_FALSE(peer_err) << peer_err.Text();
  for (int i = 0; i < 3; ++i) {
    Reply reply = peer->Call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReloadConfig", {}, kLong);
    EXPECT_TRUE(reply.ok) << reply.ToString();
  }
  Reply id = peer->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetId", {}, kLong);
  ASSERT_TRUE(id.ok) << id.ToString();
  EXPECT_EQ(id.body.at(0).s.size(), 32u) << id.ToString();
}

// A value naming no bus is refused rather than quietly running the default one.
TEST(PrivateBusTest, UnknownBusInTheEnvironmentIsRefused) {
  const char* old = getenv("TARNWICK_TEST_BUS");
  const std::string saved = old ? old : "";
  setenv("TARNWICK_TEST_BUS", "dbus-brokr", 1);
  auto [bus, err] = PrivateBus::Start();
  if (old) {
    setenv("TARNWICK_TEST_BUS", saved.c_str(), 1);
  } else {
    unsetenv("TARNWICK_TEST_BUS");
  }
  EXPECT_FALSE(bus);
  EXPECT_EQ(err.Code(), ErrorCode::kInvalidArgument);
  EXPECT_NE(err.Text().find("TARNWICK_TEST_BUS=dbus-brokr"), std::string::npos) << err.Text();
}

TEST(PrivateBusTest, BrokenConfigFailsWithAnError) {
  if (PrivateBus::IsBroker()) GTEST_SKIP() << "needs dbus-daemon: a configuration file";
  PrivateBus::Options options;
  options.extra_config = "<limit name=";  // Not XML.
  auto [bus, err] = PrivateBus::Start(options);
  EXPECT_FALSE(bus);
  ASSERT_TRUE(err);
  // The daemon's own complaint is passed on.
  EXPECT_NE(err.Text().find("bus.conf"), std::string::npos) << err.Text();
}

TEST(PrivateBusTest, ExtraConfigIsApplied) {
  if (PrivateBus::IsBroker()) GTEST_SKIP() << "needs dbus-daemon: configuration XML";
  PrivateBus::Options options;
  options.extra_config =
      "<policy context=\"default\"><deny own=\"com.example.Forbidden\"/></policy>";
  auto [bus, err] = PrivateBus::Start(options);
  ASSERT_FALSE(err) << err.Text();
  auto [peer, peer_err] = BusPeer::Connect(bus->address());
  ASSERT_FALSE(peer_err) << peer_err.Text();
  const Error denied = peer->RequestName("com.example.Forbidden").err;
  EXPECT_EQ(denied.Code(), ErrorCode::kBusFailure);
  EXPECT_EQ(denied.Errno(), EACCES) << denied.Text();
  EXPECT_NE(denied.Text().find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
      << denied.Text();
  const auto allowed = peer->RequestName("com.example.Allowed");
  EXPECT_FALSE(allowed.err) << allowed.err.Text();
  EXPECT_EQ(allowed.value, 1u);
}

TEST(PrivateBusTest, ServiceDirsMakeNamesActivatable) {
  if (PrivateBus::IsBroker()) {
    GTEST_SKIP() << "needs dbus-daemon: activation from service files (dbus-broker activates "
                    "through its controller only)";
  }
  TempDir services;
  ASSERT_FALSE(services.path().empty());
  {
    std::ofstream f(services.path() + "/com.example.Activatable.service");
    f << "[D-BUS Service]\nName=com.example.Activatable\nExec=/bin/false\n";
  }
  PrivateBus::Options options;
  options.servicedirs = {services.path()};
  auto [bus, err] = PrivateBus::Start(options);
  ASSERT_FALSE(err) << err.Text();
  auto [peer, peer_err] = BusPeer::Connect(bus->address());
  ASSERT_FALSE(peer_err) << peer_err.Text();

  Reply reply = peer->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListActivatableNames");
  ASSERT_TRUE(reply.ok) << reply.ToString();
  ASSERT_EQ(reply.signature, "as");
  bool found = false;
  for (const auto& name : reply.body[0].items) found |= name.s == "com.example.Activatable";
  EXPECT_TRUE(found) << reply.ToString();
}

// A test process that dies without cleaning up must not leave its daemon running.
TEST(PrivateBusTest, DaemonDiesWithTheProcessThatStartedIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    auto [bus, err] = PrivateBus::Start();
    std::string report =
        bus ? std::to_string(bus->pid()) + " " + bus->dir() + "\n" : "0 " + err.Text() + "\n";
    ssize_t n = write(fds[1], report.data(), report.size());
    (void)n;
    _exit(0);  // No destructors: the daemon is left behind on purpose.
  }
  close(fds[1]);
  std::string report;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(child, nullptr, 0);

  auto space = report.find(' ');
  ASSERT_NE(space, std::string::npos) << report;
  const pid_t daemon = std::stoi(report.substr(0, space));
  const std::string dir = report.substr(space + 1, report.size() - space - 2);
  ASSERT_GT(daemon, 0) << report;
  EXPECT_TRUE(WaitGone(daemon, kLong));
  if (!ProcessGone(daemon)) kill(daemon, SIGKILL);  // Do not leave it behind when failing.

  // The dir it left is swept away by the next bus started, since its owner is gone (a bus
  // started by a test running in parallel may have swept it already).
  auto [next, err] = PrivateBus::Start();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(fs::exists(dir));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(PrivateBusTest, DirsOfLiveOwnersAreNotSwept) {
  char tmpl[] = "/tmp/tarnwick-bus-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl;
  {
    std::ofstream owner(dir + "/owner");
    owner << getpid() << "\n";
  }
  auto [bus, err] = PrivateBus::Start();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(fs::exists(dir));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateBus::IsBroker()) GTEST_SKIP() << "needs dbus-broker (TARNWICK_TEST_BUS)";
  }
};

// dbus-daemon configuration that dbus-broker cannot follow makes Start fail, naming it, so that a
// test relying on it does not pass on a bus that ignored it.
TEST_F(BrokerTest, OptionsItCannotHonourAreRefused) {
  struct Case {
    const char* name;
    PrivateBus::Options options;
    const char* want;
  };
  PrivateBus::Options extra, dirs, small, protocol;
  extra.extra_config = "<limit name=\"max_replies_per_connection\">128</limit>";
  dirs.servicedirs = {"/tmp"};
  small.max_message_size = (128u << 20) - 1;
  protocol.max_message_size = 128u << 20;
  for (const Case& c :
       {Case{"extra_config", extra, "(extra_config)"}, Case{"servicedirs", dirs, "(servicedirs)"},
        Case{"a smaller message limit", small, "(max_message_size)"},
        Case{"the protocol's message limit", protocol, nullptr}}) {
    auto [bus, err] = PrivateBus::Start(c.options);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_TRUE(bus) << c.name;
    } else {
      EXPECT_FALSE(bus) << c.name;
      EXPECT_EQ(err.Code(), ErrorCode::kInvalidArgument) << c.name;
      EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.name << ": " << err.Text();
    }
  }
}

// The quotas reach the broker. They are per user: every peer of this test shares them. An
// exhausted quota is answered with LimitsExceeded and logged; the bus still stops cleanly
// afterwards (dbus-broker 33 aborts on its way out then, which teardown tolerates).
TEST_F(BrokerTest, QuotasAreAppliedPerUser) {
  PrivateBus::Options options;
  options.max_matches = 4;
  options.max_objects = 16;
  auto [bus, err] = PrivateBus::Start(options);
  ASSERT_FALSE(err) << err.Text();
  auto [a, a_err] = BusPeer::Connect(bus->address());
  ASSERT_FALSE(a_err) << a_err.Text();
  auto [b, b_err] = BusPeer::Connect(bus->address());
  ASSERT_FALSE(b_err) << b_err.Text();

  // Match rules: four for the user, whichever connection adds them.
  EXPECT_FALSE(a->AddMatch("type='signal',member='A1'"));
  EXPECT_FALSE(a->AddMatch("type='signal',member='A2'"));
  EXPECT_FALSE(b->AddMatch("type='signal',member='B1'"));
  EXPECT_FALSE(b->AddMatch("type='signal',member='B2'"));
  const Error over = b->AddMatch("type='signal',member='B3'");
  EXPECT_EQ(over.Code(), ErrorCode::kBusFailure);
  EXPECT_NE(over.Text().find("org.freedesktop.DBus.Error.LimitsExceeded"), std::string::npos)
      << over.Text();

  // Objects: names (and connections) until the quota refuses one.
  int refused = 0;
  std::string refusal;
  for (int i = 0; i < 32 && refused == 0; ++i) {
    Reply r = a->Call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        [&](sd_bus_message* m) {
          sd_bus_message_append(m, "su", ("com.example.N" + std::to_string(i)).c_str(), 4u);
        },
        kLong);
    if (!r.ok) {
      ++refused;
      refusal = r.error_name;
    }
  }
  EXPECT_EQ(refusal, "org.freedesktop.DBus.Error.LimitsExceeded");
  const pid_t pid = bus->pid();
  const std::string dir = bus->dir();
  a.reset();
  b.reset();
  bus.reset();
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace tarnwick::testing
