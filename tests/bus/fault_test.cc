// Faults of the worker's peers and of its environment: the worker survives
// each, loses nothing it can deliver, and keeps serving.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>

#include <set>

#include "tests/bus/echo_program_fixture.h"
#include "tests/bus/raw_peer.h"

namespace tarnwick::worker {
namespace {

using testing::DispatcherDouble;
using ::testing::HasSubstr;
using testing::Reply;

// A field of /proc/PID/status in kB (VmRSS, VmHWM) or as a count (Threads).
long ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

using FaultTest = EchoProgramTest;

TEST_F(FaultTest, DispatcherDisconnectsWhileHoldingAReply) {
  dispatcher_->SetResponder([](sd_bus_message*, const DispatcherDouble::Transmit&) {});
  StartServing({"-log-level", "info"});
  ASSERT_TRUE(Dispatch("m1").ok);
  ASSERT_TRUE(dispatcher_->WaitForTransmits(1, kLong));
  dispatcher_.reset();
  ASSERT_TRUE(WaitForEnds(1));
  EXPECT_TRUE(WaitForStderr(" cannot call rx: cannot call Transmit: "));
  EXPECT_TRUE(Alive());

  // A new dispatcher is served at once.
  auto [next, err] = DispatcherDouble::Start(bus_->address());
  ASSERT_FALSE(err) << err.Text();
  dispatcher_ = std::move(next);
  ASSERT_TRUE(Dispatch("m2").ok);
  ASSERT_TRUE(WaitForEnds(2));
  EXPECT_EQ(dispatcher_->Transmits().size(), 1u);
}

TEST_F(FaultTest, BusDaemonKilledUnderTheWorker) {
  StartServing({});
  bus_->Kill();
  // A worker that can never serve again ends, with a failure, so that its
  // supervisor starts a fresh one.
  EXPECT_EQ(Wait(), 1);
  EXPECT_TRUE(std::regex_match(
      Stderr(),
      std::regex(
          R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} error: cannot connect: bus connection lost: .*\n$)")))
      << Stderr();
}

// The worker runs as an unprivileged user with a process limit; sleeping
// processes of that user then take up what is left of it, so the worker
// cannot make a thread until they end.
class NoThreadsTest : public EchoProgramTest {
 protected:
  static constexpr int kLimit = 64;

  NoThreadsTest() {
    // dbus-daemon's session policy lets in only the user it runs as; the test bed's dbus-broker
    // policy lets in every user already.
    if (!testing::PrivateBus::IsBroker()) {
      bus_options_.extra_config = "<policy context=\"default\"><allow user=\"*\"/></policy>";
    }
  }
  void TearDown() override {
    ReleaseBlockers();
    EchoProgramTest::TearDown();
    if (lock_fd_ >= 0) close(lock_fd_);  // lets the next run of this test on the machine go
  }

  // The user's allowance is one count for the whole machine: one run of this test at a time,
  // across test programs and trees too (ctest's resource lock covers only its own run).
  bool TakeMachineLock() {
    lock_fd_ = open("/tmp/tarnwick-test-nobody-nproc.lock",
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    return lock_fd_ >= 0 && flock(lock_fd_, LOCK_EX) == 0;
  }

  // Spawns `argv` with standard error to `err_path` (or /dev/null).
  pid_t Spawn(std::vector<std::string> argv, const std::string& err_path) {
    const std::string program = argv[0];
    const pid_t pid =
        SpawnProcess(std::move(argv), {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address()}, err_path);
    EXPECT_GT(pid, 0) << "cannot start " << program;
    return pid;
  }

  void ReleaseBlockers() {
    for (pid_t p : blockers_) kill(p, SIGKILL);
    for (pid_t p : blockers_) waitpid(p, nullptr, 0);
    blockers_.clear();
  }

  std::vector<pid_t> blockers_;
  int lock_fd_ = -1;
};

// Echo jobs wait on the bus thread: a worker that cannot make one more
// thread still serves every message.
TEST_F(NoThreadsTest, DispatchIsServedWithoutNewThreads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the worker as another user";
  ASSERT_TRUE(TakeMachineLock()) << strerror(errno);
  ASSERT_EQ(chmod(bus_->dir().c_str(), 0755), 0);
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups"};
  stderr_path_ = bus_->dir() + "/worker.stderr";
  std::vector<std::string> argv = {"/usr/bin/prlimit", "--nproc=" + std::to_string(kLimit), "--"};
  argv.insert(argv.end(), as_nobody.begin(), as_nobody.end());
  argv.insert(argv.end(), {ECHO_WORKER_PATH, "-log-level", "info", "-sleep", "50ms"});
  pid_ = Spawn(argv, stderr_path_);
  ASSERT_TRUE(
      client_->WaitFor([](const auto& r) { return CountEvents(r, kStartedCode) == 1; }, kLong))
      << Stderr();
  // Let the threads the worker makes at start settle, then fill the rest of
  // the user's allowance.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long threads = ProcStatus(pid_, "Threads");
  ASSERT_GT(threads, 0);
  for (long i = threads; i < kLimit; ++i) {
    std::vector<std::string> sleeper = as_nobody;
    sleeper.insert(sleeper.end(), {"/bin/sleep", "600"});
    blockers_.push_back(Spawn(sleeper, "/dev/null"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  constexpr int kJobs = 20;
  for (int i = 0; i < kJobs; ++i) {
    Reply r = Dispatch("m" + std::to_string(i));
    EXPECT_TRUE(r.ok) << r.ToString();
  }
  ASSERT_TRUE(WaitForEnds(kJobs));
  EXPECT_EQ(dispatcher_->Transmits().size(), static_cast<size_t>(kJobs));
  EXPECT_FALSE(WaitForStderr(" error", std::chrono::milliseconds(0))) << Stderr();
  ASSERT_TRUE(Alive());
}

class LargePayloadTest : public EchoProgramTest {
 protected:
  std::string DaemonLog() { return ReadFile(bus_->log_path()); }
  LargePayloadTest() { bus_options_.max_message_size = 128u << 20; }
};

TEST_F(LargePayloadTest, EchoedByteForByte) {
  StartServing({"-log-level", "info"});
  size_t ends = 0;
#ifdef TARNWICK_SANITIZED
  const std::vector<size_t> sizes = {size_t{8} << 20};
#else
  const std::vector<size_t> sizes = {size_t{8} << 20, size_t{64} << 20};
#endif
  for (size_t size : sizes) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    ASSERT_TRUE(Dispatch("big" + std::to_string(size), "", {}, data).ok);
    ASSERT_TRUE(WaitForEnds(++ends, std::chrono::seconds(120)))
        << Stderr().substr(0, 2000) << DaemonLog();
    auto transmits = dispatcher_->Transmits();
    ASSERT_EQ(transmits.size(), ends);
    EXPECT_TRUE(transmits.back().data == data) << "payload of " << size << " bytes changed";
    // The WORKING text shows large data by its first MiB only.
    for (const Event& e : Events()) {
      if (e.code != kWorkingCode) continue;
      const std::string& text = e.data.at("message");
      EXPECT_EQ(text.rfind("echoing [", 0), 0u);
      EXPECT_EQ(text.substr(text.size() - 5), " ...]");
      EXPECT_LT(text.size(), size_t{5} << 20);
    }
    dispatcher_->ClearTransmits();
    client_->ClearReceived();
    ends = 0;
  }
}

TEST_F(FaultTest, BurstOfTenThousandDispatches) {
  constexpr int kCalls = 10000;
  StartServing({});
  std::vector<std::future<Reply>> replies;
  replies.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    const std::string id = std::string("b").append(std::to_string(i));
    replies.push_back(client_->CallAsync(
        kWorkerName, kWorkerPath, kWorkerIface, "Dispatch",
        [id](sd_bus_message* m) {
          sd_bus_message_append(m, "sssa{ss}ay", "echo", id.c_str(), "", 0, 0);
        },
        std::chrono::seconds(120)));
  }
  for (auto& f : replies) {
    const Reply r = f.get();
    ASSERT_TRUE(r.ok) << r.ToString() << "\n" << Stderr();
  }
  ASSERT_TRUE(WaitForEnds(kCalls, std::chrono::seconds(180)));
  ASSERT_TRUE(dispatcher_->WaitForTransmits(kCalls, std::chrono::seconds(60)));
  std::set<std::string> begun, ended, echoed;
  for (const Event& e : Events()) {
    if (e.code == kBeginCode) {
      EXPECT_TRUE(begun.insert(e.id).second) << "BEGIN twice: " << e.id;
    } else if (e.code == kEndCode) {
      EXPECT_TRUE(ended.insert(e.id).second) << "END twice: " << e.id;
    }
  }
  for (const auto& t : dispatcher_->Transmits()) {
    EXPECT_TRUE(echoed.insert(t.response_to).second) << "echoed twice: " << t.response_to;
  }
  EXPECT_EQ(begun.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(ended, begun);
  EXPECT_EQ(echoed, begun);
}

// A connection that subscribes to the worker's signals and never reads them
// must not hold up anyone else.
TEST_F(FaultTest, SilentWatcherDoesNotStopTheWorker) {
  sd_bus* silent = nullptr;
  ASSERT_GE(sd_bus_new(&silent), 0);
  sd_bus_set_address(silent, bus_->address().c_str());
  sd_bus_set_bus_client(silent, 1);
  ASSERT_GE(sd_bus_start(silent), 0);
  ASSERT_GE(sd_bus_call_method(silent, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "AddMatch", nullptr, nullptr, "s",
                               "type='signal',path='/com/orvane/Tarnwick1/Worker1/echo'"),
            0);
  StartServing({});
  constexpr int kCalls = 2000;
  const Bytes data(8192, 'x');
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < kCalls; ++i) {
    const std::string id = std::string("w").append(std::to_string(i));
    replies.push_back(client_->CallAsync(
        kWorkerName, kWorkerPath, kWorkerIface, "Dispatch",
        [id, &data](sd_bus_message* m) {
          sd_bus_message_append(m, "sss", "echo", id.c_str(), "");
          EXPECT_FALSE(testing::AppendStringMap(m, {}));
          EXPECT_FALSE(testing::AppendBytes(m, data));
        },
        std::chrono::seconds(120)));
  }
  for (auto& f : replies) {
    const Reply r = f.get();
    ASSERT_TRUE(r.ok) << r.ToString() << "\n" << Stderr();
  }
  EXPECT_TRUE(WaitForEnds(kCalls, std::chrono::seconds(120)));
  EXPECT_TRUE(Alive());
  sd_bus_flush_close_unref(silent);
}

TEST_F(FaultTest, SignalStormUnderLoad) {
  StartServing({"-loop", "3", "-sleep", "5ms"});
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = std::string("s").append(std::to_string(i));
    replies.push_back(client_->CallAsync(
        kWorkerName, kWorkerPath, kWorkerIface, "Dispatch",
        [id](sd_bus_message* m) {
          sd_bus_message_append(m, "sssa{ss}ay", "echo", id.c_str(), "", 0, 0);
        },
        std::chrono::seconds(60)));
  }
  ASSERT_TRUE(dispatcher_->WaitForTransmits(100, kLong));
  for (int i = 0; i < 200; ++i) kill(pid_, i % 2 ? SIGINT : SIGTERM);
  EXPECT_EQ(Wait(), 0) << Stderr();
  ASSERT_TRUE(WaitForEventCount(*client_, kStoppedCode, 1, kLong))
      << "BEGIN " << CountEvents(client_->Received(), kBeginCode) << " END "
      << CountEvents(client_->Received(), kEndCode) << " received " << client_->Received().size()
      << "\n"
      << Stderr();
  std::this_thread::sleep_for(kShort);
  EXPECT_EQ(CountEvents(client_->Received(), kStoppedCode), 1u);
  for (auto& f : replies) f.wait();
}

// Texts at the edges of what the bus carries: echoed unchanged, and the log
// keeps one line per message.
TEST_F(FaultTest, StringsAtTheLimits) {
  StartServing({"-log-level", "trace"});
  std::string planes;
  for (uint32_t plane = 0; plane <= 16; ++plane) {
    const uint32_t cp = plane == 0 ? 0xe9 : plane * 0x10000 + 0x41;
    if (cp < 0x800) {
      planes += static_cast<char>(0xc0 | (cp >> 6));
      planes += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      planes += static_cast<char>(0xf0 | (cp >> 18));
      planes += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      planes += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      planes += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  std::string controls;
  for (char c = 1; c < 0x20; ++c) controls += c;
  controls += "\x7f";
  const std::vector<std::string> ids = {"", std::string(64 * 1024, 'i'), planes, controls,
                                        "2024/01/01 00:00:00 forged\nline"};
  Bytes all_bytes(256);
  for (int i = 0; i < 256; ++i) all_bytes[i] = static_cast<uint8_t>(i);
  size_t n = 0;
  for (const std::string& id : ids) {
    const StringMap metadata = {{id, controls}, {"planes", planes}, {"", ""}};
    ASSERT_TRUE(Dispatch(id, id, metadata, all_bytes).ok);
    ASSERT_TRUE(WaitForEnds(++n, kLong));
    auto t = dispatcher_->Transmits();
    ASSERT_EQ(t.size(), n);
    EXPECT_EQ(t.back().response_to, id);
    EXPECT_EQ(t.back().metadata, metadata);
    EXPECT_EQ(t.back().data, all_bytes);
  }
  kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(), 0);
  std::istringstream in(Stderr());
  std::string line;
  // Only the stamp is matched: std::regex recurses per character.
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} $)");
  size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line.substr(0, 200);
  }
  EXPECT_GT(lines, 5 * ids.size());
}

// A bus whose messages may be as large as the protocol allows (a stock
// session bus's limit).
class LimitOfProtocolTest : public EchoProgramTest {
 protected:
  LimitOfProtocolTest() { bus_options_.max_message_size = size_t{128} << 20; }

  std::string WorkerUniqueName() {
    auto r = AskBusAboutWorker("GetNameOwner");
    return r.ok && !r.body.empty() ? r.body[0].s : "";
  }
  bool NameHasOwner() {
    auto r = AskBusAboutWorker("NameHasOwner");
    return r.ok && !r.body.empty() && r.body[0].b;
  }
};

// A signal at the bus's limit grows past what the worker's bus library reads
// once the bus adds its sender: the connection cannot be used again. The
// worker lets its name go at once and ends with a failure, so that its
// supervisor starts a fresh one, instead of staying deaf under its name.
TEST_F(LimitOfProtocolTest, UnreadableMessageReleasesTheNameAndFails) {
  StartServing({});
  const std::string worker = WorkerUniqueName();
  ASSERT_FALSE(worker.empty());
  std::string error;
  auto stranger = testing::RawPeer::Connect(bus_->address(), &error);
  ASSERT_TRUE(stranger) << error;
  ASSERT_TRUE(stranger->SignalOfSize(worker, "/org/example/Big", "org.example.Big", "Big",
                                     size_t{128} << 20));
  EXPECT_EQ(Wait(std::chrono::seconds(120)), 1) << Stderr();
  EXPECT_TRUE(std::regex_match(
      Stderr(), std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} error: cannot connect: )"
                           R"(bus connection lost: .*\n$)")))
      << Stderr();
  EXPECT_FALSE(NameHasOwner());
}

// Memory that runs out while messages are handled costs those messages, not
// the worker: a call that cannot be read is answered NoMemory, a job that
// cannot get memory ends with its error logged and END, and what comes
// after is served. Where exactly memory runs out depends on the allocator,
// so the test checks what must hold whichever message meets the shortage.
TEST_F(LimitOfProtocolTest, AllocationFailuresCostTheirMessagesOnly) {
#ifdef TARNWICK_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve terabytes of address space: no address-space limit fits";
#endif
  StartServing({"-log-level", "error"});
  // Room for the bus library to read one 60 MiB message and for about one
  // copy of it, not for more.
  constexpr size_t kBig = size_t{60} << 20;  // arrays hold at most 64 MiB
  const long vm_kb = ProcStatus(pid_, "VmSize");
  ASSERT_GT(vm_kb, 0);
  const rlim_t limit = static_cast<rlim_t>(vm_kb) * 1024 + (size_t{90} << 20);
  const rlimit as = {limit, limit};
  ASSERT_EQ(prlimit(pid_, RLIMIT_AS, &as, nullptr), 0) << strerror(errno);

  // Metadata that the worker must copy, twice for an echo: either the call
  // is refused or its job fails.
  const Reply big = Dispatch("m1", "", {{"big", std::string(kBig, 'm')}});
  size_t begun = 0;
  if (big.ok) {
    begun = 1;
    ASSERT_TRUE(WaitForEnds(1)) << Stderr();
    EXPECT_TRUE(WaitForStderr(" cannot call rx: ")) << Stderr();
  } else {
    EXPECT_EQ(big.error_name, "org.freedesktop.DBus.Error.NoMemory") << big.ToString();
  }
  EXPECT_EQ(CountEvents(client_->Received(), kBeginCode), begun);
  EXPECT_EQ(dispatcher_->Transmits().size(), 0u);

  // The worker serves on.
  ASSERT_TRUE(Alive()) << Stderr();
  ASSERT_TRUE(Dispatch("m3").ok);
  ASSERT_TRUE(WaitForEnds(begun + 1)) << Stderr();
  ASSERT_EQ(dispatcher_->Transmits().size(), 1u);
  EXPECT_EQ(dispatcher_->Transmits()[0].response_to, "m3");
}

}  // namespace
}  // namespace tarnwick::worker
