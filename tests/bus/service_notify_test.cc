// The worker under a service manager: watchdog pings from the I/O loop, the
// status line, STOPPING=1 before STOPPED, and a notify socket that fails.
// The manager's side is a unix datagram socket of the test's own, named to
// the worker in NOTIFY_SOCKET; it records every datagram with the kernel's
// time of arrival, so intervals are measured where the worker sent them and
// not where a busy test thread got round to reading them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "tests/bus/echo_program_fixture.h"
#include "tests/bus/raw_peer.h"
#include "worker/service_notify.h"

namespace tarnwick::worker {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kPing[] = "WATCHDOG=1";

// One datagram as the manager received it; `at` is the kernel's receive
// time stamp (CLOCK_REALTIME).
struct Datagram {
  std::string text;
  std::chrono::nanoseconds at{0};
};

// The service manager's notify socket. Used from the test thread only.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    unlink(path_.c_str());
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) Close();
  }
  ~NotifySocket() { Close(); }

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // The manager goes away: the socket is closed and its path removed.
  void Close() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
    unlink(path_.c_str());
  }

  // Reads what is queued now, without waiting.
  void Drain() {
    while (fd_ >= 0) {
      char buf[4096];
      char control[CMSG_SPACE(sizeof(timespec))];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 0) return;
      Datagram d{std::string(buf, static_cast<size_t>(n))};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          d.at = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        }
      }
      got_.push_back(std::move(d));
    }
  }

  // Waits until pred holds for everything received so far.
  bool WaitFor(const std::function<bool(const std::vector<Datagram>&)>& pred,
               std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      Drain();
      if (pred(got_)) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until || fd_ < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 100)));
    }
  }

  bool WaitForCount(const std::string& text, size_t n, std::chrono::milliseconds deadline = kLong) {
    return WaitFor([&](const auto&) { return Count(text) >= n; }, deadline);
  }
  // Waits for a STATUS= datagram whose line is exactly `line`.
  bool WaitForStatus(const std::string& line, std::chrono::milliseconds deadline = kLong) {
    return WaitForCount("STATUS=" + line, 1, deadline);
  }

  const std::vector<Datagram>& got() const { return got_; }
  void Forget() { got_.clear(); }

  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& d : got_) n += d.text == text;
    return n;
  }
  std::vector<Datagram> Only(const std::string& prefix) const {
    std::vector<Datagram> out;
    for (const auto& d : got_) {
      if (d.text.starts_with(prefix)) out.push_back(d);
    }
    return out;
  }
  // Every datagram's text, for failure messages.
  std::string Texts() const {
    std::string out;
    for (const auto& d : got_) out += "[" + d.text + "] ";
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<Datagram> got_;
};

// The shortest time between two consecutive datagrams of `ds`.
std::chrono::nanoseconds ShortestGap(const std::vector<Datagram>& ds) {
  auto shortest = std::chrono::nanoseconds::max();
  for (size_t i = 1; i < ds.size(); ++i) shortest = std::min(shortest, ds[i].at - ds[i - 1].at);
  return shortest;
}

// The median time between consecutive datagrams of `ds` (at least two).
std::chrono::nanoseconds MedianGap(const std::vector<Datagram>& ds) {
  std::vector<std::chrono::nanoseconds> gaps;
  for (size_t i = 1; i < ds.size(); ++i) gaps.push_back(ds[i].at - ds[i - 1].at);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  return gaps[gaps.size() / 2];
}

constexpr char kIdle[] =
    "serving: 0 handlers running, 0 calls in flight, 0 waiting; 0 messages served";

// ---------------------------------------------------------------------------
// The echo-worker program, started the way systemd starts it: NOTIFY_SOCKET,
// and WATCHDOG_USEC with WATCHDOG_PID naming the worker's own pid (a shell
// sets it to its own pid and then execs the worker, which keeps that pid).

class ServiceNotifyProgramTest : public EchoProgramTest {
 protected:
  void SetUp() override {
    EchoProgramTest::SetUp();
    if (HasFatalFailure()) return;
    manager_ = std::make_unique<NotifySocket>(bus_->dir() + "/notify");
    ASSERT_TRUE(manager_->ok()) << std::strerror(errno);
  }
  void TearDown() override {
    KillProgram();
    manager_.reset();
    EchoProgramTest::TearDown();
  }

  // Starts the worker under the "manager". `watchdog_pid` is put in
  // WATCHDOG_PID as the shell writes it ("$$" for the worker itself); no
  // watchdog at all when `watchdog_usec` is empty.
  void StartSupervised(std::vector<std::string> args, const std::string& watchdog_usec,
                       const std::string& watchdog_pid = "$$",
                       std::vector<std::string> more_env = {}) {
    KillProgram();
    stderr_path_ = bus_->dir() + "/worker.stderr";
    std::string script = "exec \"$0\" \"$@\"";
    std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "TZ=UTC",
                                    "NOTIFY_SOCKET=" + manager_->path()};
    env.insert(env.end(), more_env.begin(), more_env.end());
    if (!watchdog_usec.empty()) {
      env.push_back("WATCHDOG_USEC=" + watchdog_usec);
      script = "WATCHDOG_PID=" + watchdog_pid + " " + script;
    }
    std::vector<std::string> argv = {"/bin/sh", "-c", script, ECHO_WORKER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = SpawnProcess(std::move(argv), std::move(env), stderr_path_);
    ASSERT_GT(pid_, 0) << "cannot start " << ECHO_WORKER_PATH;
    ASSERT_TRUE(
        client_->WaitFor([](const auto& r) { return CountEvents(r, kStartedCode) == 1; }, kLong))
        << Stderr();
  }

  std::unique_ptr<NotifySocket> manager_;
};

// Pings come only when the manager asked this very process for them. The
// first ping is armed before the first status line, on the same loop: once
// that line is in, a ping that was going to come at the start is in too.
TEST_F(ServiceNotifyProgramTest, PingsOnlyWhenAskedForThisProcess) {
  struct Case {
    const char* name;
    std::string usec, pid;
    bool pings;
  };
  const Case cases[] = {
      {"asked for the worker", "60000000", "$$", true},
      {"asked for another process", "60000000", "1", false},
      {"no watchdog", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->Forget();
    StartSupervised({}, c.usec, c.pid);
    ASSERT_TRUE(manager_->WaitForStatus(kIdle)) << manager_->Texts();
    ASSERT_TRUE(Dispatch("m1").ok);
    ASSERT_TRUE(WaitForEnds(1));
    kill(pid_, SIGTERM);
    ASSERT_EQ(Wait(), 0) << Stderr();
    manager_->Drain();
    if (c.pings) {
      ASSERT_FALSE(manager_->got().empty());
      EXPECT_EQ(manager_->got()[0].text, kPing) << manager_->Texts();
    } else {
      EXPECT_EQ(manager_->Count(kPing), 0u) << manager_->Texts();
    }
    client_->ClearReceived();
  }
}

// At half the interval asked for: never closer together than that, and
// typically not much further apart. The bound on the typical gap is loose
// on purpose (the median, and half a period of slack): it tells half the
// interval from the whole one, not a fast machine from a slow one.
TEST_F(ServiceNotifyProgramTest, PingsAtHalfTheInterval) {
  StartSupervised({}, "1000000");
  ASSERT_TRUE(manager_->WaitForCount(kPing, 6)) << manager_->Texts();
  const auto pings = manager_->Only(kPing);
  // 5% for the realtime clock's slew and the time stamps' own jitter.
  EXPECT_GE(ShortestGap(pings), std::chrono::milliseconds(475));
  EXPECT_LT(MedianGap(pings), std::chrono::milliseconds(800));
}

// The status line follows a job: running and calling the dispatcher while
// the dispatcher holds its reply, then ended. A line goes out only when it
// changed, and at most one a second.
TEST_F(ServiceNotifyProgramTest, StatusFollowsARunningJob) {
  std::promise<std::shared_ptr<sd_bus_message>> held;
  dispatcher_->SetResponder(
      [&held](sd_bus_message* call, const testing::DispatcherDouble::Transmit&) {
        held.set_value(testing::Hold(call));
      });
  StartSupervised({}, "");
  ASSERT_TRUE(manager_->WaitForStatus(kIdle)) << manager_->Texts();
  // Looked at again twice meanwhile, unchanged, so not sent again.
  EXPECT_FALSE(
      manager_->WaitForCount(std::string("STATUS=") + kIdle, 2, std::chrono::milliseconds(2500)))
      << manager_->Texts();

  ASSERT_TRUE(Dispatch("m1").ok);
  auto call = held.get_future();
  ASSERT_EQ(call.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(manager_->WaitForStatus(
      "serving: 1 handler running, 1 call in flight, 0 waiting; 1 message served"))
      << manager_->Texts();

  dispatcher_->peer().Run([c = call.get()](sd_bus*) mutable {
    EXPECT_FALSE(testing::DispatcherDouble::ReplyTransmit(c.get(), 200, {}, {}));
    c.reset();  // the last reference goes on the peer thread
  });
  ASSERT_TRUE(WaitForEnds(1));
  EXPECT_TRUE(manager_->WaitForStatus(
      "serving: 0 handlers running, 0 calls in flight, 0 waiting; 1 message served"))
      << manager_->Texts();

  const auto statuses = manager_->Only("STATUS=");
  for (size_t i = 1; i < statuses.size(); ++i) {
    EXPECT_NE(statuses[i].text, statuses[i - 1].text) << "sent again unchanged";
  }
  EXPECT_GE(ShortestGap(statuses), std::chrono::milliseconds(950));
}

// An operator's Quiet shows in the status line, and so does Resume; the
// program refuses a new message meanwhile with the quiet worker's error.
TEST_F(ServiceNotifyProgramTest, StatusSaysQuietUntilResumed) {
  constexpr char kControl[] = "com.orvane.Tarnwick1.Worker1.Control1";
  StartSupervised({}, "");
  ASSERT_TRUE(manager_->WaitForStatus(kIdle)) << manager_->Texts();
  ASSERT_TRUE(CallWorker(kControl, "Quiet").ok);
  EXPECT_TRUE(manager_->WaitForStatus(
      "quiet: 0 handlers running, 0 calls in flight, 0 waiting; 0 messages served"))
      << manager_->Texts();
  EXPECT_EQ(Dispatch("m1").error_name, "com.orvane.Tarnwick1.Worker1.Quiet");
  ASSERT_TRUE(CallWorker(kControl, "Resume").ok);
  EXPECT_TRUE(manager_->WaitForCount(std::string("STATUS=") + kIdle, 2)) << manager_->Texts();
  EXPECT_TRUE(Dispatch("m2").ok);
}

// The status line's counts, and the calls that wait for a dispatcher that
// has left its name, shown only when there are any.
TEST(StatusLineTest, Counts) {
  struct Case {
    ServiceStatus status;
    std::string want;
  };
  const Case cases[] = {
      {{}, kIdle},
      {{1, 1, 0, 1, 0},
       "serving: 1 handler running, 1 call in flight, 0 waiting; 1 message served"},
      {{128, 128, 3, 2000, 128},
       "serving: 128 handlers running, 128 calls in flight (128 on a former dispatcher), 3 "
       "waiting; 2000 messages served"},
      {{2, 0, 0, 2, 0, 45, 1, 4194560},
       "serving: 2 handlers running, 0 calls in flight, 0 waiting; 2 messages served; the bus "
       "has read nothing for 45s: 1 message (4194560 bytes) unsent"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLine("serving", c.status), c.want);
}

// A stop that waits for running jobs says so: STOPPING=1 with the jobs
// still running, then a status line whenever that changes, until STOPPED.
TEST_F(ServiceNotifyProgramTest, StoppingTellsOfTheJobsStillRunning) {
  StartSupervised({"-sleep", "1500ms"}, "");
  ASSERT_TRUE(manager_->WaitForStatus(kIdle)) << manager_->Texts();
  ASSERT_TRUE(Dispatch("m1").ok);
  kill(pid_, SIGTERM);
  ASSERT_EQ(Wait(), 0) << Stderr();
  manager_->Drain();
  const auto stopping = manager_->Only("STOPPING=1\n");
  ASSERT_EQ(stopping.size(), 1u) << manager_->Texts();
  EXPECT_EQ(stopping[0].text,
            "STOPPING=1\nSTATUS=stopping: 1 handler running, 0 calls in flight, 0 waiting; 1 "
            "message served");
  ASSERT_TRUE(WaitForEnds(1));
  const auto events = EventsIn(client_->Received());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].code, kEndCode);
  EXPECT_EQ(events.back().code, kStoppedCode);
}

// A stop whose jobs go on ending asks the manager for more time, after
// STOPPING=1 and within what is left of its own deadline; one in which no job
// ends asks for nothing, so the unit's own timeout holds.
TEST_F(ServiceNotifyProgramTest, StopAsksForMoreTimeOnlyWhileJobsEnd) {
  constexpr char kExtend[] = "EXTEND_TIMEOUT_USEC=";
  {
    SCOPED_TRACE("jobs end during the stop");
    StartSupervised({"-sleep", "3s"}, "");
    ASSERT_TRUE(manager_->WaitForStatus(kIdle)) << manager_->Texts();
    ASSERT_TRUE(Dispatch("m1").ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(Dispatch("m2").ok);
    kill(pid_, SIGTERM);  // m1 ends about 1.5 s into the stop, m2 about 3 s
    ASSERT_EQ(Wait(), 0) << Stderr();
    manager_->Drain();
    const auto extends = manager_->Only(kExtend);
    ASSERT_GE(extends.size(), 1u) << manager_->Texts();
    bool stopping = false;
    for (const auto& d : manager_->got()) {
      if (d.text.starts_with("STOPPING=1")) stopping = true;
      if (d.text.starts_with(kExtend)) {
        EXPECT_TRUE(stopping) << manager_->Texts();
        const long long usec = std::stoll(d.text.substr(std::strlen(kExtend)));
        EXPECT_GT(usec, 0);
        EXPECT_LE(usec, 30'000'000);
      }
    }
  }
  {
    SCOPED_TRACE("no job ends before the stop's deadline");
    manager_->Drain();
    manager_->Forget();
    client_->ClearReceived();
    StartSupervised({"-sleep", "60s"}, "", "$$", {"ECHO_WORKER_STOP_TIMEOUT=2s"});
    ASSERT_TRUE(manager_->WaitForStatus(kIdle)) << manager_->Texts();
    ASSERT_TRUE(Dispatch("m3").ok);
    kill(pid_, SIGTERM);
    ASSERT_EQ(Wait(), 0) << Stderr();
    manager_->Drain();
    ASSERT_EQ(manager_->Only("STOPPING=1").size(), 1u) << manager_->Texts();
    EXPECT_TRUE(manager_->Only(kExtend).empty()) << manager_->Texts();
  }
}

// SIGTERM: STOPPING=1 reaches the manager before STOPPED leaves for the bus
// (the worker sends the datagram first, so once the bus shows STOPPED the
// datagram is queued at the socket), and no "serving" line follows it.
TEST_F(ServiceNotifyProgramTest, StoppingBeforeStopped) {
  StartSupervised({}, "60000000");
  ASSERT_TRUE(manager_->WaitForStatus(kIdle)) << manager_->Texts();
  manager_->Drain();
  for (const auto& d : manager_->got()) EXPECT_THAT(d.text, Not(HasSubstr("STOPPING")));

  kill(pid_, SIGTERM);
  ASSERT_TRUE(
      client_->WaitFor([](const auto& r) { return CountEvents(r, kStoppedCode) == 1; }, kLong))
      << Stderr();
  manager_->Drain();
  const auto stopping = manager_->Only("STOPPING=1\n");
  ASSERT_EQ(stopping.size(), 1u) << manager_->Texts();
  EXPECT_EQ(stopping[0].text,
            "STOPPING=1\nSTATUS=stopping: 0 handlers running, 0 calls in flight, 0 waiting; 0 "
            "messages served");
  EXPECT_EQ(Wait(), 0) << Stderr();
  manager_->Drain();
  bool after = false;
  for (const auto& d : manager_->got()) {
    if (d.text.starts_with("STOPPING=1")) after = true;
    if (after) {
      EXPECT_THAT(d.text, Not(StartsWith("STATUS="))) << manager_->Texts();
    }
  }
}

// ---------------------------------------------------------------------------
// The library in this process, for what needs a handler of the test's own.

class ServiceNotifyWorkerTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    if (HasFatalFailure()) return;
    manager_ = std::make_unique<NotifySocket>(bus_->dir() + "/notify");
    ASSERT_TRUE(manager_->ok()) << std::strerror(errno);
    setenv("NOTIFY_SOCKET", manager_->path().c_str(), 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  }
  void TearDown() override {
    Release();
    WorkerTest::TearDown();
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    for (int* fd : {&held_[0], &held_[1], &release_[0]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    manager_.reset();
  }

  // Starts a worker whose handler blocks the I/O thread, on purpose, until
  // Release: it says so on held_ and then reads release_.
  void StartLoopHolder() {
    ASSERT_EQ(pipe2(held_, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release_, O_CLOEXEC), 0);
    auto [w, err] = NewWorker(
        "echo", false, {}, AsyncCancelRxFunc(),
        [this](Worker&, std::string, std::string, std::string, StringMap, Payload) -> Job {
          char c = 'h';
          (void)!write(held_[1], &c, 1);
          (void)!read(release_[0], &c, 1);  // blocks the loop: what a handler must never do
          co_return Error();
        },
        EventHandlerFunc());
    ASSERT_FALSE(err) << err.Text();
    worker_ = std::move(w);
    connect_thread_ = std::thread([this] { connect_err_ = worker_->Connect(quit_); });
    ASSERT_TRUE(
        client_->WaitFor([](const auto& r) { return CountEvents(r, kStartedCode) == 1; }, kLong))
        << Logs();
  }

  // Waits until the handler holds the loop.
  bool WaitHeld() {
    pollfd p{held_[0], POLLIN, 0};
    return poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLong).count())) == 1;
  }

  void Release() {
    if (release_[1] >= 0) close(release_[1]);
    release_[1] = -1;
  }

  std::unique_ptr<NotifySocket> manager_;
  int held_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

// A held loop sends no pings, and nothing else sends them for it; released,
// it pings again. The hold is known to have begun (the handler says so), so
// no ping can be on its way: one sent before the hold is already queued.
TEST_F(ServiceNotifyWorkerTest, HeldLoopStopsPings) {
  setenv("WATCHDOG_USEC", "200000", 1);  // a ping every 100 ms
  StartLoopHolder();
  ASSERT_TRUE(manager_->WaitForCount(kPing, 2)) << manager_->Texts();

  auto reply =
      client_->CallAsync(kWorkerName, kWorkerPath, kWorkerIface, "Dispatch", [](sd_bus_message* m) {
        sd_bus_message_append(m, "sss", "echo", "m1", "");
        EXPECT_FALSE(testing::AppendStringMap(m, {}));
        EXPECT_FALSE(testing::AppendBytes(m, {'h', 'i'}));
      });
  ASSERT_TRUE(WaitHeld());
  manager_->Drain();
  manager_->Forget();
  // Five ping periods: a ping from anywhere but the held loop would show.
  EXPECT_FALSE(manager_->WaitForCount(kPing, 1, std::chrono::milliseconds(500)))
      << manager_->Texts();

  Release();
  EXPECT_TRUE(manager_->WaitForCount(kPing, 2)) << manager_->Texts();
  EXPECT_TRUE(reply.get().ok);
  EXPECT_TRUE(WaitForEventCount(*client_, kEndCode, 1, kLong));
}

// A manager that stops reading (its queue fills: every send fails at once)
// and then vanishes never holds up serving; the failure is logged once.
TEST_F(ServiceNotifyWorkerTest, FailingSocketNeverHarmsServing) {
  setenv("WATCHDOG_USEC", "2000", 1);  // a ping every millisecond, never read
  StartWorker();
  ASSERT_TRUE(WaitForLog("cannot notify the service manager: " + std::string(strerror(EAGAIN))))
      << Logs();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Dispatch(std::string("f").append(std::to_string(i))).ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 3, kLong));

  manager_->Close();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Dispatch(std::string("g").append(std::to_string(i))).ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 6, kLong));
  EXPECT_FALSE(StopWorker()) << Logs();

  const std::string logs = Logs();
  size_t n = 0;
  for (size_t at = 0;
       (at = logs.find("cannot notify the service manager", at)) != std::string::npos; ++at) {
    ++n;
  }
  EXPECT_EQ(n, 1u) << logs;
}

// A peer that subscribes to the worker's events and stops reading them, on
// a bus without a policy that keeps it out and with a stock bus's limits:
// dbus-daemon charges what waits for that peer to the worker and stops
// reading the worker. The loop still turns (the watchdog is pinged), so the
// worker must say it: an error line and the status line. A stop then ends
// within its deadline instead of waiting on the bus.
class StalledOutputTest : public ServiceNotifyProgramTest {
 protected:
  StalledOutputTest() {
    bus_options_.extra_config =
        "<limit name=\"max_incoming_bytes\">133169152</limit>"
        "<limit name=\"max_outgoing_bytes\">133169152</limit>"
        "<limit name=\"max_message_size\">33554432</limit>";
  }
  void SetUp() override {
    if (testing::PrivateBus::IsBroker()) {
      GTEST_SKIP() << "dbus-broker does not stop reading a sender for its receivers' queues";
    }
    ServiceNotifyProgramTest::SetUp();
  }
};

TEST_F(StalledOutputTest, ABusThatReadsNothingIsReportedAndDoesNotHoldTheStop) {
  std::string error;
  auto stuck = testing::RawPeer::Connect(bus_->address(), &error);
  ASSERT_TRUE(stuck) << error;
  ASSERT_TRUE(stuck->AddMatch("type='signal',interface='" + std::string(kWorkerIface) + "'"));
  // It reads nothing from here on.
  StartSupervised({}, "4000000", "$$", {"ECHO_WORKER_STOP_TIMEOUT=2s"});
  std::vector<std::future<testing::Reply>> calls;
  const Bytes data(1 << 20, 'x');
  for (int i = 0; i < 60; ++i) {
    const std::string id = "m" + std::to_string(i);
    calls.push_back(client_->CallAsync(
        kWorkerName, kWorkerPath, kWorkerIface, "Dispatch",
        [id, &data](sd_bus_message* m) {
          sd_bus_message_append(m, "sss", "echo", id.c_str(), "");
          EXPECT_FALSE(testing::AppendStringMap(m, {}));
          EXPECT_FALSE(testing::AppendBytes(m, data));
        },
        std::chrono::seconds(120)));
  }
  EXPECT_TRUE(
      WaitForStderr("the bus has read nothing from the worker for ", std::chrono::seconds(60)))
      << Stderr();
  EXPECT_TRUE(manager_->WaitFor(
      [](const auto& got) {
        for (const auto& d : got) {
          if (d.text.find("; the bus has read nothing for ") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(30)))
      << manager_->Texts();
  kill(pid_, SIGTERM);
  // The stop's deadline and its short flush; a bus that never reads must
  // not keep it much longer (the unit's stop timeout leaves it 45 s).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(done, pid_) << "the stop hangs on the stalled bus\n" << Stderr();
  pid_ = -1;
  stuck.reset();
}

}  // namespace
}  // namespace tarnwick::worker
