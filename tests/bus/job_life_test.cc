// The edges of a job's life, with the echo program as a process: what a
// stop does to jobs that run and calls that keep coming, cancel under a
// reused id, descriptors passed with calls, and the bound on jobs. The rule
// they check: a job that got BEGIN and a success reply gets its END exactly
// once (unless a stop's deadline cuts it, and then the log names it), and
// nothing is accepted that the worker will not carry out.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tarnwick/base/format.h"
#include "tests/bus/echo_program_fixture.h"
#include "tests/bus/raw_peer.h"

namespace tarnwick::worker {
namespace {

using testing::DispatcherDouble;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;

constexpr char kStoppingError[] = "com.orvane.Tarnwick1.Worker1.Stopping";
constexpr char kLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";

class JobLifeTest : public EchoProgramTest {
 protected:
  void SetUp() override {
    EchoProgramTest::SetUp();
    if (HasFatalFailure()) return;
    // The dispatcher's connection sees the worker's events too, in the
    // order the worker sent them among its Transmit calls.
    ASSERT_FALSE(dispatcher_->peer().AddMatch("type='signal',interface='" +
                                              std::string(kWorkerIface) + "',member='Event'"));
  }

  std::future<Reply> DispatchAsync(const std::string& id, const Bytes& data = {'h', 'i'}) {
    return client_->CallAsync(
        kWorkerName, kWorkerPath, kWorkerIface, "Dispatch",
        [id, data](sd_bus_message* m) {
          sd_bus_message_append(m, "sss", "echo", id.c_str(), "");
          EXPECT_FALSE(testing::AppendStringMap(m, {}));
          EXPECT_FALSE(testing::AppendBytes(m, data));
        },
        std::chrono::seconds(120));
  }

  // The worker's events and Transmit calls, in the order it sent them.
  struct Sent {
    bool transmit = false;
    uint32_t code = 0;  // for events
    std::string id;     // the event's id, or the Transmit's response id
  };
  std::vector<Sent> SentByWorker() {
    std::vector<Sent> out;
    for (const auto& r : dispatcher_->peer().Received()) {
      if (r.IsCall("com.orvane.Tarnwick1.Dispatcher1", "Transmit") && r.body.size() == 5) {
        out.push_back(Sent{true, 0, r.body[2].s});
      } else if (r.IsSignal(kWorkerIface, "Event") && r.body.size() == 4) {
        out.push_back(Sent{false, static_cast<uint32_t>(r.body[0].u), r.body[1].s});
      }
    }
    return out;
  }

  bool WaitForStopped() { return WaitForEventCount(dispatcher_->peer(), kStoppedCode, 1, kLong); }

  size_t EventsFor(uint32_t code, const std::string& id) {
    size_t n = 0;
    for (const Event& e : Events()) n += e.code == code && e.id == id;
    return n;
  }

  // Sends Dispatch calls until one is refused for the stop; earlier ones
  // may still be accepted (their ids go to `accepted`). The refused call's
  // id.
  std::string DispatchUntilRefusedForStop(const std::string& prefix,
                                          std::vector<std::string>* accepted = nullptr) {
    for (int i = 0; i < 400; ++i) {
      const std::string id = prefix + std::to_string(i);
      Reply r = Dispatch(id);
      if (!r.ok) {
        EXPECT_EQ(r.error_name, kStoppingError) << r.ToString();
        return id;
      }
      if (accepted != nullptr) accepted->push_back(id);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "no Dispatch was refused";
    return "";
  }

  size_t OpenDescriptors() const {
    size_t n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
    if (d == nullptr) return 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
  }
};

// Calls keep coming while a stop signal arrives: every call that was
// answered with success has its BEGIN and END once, a refused one has
// neither, and STOPPED is the last thing the worker sends.
TEST_F(JobLifeTest, FloodWithAStopSignal) {
  StartServing({"-sleep", "20ms", "-loop", "2"});
  // Calls go on coming before, during and after the stop.
  std::mutex mu;
  std::vector<std::pair<std::string, std::future<Reply>>> replies;  // guarded by mu
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    for (int i = 0; sending; ++i) {
      const std::string id = "f" + std::to_string(i);
      auto reply = DispatchAsync(id);
      std::lock_guard<std::mutex> lock(mu);
      replies.emplace_back(id, std::move(reply));
      if (replies.size() % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const bool transmitted = dispatcher_->WaitForTransmits(100, kLong);
  if (transmitted) kill(pid_, SIGTERM);
  const int status = Wait(std::chrono::seconds(60));
  sending = false;
  sender.join();
  ASSERT_TRUE(transmitted);
  EXPECT_EQ(status, 0) << Stderr();
  ASSERT_TRUE(WaitForStopped());

  std::set<std::string> accepted;
  size_t refused = 0;
  for (auto& [id, reply] : replies) {
    Reply r = reply.get();
    if (r.ok) {
      accepted.insert(id);
      continue;
    }
    ++refused;
    // Refused by the stopping worker, never read before it left, or sent
    // when it had gone.
    EXPECT_THAT(r.error_name, ::testing::AnyOf(kStoppingError, "org.freedesktop.DBus.Error.NoReply",
                                               "org.freedesktop.DBus.Error.ServiceUnknown"))
        << r.ToString();
  }
  EXPECT_FALSE(accepted.empty());
  EXPECT_GT(refused, 0u);

  const std::vector<Sent> sent = SentByWorker();
  size_t stopped_at = sent.size();
  std::map<std::string, int> begins, ends;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].transmit) continue;
    if (sent[i].code == kStoppedCode) stopped_at = std::min(stopped_at, i);
    if (sent[i].code == kBeginCode) ++begins[sent[i].id];
    if (sent[i].code == kEndCode) ++ends[sent[i].id];
  }
  ASSERT_LT(stopped_at, sent.size());
  EXPECT_EQ(stopped_at, sent.size() - 1) << "sent after STOPPED: " << sent.size() - 1 - stopped_at;
  for (const std::string& id : accepted) {
    EXPECT_EQ(begins[id], 1) << id;
    EXPECT_EQ(ends[id], 1) << id;
  }
  for (const auto& [id, n] : begins)
    EXPECT_EQ(accepted.count(id), 1u) << "BEGIN for refused " << id;
}

// The stop lets running jobs end (their END comes before STOPPED), refuses
// new calls before BEGIN and still serves Cancel.
TEST_F(JobLifeTest, StopLetsRunningJobsEnd) {
  StartServing({"-sleep", "1500ms", "-loop", "1"});
  ASSERT_TRUE(Dispatch("a").ok);
  ASSERT_TRUE(Dispatch("b").ok);
  ASSERT_TRUE(Dispatch("c").ok);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  const std::string refused = DispatchUntilRefusedForStop("late");
  Reply cancel = Cancel("cancel-c", "c");
  EXPECT_TRUE(cancel.ok) << cancel.ToString();
  EXPECT_EQ(Wait(), 0) << Stderr();
  ASSERT_TRUE(WaitForStopped());

  const std::vector<Sent> sent = SentByWorker();
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(sent.back().transmit);
  EXPECT_EQ(sent.back().code, kStoppedCode);
  for (const char* id : {"a", "b", "c", "cancel-c"}) {
    EXPECT_EQ(EventsFor(kEndCode, id), 1u) << id;
  }
  EXPECT_EQ(EventsFor(kBeginCode, refused), 0u);
  // a and b echoed; c was cancelled in its pause.
  std::multiset<std::string> echoed;
  for (const auto& t : dispatcher_->Transmits()) echoed.insert(t.response_to);
  EXPECT_EQ(echoed.count("a"), 1u);
  EXPECT_EQ(echoed.count("b"), 1u);
  EXPECT_EQ(echoed.count("c"), 0u);
  EXPECT_THAT(Stderr(), Not(HasSubstr("ended without END")));
}

// What cuts a stop short: the deadline, or a second signal. Either way the
// job still running gets no END, STOPPED follows, the status is 0 and one
// line names the job, at error level: written at the default threshold.
TEST_F(JobLifeTest, DeadlineOrSecondSignalCutsTheStop) {
  struct Case {
    const char* name;
    const char* deadline;
    bool second_signal;
  };
  const Case cases[] = {{"deadline", "1s", false}, {"second signal", "10m", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->ClearReceived();
    dispatcher_->peer().ClearReceived();
    StartServing({"-sleep", "10m"}, {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                                     std::string("ECHO_WORKER_STOP_TIMEOUT=") + c.deadline});
    ASSERT_TRUE(Dispatch("long \"one\"").ok);
    ASSERT_TRUE(Dispatch("long-two").ok);
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    // Calls that came before the stop began are jobs like the others.
    std::vector<std::string> running = {"long \"one\"", "long-two"};
    DispatchUntilRefusedForStop("late", &running);
    if (c.second_signal) {
      EXPECT_FALSE(WaitForEventCount(dispatcher_->peer(), kStoppedCode, 1, kShort));
      ASSERT_EQ(kill(pid_, SIGINT), 0);
    }
    EXPECT_EQ(Wait(), 0) << Stderr();
    ASSERT_TRUE(WaitForStopped());
    for (const std::string& id : running) EXPECT_EQ(EventsFor(kEndCode, id), 0u) << id;
    EXPECT_EQ(SentByWorker().back().code, kStoppedCode);
    std::sort(running.begin(), running.end());
    std::string named;
    for (const std::string& id : running) named += " " + Quote(id);
    EXPECT_THAT(Stderr(), HasSubstr(" stopping with " + std::to_string(running.size()) +
                                    " jobs still running, ended without END:" + named + "\n"));
  }
}

// Both stop settings come from the environment; a value that does not
// parse ends the start with status 1 and says which variable.
TEST_F(JobLifeTest, BadSettingsInTheEnvironment) {
  struct Case {
    std::string var;
    std::string want;
  };
  const Case cases[] = {
      {"ECHO_WORKER_STOP_TIMEOUT=30", "error: invalid ECHO_WORKER_STOP_TIMEOUT \"30\": "},
      {"ECHO_WORKER_MAX_JOBS=many", "error: invalid ECHO_WORKER_MAX_JOBS \"many\": "},
      {"ECHO_WORKER_MAX_JOBS=0", "error: invalid ECHO_WORKER_MAX_JOBS \"0\": must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    Start({}, {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), c.var});
    EXPECT_EQ(Wait(), 1);
    EXPECT_THAT(Stderr(), HasSubstr(c.want));
  }
}

// A stop asked for while the bus does not answer (here: a bus that is
// itself stopped) ends the process; it does not wait for the bus.
TEST_F(JobLifeTest, StopWhileTheBusDoesNotAnswer) {
  ASSERT_EQ(kill(bus_->pid(), SIGSTOP), 0);
  Start({});
  std::this_thread::sleep_for(kShort);
  ASSERT_TRUE(Alive());
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  const int status = Wait();
  kill(bus_->pid(), SIGCONT);
  EXPECT_EQ(status, 0) << Stderr();
}

// A bus that stops reading a serving worker (here: the bus process stopped)
// is noticed with no load at all, where no output waits to show it: the
// worker's own probe of the bus goes unanswered. A stop then ends within
// its deadline, and with status 1: STOPPED may never reach anyone.
TEST_F(JobLifeTest, ABusThatStopsReadingIsNoticedAndDoesNotHoldTheStop) {
  StartServing({}, {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "ECHO_WORKER_STOP_TIMEOUT=2s"});
  ASSERT_EQ(kill(bus_->pid(), SIGSTOP), 0);
  const bool said = WaitForStderr("the bus has read nothing from the worker for ", kLong);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  const int status = Wait(std::chrono::seconds(20));
  kill(bus_->pid(), SIGCONT);
  EXPECT_TRUE(said) << Stderr();
  EXPECT_THAT(Stderr(), HasSubstr("it has not answered a call to the bus itself"));
  EXPECT_EQ(status, 1) << Stderr();
  EXPECT_THAT(Stderr(), HasSubstr("cannot emit event: the bus has read nothing from the worker"));
}

// A cancel is seen by the job it was fired for, even when the same id is
// dispatched again before that job looks; and a later job under the id
// that fails gives the id back to the earlier one, which stays cancellable.
TEST_F(JobLifeTest, CancelUnderAReusedId) {
  dispatcher_->SetResponder([](sd_bus_message* call, const DispatcherDouble::Transmit& t) {
    if (t.data == Bytes{'f', 'a', 'i', 'l'}) {
      sd_bus_reply_method_errorf(call, "org.example.Error.Busy", "too busy");
    } else {
      EXPECT_FALSE(DispatcherDouble::ReplyTransmit(call, 200, {}, {}));
    }
  });
  StartServing({"-sleep", "700ms", "-loop", "3", "-log-level", "info"});

  // Cancelled, then dispatched again: only the second job echoes.
  ASSERT_TRUE(Dispatch("x", "", {}, {'1'}).ok);
  ASSERT_TRUE(Cancel("cx", "x").ok);
  ASSERT_TRUE(Dispatch("x", "", {}, {'2'}).ok);
  ASSERT_TRUE(WaitForEnds(3, std::chrono::seconds(30)));
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 3, kLong));
  auto transmits = dispatcher_->Transmits();
  ASSERT_EQ(transmits.size(), 3u);
  for (const auto& t : transmits) EXPECT_EQ(t.data, Bytes{'2'});

  // A second job under a running id fails: the first one keeps the id.
  dispatcher_->ClearTransmits();
  ASSERT_TRUE(Dispatch("y", "", {}, {'k', 'e', 'e', 'p'}).ok);
  ASSERT_TRUE(Dispatch("y", "", {}, {'f', 'a', 'i', 'l'}).ok);
  ASSERT_TRUE(WaitForEnds(4, std::chrono::seconds(30)));  // the failed one
  ASSERT_TRUE(Cancel("cy", "y").ok);
  ASSERT_TRUE(WaitForEnds(6, std::chrono::seconds(30)));  // the cancel and the first job
  EXPECT_THAT(Stderr(), Not(HasSubstr("does not exist")));
  size_t kept = 0;
  for (const auto& t : dispatcher_->Transmits()) kept += t.data == Bytes{'k', 'e', 'e', 'p'};
  EXPECT_LT(kept, 3u) << "the cancel did not reach the first job";
}

// Calls that carry descriptors: the worker takes none (the bus refuses
// such calls at the sender), holds none, and serves on.
TEST_F(JobLifeTest, DescriptorsPassedWithCalls) {
  StartServing({"-sleep", "200ms"});
  std::string error;
  auto raw = testing::RawPeer::Connect(bus_->address(), &error, /*unix_fds=*/true);
  ASSERT_TRUE(raw) << error;
  const size_t fds_before = OpenDescriptors();
  ASSERT_GT(fds_before, 0u);

  std::vector<int> fds;
  for (int i = 0; i < 16; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<uint32_t> serials;
  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i) {
    ids.push_back("fd" + std::to_string(i));
    testing::WireWriter w(testing::ByteOrder::kLittle);
    w.String("echo");
    w.String(ids.back());
    w.String("");
    w.Map({});
    const size_t a = w.BeginArray(1);
    for (int b = 0; b < 8192; ++b) w.Byte(static_cast<uint8_t>(b));
    w.EndArray(a);
    const uint32_t serial = raw->CallWithFds(kWorkerName, kWorkerPath, kWorkerIface, "Dispatch",
                                             "sssa{ss}ay", w.data(), fds);
    ASSERT_NE(serial, 0u);
    serials.push_back(serial);
  }
  for (int fd : fds) close(fd);
  size_t accepted = 0;
  for (size_t i = 0; i < serials.size(); ++i) {
    auto reply = raw->WaitReply(serials[i], kLong);
    ASSERT_TRUE(reply) << ids[i];
    if (reply->type != testing::RawPeer::kMethodReturn) {
      // dbus-daemon: org.freedesktop.DBus.Error.NotSupported, from the bus.
      EXPECT_FALSE(reply->error_name.empty()) << ids[i];
    } else {
      ++accepted;
      ASSERT_TRUE(client_->WaitFor(
          [&](const auto& rec) {
            for (const Event& e : EventsIn(rec)) {
              if (e.code == kEndCode && e.id == ids[i]) return true;
            }
            return false;
          },
          kLong))
          << ids[i];
    }
  }
  // Whatever the bus did with them, the worker is here, serves, and holds
  // no more descriptors than before.
  ASSERT_TRUE(Alive()) << Stderr();
  ASSERT_TRUE(Dispatch("plain").ok);
  ASSERT_TRUE(WaitForEnds(accepted + 1));
  EXPECT_EQ(OpenDescriptors(), fds_before);
  EXPECT_EQ(accepted, 0u) << "the bus passed descriptors to the worker";
}

// Above the bound a Dispatch is refused before BEGIN, the refusals cost no
// memory, and calls are accepted again once jobs have ended.
TEST_F(JobLifeTest, BoundOnJobsInProgress) {
  StartServing({"-sleep", "2s"},
               {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "ECHO_WORKER_MAX_JOBS=10"});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Dispatch("in" + std::to_string(i)).ok);
  Reply refused = Dispatch("over");
  EXPECT_EQ(refused.error_name, kLimitsExceeded);
  EXPECT_EQ(refused.error_message,
            "too many messages in progress: 10 of at most 10; try again when some have ended");
  const long rss_before = ProcStatusKb("VmRSS");
  std::vector<std::future<Reply>> flood;
  for (int i = 0; i < 3000; ++i) flood.push_back(DispatchAsync("flood" + std::to_string(i)));
  size_t flood_refused = 0;
  for (auto& f : flood) flood_refused += f.get().error_name == kLimitsExceeded;
  const long rss_after = ProcStatusKb("VmRSS");
  EXPECT_EQ(EventsFor(kBeginCode, "over"), 0u);
  // While the ten slept nothing else could come in; some of the flood may
  // have arrived after they ended, and run.
  EXPECT_GT(flood_refused, 0u);
  ASSERT_TRUE(WaitForEnds(10 + flood.size() - flood_refused, std::chrono::seconds(30)));
#ifndef TARNWICK_SANITIZED  // their allocators hold freed memory in quarantine
  EXPECT_LT(rss_after - rss_before, 8 * 1024) << "kB";
#else
  (void)rss_before;
  (void)rss_after;
#endif
  Reply again = Dispatch("again");
  EXPECT_TRUE(again.ok) << again.ToString();
}

// A job that took much memory gives it back when it ends.
TEST_F(JobLifeTest, LargeJobReturnsItsMemory) {
#ifdef TARNWICK_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory by design";
#endif
  StartServing({});
  StringMap metadata;
  for (int i = 0; i < 300000; ++i) metadata.emplace("key" + std::to_string(i), "value");
  const long before = ProcStatusKb("VmRSS");
  ASSERT_TRUE(Dispatch("big", "", metadata).ok);
  ASSERT_TRUE(WaitForEnds(1, std::chrono::seconds(60)));
  const long peak = ProcStatusKb("VmHWM");
  std::this_thread::sleep_for(kShort);
  const long after = ProcStatusKb("VmRSS");
  ASSERT_GT(peak - before, 20 * 1024) << "the job took less memory than assumed";
  EXPECT_LT(after - before, (peak - before) / 2)
      << "before " << before << " peak " << peak << " after " << after << " kB";
}

// A burst of many small jobs gives its memory back once they have ended:
// the allocator alone would keep the burst's peak for good.
TEST_F(JobLifeTest, BurstOfJobsReturnsItsMemory) {
#ifdef TARNWICK_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory by design";
#endif
  StartServing({"-sleep", "2s"});
  const long before = ProcStatusKb("VmRSS");
  constexpr int kJobs = 20'000;
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < kJobs; ++i) calls.push_back(DispatchAsync("b" + std::to_string(i)));
  for (auto& c : calls) ASSERT_TRUE(c.get().ok);
  ASSERT_TRUE(WaitForEnds(kJobs, std::chrono::seconds(120)));
  const long peak = ProcStatusKb("VmHWM");
  ASSERT_GT(peak - before, 10 * 1024) << "the jobs took less memory than assumed";
  // Given back at the next health check, once a second.
  long after = ProcStatusKb("VmRSS");
  const auto until = std::chrono::steady_clock::now() + kLong;
  while (after - before >= (peak - before) / 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = ProcStatusKb("VmRSS");
  }
  std::printf("burst of %d jobs: RSS %ld kB before, peak %ld kB, %ld kB after\n", kJobs, before,
              peak, after);
  EXPECT_LT(after - before, (peak - before) / 2)
      << "before " << before << " peak " << peak << " after " << after << " kB";
}

// The bound on memory: with the dispatcher answering no Transmit, messages
// that hold much (large data, or metadata of many entries) are accepted
// until what they hold reaches the bound, then refused before BEGIN with a
// text that names it; the first refusal is logged at the default threshold;
// every accepted job ends once the dispatcher answers.
// Long ids, response ids and addresses too: the worker keeps each where it
// arrived and counts every copy it makes, so that what it holds stays near
// the bound whatever a caller makes large.
struct HeavyMessage {
  const char* name = "";
  Bytes data = {};
  StringMap metadata = {};
  std::string id_tail = {};
  std::string response_to = {};
  std::string addr = "echo";
};

class MemoryBoundTest : public JobLifeTest, public ::testing::WithParamInterface<int> {};

HeavyMessage MakeHeavy(int kind) {
  constexpr size_t kLong = size_t{4} << 20;
  switch (kind) {
    case 0:
      return {.name = "data", .data = Bytes(1 << 20, 'x')};
    case 1: {
      StringMap metadata;
      for (int i = 0; i < 100'000; ++i) metadata.emplace("k" + std::to_string(i), "v");
      return {.name = "metadata", .data = {'h', 'i'}, .metadata = std::move(metadata)};
    }
    case 2:
      return {.name = "id", .data = {'h', 'i'}, .id_tail = std::string(kLong, 'i')};
    case 3:
      return {.name = "response_id", .data = {'h', 'i'}, .response_to = std::string(kLong, 'r')};
    default:
      return {.name = "address", .data = {'h', 'i'}, .addr = std::string(kLong, 'a')};
  }
}

TEST_P(MemoryBoundTest, RefusesAboveTheBoundAndEndsEveryAcceptedJob) {
  const HeavyMessage heavy = MakeHeavy(GetParam());
  std::mutex mu;
  std::vector<std::shared_ptr<sd_bus_message>> held;
  dispatcher_->SetResponder([&](sd_bus_message* call, const DispatcherDouble::Transmit&) {
    std::lock_guard<std::mutex> lock(mu);
    held.push_back(testing::Hold(call));
  });
  // However the test ends (a failed ASSERT returns early), the responder,
  // which refers to the locals above, goes before they do, and the calls it
  // held are let go on the dispatcher's thread, after any call to it there.
  struct Release {
    testing::DispatcherDouble& dispatcher;
    std::mutex& mu;
    std::vector<std::shared_ptr<sd_bus_message>>& held;
    ~Release() {
      dispatcher.SetResponder({});
      dispatcher.peer().Run([&](sd_bus*) {
        std::lock_guard<std::mutex> lock(mu);
        held.clear();
      });
    }
  } release{*dispatcher_, mu, held};
  constexpr size_t kBound = 48 << 20;
  StartServing({},
               {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "ECHO_WORKER_MAX_JOB_MEMORY=48M"});
  const long base_kb = ProcStatusKb("VmRSS");
  size_t accepted = 0;
  Reply refused;
  const auto id = [&](size_t i) { return "m" + std::to_string(i) + heavy.id_tail; };
  for (size_t i = 0; i < 200; ++i) {
    Reply r = CallWorker(kWorkerIface, "Dispatch", [&](sd_bus_message* m) {
      sd_bus_message_append(m, "sss", heavy.addr.c_str(), id(i).c_str(), heavy.response_to.c_str());
      EXPECT_FALSE(testing::AppendStringMap(m, heavy.metadata));
      EXPECT_FALSE(testing::AppendBytes(m, heavy.data));
    });
    if (!r.ok) {
      refused = r;
      break;
    }
    ++accepted;
  }
  ASSERT_FALSE(refused.ok) << heavy.name << ": no refusal after " << accepted << " messages";
  EXPECT_EQ(refused.error_name, kLimitsExceeded);
  EXPECT_THAT(refused.error_message,
              ::testing::MatchesRegex("too much memory held by messages in progress: [0-9]+ "
                                      "bytes, and [0-9]+ for this one, of at most " +
                                      std::to_string(kBound) + "; try again when some have ended"));
  EXPECT_GT(accepted, 0u);
  EXPECT_EQ(EventsFor(kBeginCode, id(accepted)), 0u);
  EXPECT_TRUE(WaitForStderr("refusing new messages: too much memory held by messages")) << Stderr();
  // Generous: dozens of megabytes go through the bus, under the sanitizers too.
  ASSERT_TRUE(dispatcher_->WaitForTransmits(accepted, std::chrono::seconds(60)));
  // What the accepted jobs hold stays near the bound: an uncounted copy of
  // each message's large part would double it. (The sanitizers' allocators
  // keep freed memory aside: their figures say nothing of this.)
  const long peak_kb = ProcStatusKb("VmHWM");
#ifndef TARNWICK_SANITIZED
  EXPECT_LT(peak_kb - base_kb, static_cast<long>(kBound / 1024 * 3 / 2))
      << heavy.name << ": " << accepted << " accepted, peak " << peak_kb << " kB from " << base_kb
      << " kB";
#endif
  std::printf("%s: %zu accepted, peak RSS %ld kB above %ld kB at the start (bound %zu kB)\n",
              heavy.name, accepted, peak_kb - base_kb, base_kb, kBound / 1024);
  // The dispatcher answers: every accepted job ends, and the worker takes
  // messages again.
  dispatcher_->SetResponder({});
  dispatcher_->peer().Run([&](sd_bus*) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& call : held) EXPECT_FALSE(DispatcherDouble::ReplyTransmit(call.get(), 200, {}, {}));
    held.clear();
  });
  ASSERT_TRUE(WaitForEnds(accepted, std::chrono::seconds(60)));
  Reply again = Dispatch("again");
  EXPECT_TRUE(again.ok) << again.ToString();
  ASSERT_TRUE(WaitForEnds(accepted + 1));
}

INSTANTIATE_TEST_SUITE_P(Heavy, MemoryBoundTest, ::testing::Values(0, 1, 2, 3, 4),
                         [](const auto& info) { return std::string(MakeHeavy(info.param).name); });

// Cancels behind a bus that has stopped reading the worker: a subscriber to
// its events reads nothing, on a bus without a policy that keeps it out and
// with a stock bus's queue limits, so dbus-daemon stops reading the worker
// once that subscriber's queue is full. Each Cancel's BEGIN and END then
// pile up unsent until the memory bound; from there a Cancel is refused
// before BEGIN, and the worker's memory stays near the bound. Once the bus
// reads again, every accepted Cancel has its END.
class StalledCancelTest : public JobLifeTest {
 protected:
  StalledCancelTest() {
    bus_options_.extra_config =
        "<limit name=\"max_incoming_bytes\">133169152</limit>"
        "<limit name=\"max_outgoing_bytes\">133169152</limit>"
        "<limit name=\"max_message_size\">33554432</limit>";
  }
  void SetUp() override {
    if (testing::PrivateBus::IsBroker()) {
      GTEST_SKIP() << "dbus-broker does not stop reading a sender for its receivers' queues";
    }
    JobLifeTest::SetUp();
  }
};

TEST_F(StalledCancelTest, CancelsAreRefusedAtTheBoundAndEveryAcceptedOneEnds) {
  std::string error;
  auto stuck = testing::RawPeer::Connect(bus_->address(), &error);
  ASSERT_TRUE(stuck) << error;
  ASSERT_TRUE(stuck->AddMatch("type='signal',interface='" + std::string(kWorkerIface) + "'"));
  constexpr size_t kBound = 16 << 20;
  StartServing({},
               {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "ECHO_WORKER_MAX_JOB_MEMORY=16M"});
  const long base_kb = ProcStatusKb("VmRSS");
  const std::string tail(64 << 10, 'c');
  constexpr int kCancels = 1600;  // 128 KiB of events each: past the subscriber's queue
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < kCancels; ++i) {
    const std::string id = "c" + std::to_string(i) + tail;
    calls.push_back(client_->CallAsync(
        kWorkerName, kWorkerPath, kWorkerIface, "Cancel",
        [id](sd_bus_message* m) { sd_bus_message_append(m, "sss", "echo", id.c_str(), "m1"); },
        std::chrono::seconds(180)));
  }
  EXPECT_TRUE(
      WaitForStderr("refusing cancel requests: too much memory held by cancel requests in "
                    "progress and output the bus has not read",
                    std::chrono::seconds(60)))
      << Stderr().substr(0, 4096);
  const long peak_kb = ProcStatusKb("VmHWM");
#ifndef TARNWICK_SANITIZED
  EXPECT_LT(peak_kb - base_kb, static_cast<long>(kBound / 1024 * 3))
      << "peak " << peak_kb << " kB from " << base_kb << " kB";
#endif
  std::printf("cancels behind a stalled bus: peak RSS %ld kB above %ld kB (bound %zu kB)\n",
              peak_kb - base_kb, base_kb, kBound / 1024);

  // The subscriber goes: the bus reads the worker again.
  stuck.reset();
  size_t accepted = 0, refused = 0;
  for (auto& c : calls) {
    Reply r = c.get();
    if (r.ok) {
      ++accepted;
    } else {
      EXPECT_EQ(r.error_name, kLimitsExceeded) << r.ToString();
      EXPECT_THAT(r.error_message,
                  ::testing::StartsWith("too much memory held by cancel requests in progress and "
                                        "output the bus has not read: "));
      ++refused;
    }
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
  ASSERT_TRUE(WaitForEventCount(dispatcher_->peer(), kEndCode, accepted, kLong));
  EXPECT_EQ(CountEvents(dispatcher_->peer().Received(), kBeginCode), accepted);
  EXPECT_TRUE(Alive());
}

// One id dispatched again and again while its earlier jobs end: the worker
// keeps serving, and a cancel afterwards finds no job left under it.
TEST_F(JobLifeTest, ReusedIdThousandsOfTimes) {
  StartServing({"-sleep", "20ms"});
  constexpr int kReuses = 3000;
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < kReuses; ++i) calls.push_back(DispatchAsync("same"));
  for (auto& c : calls) ASSERT_TRUE(c.get().ok);
  ASSERT_TRUE(WaitForEnds(kReuses, std::chrono::seconds(120)));
  ASSERT_TRUE(Alive()) << Stderr();
  ASSERT_TRUE(Cancel("c1", "same").ok);
  EXPECT_TRUE(WaitForStderr("message with given id: same does not exist and cannot be canceled"));
}

// A caller's text reaches the log shortened: a cancel for an unknown id of
// 16 MiB writes a line of a few KiB that says how much was left out.
TEST_F(JobLifeTest, HugeIdIsShortenedInTheLog) {
  StartServing({});
  const std::string huge(16 << 20, 'q');
  ASSERT_TRUE(Cancel("c1", huge).ok);
  ASSERT_TRUE(WaitForStderr(" bytes left out) does not exist and cannot be canceled")) << Stderr();
  EXPECT_LT(Stderr().size(), size_t{64} << 10);
}

}  // namespace
}  // namespace tarnwick::worker
