// The worker's metrics on a private bus: after dispatches, failures, a
// refusal at the bound, cancels, a stranger's event and a stop, the
// properties of the metrics interface and the text tarnwick-metrics prints
// count exactly what was done.
#include <gmock/gmock.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ipc/metrics.h"
#include "tests/bus/worker_fixture.h"

namespace tarnwick::worker {
namespace {

using testing::DispatcherDouble;
using ::testing::HasSubstr;

constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kMetricsIface[] = "com.orvane.Tarnwick1.Worker1.Metrics1";
constexpr uint32_t kEndCode = 2;

// By the metadata's "mode": "fail" fails at once, "wait" pauses a minute
// (until cancelled), anything else sends one Transmit and ends with its
// error, if any.
Job MetricsJob(Worker& w, const std::string& addr, const std::string& id,
               const std::string& /*responseTo*/, const StringMap& metadata, const Payload& data) {
  const auto mode = metadata.find("mode");
  const std::string m = mode != metadata.end() ? mode->second : "";
  if (m == "fail") co_return Error::New("failed on purpose");
  if (m == "wait") {
    co_await w.Sleep(std::chrono::minutes(1));
    co_return Error();
  }
  TransmitResult r = co_await w.TransmitAsync(addr, "answer-" + id, id, {}, data);
  co_return r.err;
}

using Metrics = std::map<std::string, testing::Value>;

// A fresh folder under /tmp, removed with all in it at the end of the test
// whatever it ends with; path() is empty when it could not be made.
class TempDir {
 public:
  explicit TempDir(const char* prefix) {
    std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Where a link points; empty when it is not a link.
std::string LinkTarget(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One {sv} of a GetAll reply: a "t", any other one-value type, a histogram.
void AppendCounter(sd_bus_message* m, const char* name, uint64_t v) {
  sd_bus_message_append(m, "{sv}", name, "t", v);
}
template <typename T>
void AppendOther(sd_bus_message* m, const char* name, const char* type, T v) {
  sd_bus_message_append(m, "{sv}", name, type, v);
}
void AppendHistogram(sd_bus_message* m, const char* name,
                     const std::vector<std::pair<double, uint64_t>>& buckets, double sum,
                     uint64_t count) {
  sd_bus_message_open_container(m, 'e', "sv");
  sd_bus_message_append(m, "s", name);
  sd_bus_message_open_container(m, 'v', "(a(dt)dt)");
  sd_bus_message_open_container(m, 'r', "a(dt)dt");
  sd_bus_message_open_container(m, 'a', "(dt)");
  for (const auto& [bound, below] : buckets) sd_bus_message_append(m, "(dt)", bound, below);
  sd_bus_message_close_container(m);
  sd_bus_message_append(m, "dt", sum, count);
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
}

class MetricsTest : public WorkerTest {
 protected:
  void Start(std::chrono::milliseconds stop_deadline = std::chrono::milliseconds(-1)) {
    WorkerOptions o;
    o.async_rx = MetricsJob;
    o.async_cancel_rx = CancelRunningJob;
    o.enable_cancel = true;
    o.max_jobs = 3;
    o.stop_deadline = stop_deadline;
    StartWorker(o);
  }

  // Every metric by property name, from one GetAll.
  Metrics Read() {
    testing::Reply r = CallWorker(kProperties, "GetAll", [](sd_bus_message* m) {
      sd_bus_message_append(m, "s", kMetricsIface);
    });
    Metrics out;
    EXPECT_TRUE(r.ok) << r.error_name << ": " << r.error_message;
    if (!r.ok || r.body.size() != 1) return out;
    for (const testing::Value& entry : r.body[0].items) {
      out[entry.items.at(0).s] = entry.items.at(1).items.at(0);
    }
    return out;
  }
  static uint64_t Count(const Metrics& m, const std::string& name) {
    const auto it = m.find(name);
    if (it == m.end()) {
      ADD_FAILURE() << "no " << name;
      return 0;
    }
    return it->second.u;
  }
  // A histogram's count of observations, checked against its buckets: the
  // last bound's cumulative count is at most the count, and the counts do
  // not fall.
  static uint64_t Observed(const Metrics& m, const std::string& name) {
    const auto it = m.find(name);
    if (it == m.end() || it->second.signature != "(a(dt)dt)") {
      ADD_FAILURE() << "no histogram " << name;
      return 0;
    }
    const testing::Value& h = it->second;
    uint64_t below = 0;
    double bound = 0;
    for (const testing::Value& b : h.items.at(0).items) {
      EXPECT_GT(b.items.at(0).d, bound) << name;
      EXPECT_GE(b.items.at(1).u, below) << name;
      bound = b.items.at(0).d;
      below = b.items.at(1).u;
    }
    EXPECT_LE(below, h.items.at(2).u) << name;
    EXPECT_GE(h.items.at(1).d, 0.0) << name;
    return h.items.at(2).u;
  }

  bool WaitForEnds(size_t n) { return WaitForEventCount(*client_, kEndCode, n, kLong); }

  testing::Reply DispatchMode(const std::string& id, const std::string& mode) {
    return Dispatch(id, "", {{"mode", mode}});
  }

  // tarnwick-metrics run against the private bus, after `shell` (say, a
  // umask): its output and exit status. With `err`, standard error goes
  // there and the output is standard output alone; without, both.
  std::string RunCommand(const std::string& args, int* status, std::string* err = nullptr,
                         const std::string& shell = "") {
    const std::string err_path = bus_->dir() + "/command.err";
    const std::string command = shell + std::string(TARNWICK_METRICS_PATH) + " --address '" +
                                bus_->address() + "' " + args +
                                (err != nullptr ? " 2>'" + err_path + "'" : " 2>&1");
    FILE* f = popen(command.c_str(), "r");
    std::string out;
    if (f == nullptr) {
      *status = -1;
      return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const int rc = pclose(f);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    if (err != nullptr) {
      *err = ReadFile(err_path);
      unlink(err_path.c_str());
    }
    return out;
  }

  // A stand-in for the worker: owns its name and answers GetAll with the
  // a{sv} that `entries` fills, or, without `entries`, never answers.
  std::unique_ptr<testing::BusPeer> StandIn(std::function<void(sd_bus_message*)> entries) {
    auto [peer, err] = testing::BusPeer::Connect(bus_->address());
    EXPECT_FALSE(err) << err.Text();
    if (!peer) return nullptr;
    peer->SetCallHandler([entries](sd_bus_message* call) {
      if (!entries) return;  // the call stays unanswered
      sd_bus_message* reply = nullptr;
      if (sd_bus_message_new_method_return(call, &reply) < 0) return;
      sd_bus_message_open_container(reply, 'a', "{sv}");
      entries(reply);
      sd_bus_message_close_container(reply);
      sd_bus_send(nullptr, reply, nullptr);
      sd_bus_message_unref(reply);
    });
    EXPECT_EQ(peer->RequestName(kWorkerName).value, 1u);
    return std::move(peer);
  }
};

TEST_F(MetricsTest, CountWhatWasDone) {
  // The Transmit of the message "tf" is answered with an error.
  dispatcher_->AnswerWhen(
      [](const DispatcherDouble::Transmit& t) { return t.response_to == "tf"; },
      DispatcherDouble::TransmitAnswer::Fail("com.example.Refused", "not today"));
  Start();
  {
    const Metrics fresh = Read();
    EXPECT_EQ(fresh.size(), std::size(ipc::kMetrics));
    for (const auto& [name, v] : fresh) {
      if (v.signature == "t" && name != "JobsMax" && name != "JobMemoryMaxBytes") {
        EXPECT_EQ(v.u, 0u) << name;
      }
    }
    EXPECT_EQ(Count(fresh, "JobsMax"), 3u);
    EXPECT_GT(Count(fresh, "JobMemoryMaxBytes"), 0u);
  }

  size_t ends = 0;
  for (const char* id : {"ok1", "ok2", "ok3", "ok4"}) {
    ASSERT_TRUE(DispatchMode(id, "").ok);
    ASSERT_TRUE(WaitForEnds(++ends));
  }
  ASSERT_TRUE(DispatchMode("f1", "fail").ok);
  ASSERT_TRUE(WaitForEnds(++ends));
  ASSERT_TRUE(DispatchMode("tf", "").ok);
  ASSERT_TRUE(WaitForEnds(++ends));

  // Three jobs wait: the bound is reached and the next Dispatch refused.
  for (const char* id : {"w1", "w2", "w3"}) ASSERT_TRUE(DispatchMode(id, "wait").ok);
  testing::Reply refused = DispatchMode("w4", "wait");
  EXPECT_EQ(refused.error_name, "org.freedesktop.DBus.Error.LimitsExceeded");
  {
    const Metrics busy = Read();
    EXPECT_EQ(Count(busy, "JobsRunning"), 3u);
    EXPECT_GT(Count(busy, "JobMemoryBytes"), 0u);
    EXPECT_EQ(Count(busy, "DispatchesRefusedAtBound"), 1u);
  }
  // Cancelled: three jobs and three cancels end.
  for (const char* id : {"w1", "w2", "w3"}) ASSERT_TRUE(Cancel(std::string("c-") + id, id).ok);
  ends += 6;
  ASSERT_TRUE(WaitForEnds(ends));

  // An Event of the dispatcher's kind from someone who does not own its name.
  ASSERT_FALSE(client_->EmitSignal(kWorkerName, "/com/orvane/Tarnwick1/Dispatcher1",
                                   "com.orvane.Tarnwick1.Dispatcher1", "Event",
                                   [](sd_bus_message* m) { sd_bus_message_append(m, "u", 7u); }));
  // Signals and calls from one sender arrive in order: once a call made
  // after it is answered, the signal was handled.
  ASSERT_TRUE(CallWorker("org.freedesktop.DBus.Peer", "Ping").ok);

  const Metrics m = Read();
  EXPECT_EQ(Count(m, "DispatchesAccepted"), 9u);
  EXPECT_EQ(Count(m, "DispatchesRefusedAtBound"), 1u);
  EXPECT_EQ(Count(m, "CallsRefusedStopping"), 0u);
  EXPECT_EQ(Count(m, "CancelsAccepted"), 3u);
  EXPECT_EQ(Count(m, "HandlersFailed"), 2u);  // "f1", and "tf" for its Transmit
  EXPECT_EQ(Count(m, "JobsCutAtStop"), 0u);
  EXPECT_EQ(Count(m, "TransmitCalls"), 5u);
  EXPECT_EQ(Count(m, "TransmitFailures"), 1u);
  EXPECT_EQ(Count(m, "CallsRequeuedAtBusLimit"), 0u);
  EXPECT_EQ(Count(m, "StrangerEventsDropped"), 1u);
  EXPECT_EQ(Count(m, "JobsRunning"), 0u);
  EXPECT_EQ(Count(m, "CallsInFlight"), 0u);
  EXPECT_EQ(Count(m, "CallsQueued"), 0u);
  EXPECT_EQ(Count(m, "CallsOnFormerDispatcher"), 0u);
  EXPECT_EQ(Observed(m, "JobDuration"), 9u);  // every Dispatch, none of the cancels
  EXPECT_EQ(Observed(m, "TransmitDuration"), 5u);
  // The waits were cancelled well after they began: their durations are in
  // the sum.
  EXPECT_GT(m.at("JobDuration").items.at(1).d, 0.0);

  // The command prints the same.
  int status = 0;
  const std::string text = RunCommand("--directive echo", &status);
  EXPECT_EQ(status, 0) << text;
  for (const char* line : {
           "tarnwick_worker_dispatches_accepted_total{directive=\"echo\"} 9\n",
           "tarnwick_worker_dispatches_refused_at_bound_total{directive=\"echo\"} 1\n",
           "tarnwick_worker_cancels_accepted_total{directive=\"echo\"} 3\n",
           "tarnwick_worker_handlers_failed_total{directive=\"echo\"} 2\n",
           "tarnwick_worker_transmit_calls_total{directive=\"echo\"} 5\n",
           "tarnwick_worker_transmit_failures_total{directive=\"echo\"} 1\n",
           "tarnwick_worker_stranger_events_dropped_total{directive=\"echo\"} 1\n",
           "tarnwick_worker_jobs_running{directive=\"echo\"} 0\n",
           "tarnwick_worker_jobs_max{directive=\"echo\"} 3\n",
           "# TYPE tarnwick_worker_job_duration_seconds histogram\n",
           "tarnwick_worker_job_duration_seconds_bucket{directive=\"echo\",le=\"+Inf\"} 9\n",
           "tarnwick_worker_job_duration_seconds_count{directive=\"echo\"} 9\n",
           "tarnwick_worker_transmit_duration_seconds_bucket{directive=\"echo\",le=\"+Inf\"} 5\n",
           "tarnwick_worker_transmit_duration_seconds_count{directive=\"echo\"} 5\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_TRUE(text.ends_with("\n# EOF\n")) << text;
  // One line for each bucket.
  std::istringstream lines(text);
  std::string line;
  size_t buckets = 0;
  while (std::getline(lines, line)) {
    buckets += line.rfind("tarnwick_worker_job_duration_seconds_bucket{", 0) == 0;
  }
  EXPECT_EQ(buckets, 19u);  // 18 bounds and +Inf
}

// A stop refuses new Dispatch calls while its jobs run on, and counts the
// jobs it cuts short at its deadline.
TEST_F(MetricsTest, StopRefusesAndCuts) {
  Start(std::chrono::milliseconds(1500));
  ASSERT_TRUE(DispatchMode("w1", "wait").ok);
  quit_.Notify(SIGTERM);
  // The stop is under way once a Dispatch is refused for it. Until then
  // accepted ones may fill the three places, on a busy machine more so:
  // such a refusal is waited out.
  testing::Reply refused;
  const auto until = std::chrono::steady_clock::now() + kLong;
  int n = 0;
  while (std::chrono::steady_clock::now() < until) {
    refused = DispatchMode("late" + std::to_string(n++), "");
    if (!refused.ok && refused.error_name != "org.freedesktop.DBus.Error.LimitsExceeded") break;
    if (!refused.ok) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(refused.error_name, "com.orvane.Tarnwick1.Worker1.Stopping");
  const Metrics draining = Read();
  EXPECT_EQ(Count(draining, "CallsRefusedStopping"), 1u);
  EXPECT_EQ(Count(draining, "JobsCutAtStop"), 0u);
  // Accepted ones of "late*" may still run; "w1" waits a minute.
  EXPECT_GE(Count(draining, "JobsRunning"), 1u);

  ASSERT_TRUE(client_->WaitFor([](const auto& r) { return CountEvents(r, 5) == 1; }, kLong));
  connect_thread_.join();
  EXPECT_FALSE(connect_err_) << connect_err_.Text();
  // The worker answers until it goes: the cut job is counted.
  const Metrics stopped = Read();
  EXPECT_EQ(Count(stopped, "JobsCutAtStop"), 1u);
  EXPECT_EQ(Count(stopped, "CallsRefusedStopping"), 1u);
}

TEST_F(MetricsTest, PropertyErrors) {
  Start();
  struct Case {
    const char* member;
    const char* property;
    const char* error;
  };
  for (const Case& c : {
           Case{"Get", "NoSuchMetric", "org.freedesktop.DBus.Properties.Error.PropertyNotFound"},
           Case{"Set", "DispatchesAccepted", "org.freedesktop.DBus.Properties.Error.ReadOnly"},
           Case{"Set", "NoSuchMetric", "org.freedesktop.DBus.Properties.Error.PropertyNotFound"},
       }) {
    testing::Reply r = CallWorker(kProperties, c.member, [&](sd_bus_message* m) {
      sd_bus_message_append(m, "ss", kMetricsIface, c.property);
      if (std::string(c.member) == "Set") sd_bus_message_append(m, "v", "t", uint64_t{1});
    });
    EXPECT_EQ(r.error_name, c.error) << c.member << " " << c.property;
  }
  testing::Reply one = CallWorker(kProperties, "Get", [](sd_bus_message* m) {
    sd_bus_message_append(m, "ss", kMetricsIface, "JobsMax");
  });
  ASSERT_TRUE(one.ok) << one.error_name;
  EXPECT_EQ(one.body.at(0).ToString(), "v <t 3>");
  // The interface has no methods of its own.
  testing::Reply call = CallWorker(kMetricsIface, "Reset");
  EXPECT_EQ(call.error_name, "org.freedesktop.DBus.Error.UnknownMethod");
  // The worker interface's properties are what they were.
  testing::Reply worker_all = CallWorker(kProperties, "GetAll", [](sd_bus_message* m) {
    sd_bus_message_append(m, "s", kWorkerIface);
  });
  ASSERT_TRUE(worker_all.ok);
  EXPECT_EQ(worker_all.body.at(0).items.size(), 2u);
}

TEST_F(MetricsTest, CommandErrors) {
  int status = 0;
  // No worker of that directive on the bus.
  std::string out = RunCommand("--directive nobody", &status);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(out, HasSubstr("tarnwick-metrics: cannot read the metrics of "
                             "com.orvane.Tarnwick1.Worker1.nobody"));
  out = RunCommand("--directive no.dots", &status);
  EXPECT_EQ(status, 2);
  EXPECT_THAT(out, HasSubstr("invalid directive"));
  out = RunCommand("--bogus", &status);
  EXPECT_EQ(status, 2);
  EXPECT_THAT(out, HasSubstr("Usage: tarnwick-metrics"));
  for (const char* bad : {"0", "-1", "''", "abc", "5s", "nan", "inf", "1e7", "0x"}) {
    out = RunCommand(std::string("--timeout ") + bad, &status);
    EXPECT_EQ(status, 2) << bad;
    EXPECT_THAT(out, HasSubstr("tarnwick-metrics: --timeout ")) << bad;
  }
  out = RunCommand("--timeout", &status);
  EXPECT_EQ(status, 2);
  EXPECT_THAT(out, HasSubstr("Usage: tarnwick-metrics"));
}

// A worker that never answers: the command gives up at --timeout, saying so.
TEST_F(MetricsTest, CommandTimesOut) {
  auto stand_in = StandIn(nullptr);
  ASSERT_TRUE(stand_in);
  int status = 0;
  std::string err;
  const std::string out = RunCommand("--directive echo --timeout 0.5", &status, &err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "tarnwick-metrics: cannot read the metrics of com.orvane.Tarnwick1.Worker1.echo: no "
            "answer within 0.5 s (--timeout)\n");
  // It was the stand-in that kept silent, not a call that went nowhere.
  EXPECT_TRUE(stand_in->WaitFor(
      [](const std::vector<testing::Recorded>& r) {
        return std::any_of(r.begin(), r.end(), [](const testing::Recorded& m) {
          return m.IsCall(kProperties, "GetAll");
        });
      },
      kLong));
}

// What a stand-in serves in place of the worker is checked before anything
// is printed or written: a value OpenMetrics has no text for, or of the
// wrong type, or far too much, fails the command with one line naming the
// property, and leaves standard output empty and the file unwritten.
TEST_F(MetricsTest, CommandRefusesBadValues) {
  using Entries = std::function<void(sd_bus_message*)>;
  struct Case {
    const char* what;
    Entries entries;
    std::string error;  // after "...of com.orvane.Tarnwick1.Worker1.echo: "; empty: accepted
  };
  const Case cases[] = {
      {"good values",
       [](sd_bus_message* m) {
         AppendCounter(m, "DispatchesAccepted", 3);
         AppendOther(m, "NewerMetric", "x", int64_t{-1});  // unknown: left out
         AppendHistogram(m, "JobDuration", {{0.1, 1}, {1, 2}}, 0.5, 3);
       },
       ""},
      {"a negative counter",
       [](sd_bus_message* m) { AppendOther(m, "DispatchesAccepted", "x", int64_t{-1}); },
       "DispatchesAccepted: sent as \"x\", not \"t\""},
      {"a NaN gauge", [](sd_bus_message* m) { AppendOther(m, "JobsRunning", "d", NAN); },
       "JobsRunning: sent as \"d\", not \"t\""},
      {"a histogram as a number", [](sd_bus_message* m) { AppendCounter(m, "JobDuration", 1); },
       "JobDuration: sent as \"t\", not \"(a(dt)dt)\""},
      {"a NaN sum",
       [](sd_bus_message* m) {
         AppendHistogram(m, "JobDuration", {{0.1, 1}}, NAN, 1);
       },
       "JobDuration: the sum is NaN"},
      {"a negative sum",
       [](sd_bus_message* m) {
         AppendHistogram(m, "TransmitDuration", {{0.1, 1}}, -1, 1);
       },
       "TransmitDuration: the sum is -1.0, below 0"},
      {"an infinite bound",
       [](sd_bus_message* m) {
         AppendHistogram(m, "JobDuration", {{0.1, 1}, {INFINITY, 2}}, 1, 2);
       },
       "JobDuration: bucket 2 has the bound +Inf, which only the count gives"},
      {"bounds not rising",
       [](sd_bus_message* m) {
         AppendHistogram(m, "JobDuration", {{1, 1}, {0.5, 2}}, 1, 2);
       },
       "JobDuration: bucket 2's bound 0.5 is not above bucket 1's (1.0)"},
      {"a count falling",
       [](sd_bus_message* m) {
         AppendHistogram(m, "JobDuration", {{0.1, 2}, {1, 1}}, 1, 2);
       },
       "JobDuration: bucket 2 counts 1, fewer than bucket 1 (2)"},
      {"half a million buckets",
       [](sd_bus_message* m) {
         std::vector<std::pair<double, uint64_t>> buckets;
         for (uint64_t i = 1; i <= 500'000; ++i) buckets.emplace_back(i, i);
         AppendHistogram(m, "JobDuration", buckets, 1, 500'000);
       },
       "JobDuration: more than 1024 buckets"},
  };
  TempDir temp("metrics-test");
  ASSERT_FALSE(temp.path().empty());
  const std::string& dir = temp.path();
  const std::string file = dir + "/echo.prom";
  // One stand-in for every case, serving the case's entries (set on its
  // thread, where its handler reads them).
  Entries current;
  auto stand_in = StandIn([&current](sd_bus_message* m) { current(m); });
  ASSERT_TRUE(stand_in);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stand_in->Run([&](sd_bus*) { current = c.entries; });
    int status = 0;
    std::string err;
    const std::string out = RunCommand("--directive echo", &status, &err);
    if (c.error.empty()) {
      EXPECT_EQ(status, 0) << err;
      EXPECT_EQ(err, "");
      EXPECT_EQ(out,
                "# TYPE tarnwick_worker_dispatches_accepted counter\n"
                "# HELP tarnwick_worker_dispatches_accepted Dispatch calls accepted: BEGIN was "
                "sent and the handler started.\n"
                "tarnwick_worker_dispatches_accepted_total{directive=\"echo\"} 3\n"
                "# TYPE tarnwick_worker_job_duration_seconds histogram\n"
                "# UNIT tarnwick_worker_job_duration_seconds seconds\n"
                "# HELP tarnwick_worker_job_duration_seconds Time from a Dispatch's BEGIN to its "
                "END.\n"
                "tarnwick_worker_job_duration_seconds_bucket{directive=\"echo\",le=\"0.1\"} 1\n"
                "tarnwick_worker_job_duration_seconds_bucket{directive=\"echo\",le=\"1.0\"} 2\n"
                "tarnwick_worker_job_duration_seconds_bucket{directive=\"echo\",le=\"+Inf\"} 3\n"
                "tarnwick_worker_job_duration_seconds_sum{directive=\"echo\"} 0.5\n"
                "tarnwick_worker_job_duration_seconds_count{directive=\"echo\"} 3\n"
                "# EOF\n");
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err,
              "tarnwick-metrics: cannot use the metrics of com.orvane.Tarnwick1.Worker1.echo: " +
                  c.error + "\n");
    // Into a file: none is made, and nothing is left beside it.
    const std::string to_file = RunCommand("--directive echo --output " + file, &status, &err);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(to_file, "");
    EXPECT_THAT(err, HasSubstr(c.error));
    EXPECT_THAT(Names(dir), ::testing::IsEmpty());
  }
}

TEST_F(MetricsTest, CommandWritesFileWhole) {
  Start();
  TempDir temp("metrics-test");
  ASSERT_FALSE(temp.path().empty());
  const std::string& dir = temp.path();
  const std::string file = dir + "/echo.prom";
  int status = 0;
  // Readable by the collector's user whatever the umask.
  const std::string out = RunCommand("--output " + file, &status, nullptr, "umask 077; ");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
  const std::string text = ReadFile(file);
  EXPECT_THAT(text, HasSubstr("tarnwick_worker_jobs_max{directive=\"echo\"} 3\n"));
  EXPECT_TRUE(text.ends_with("# EOF\n"));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"echo.prom"});  // nothing left beside it
  // Unwritable: nothing is made.
  const std::string bad = RunCommand("--output " + dir + "/missing/echo.prom", &status);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(bad, HasSubstr("cannot create a file in " + dir + "/missing/"));
  // Not to be replaced (a folder in its place): the new file is removed again.
  unlink(file.c_str());
  ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((file + "/inside").c_str(), 0755), 0);
  const std::string blocked = RunCommand("--output " + file, &status);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(blocked, HasSubstr("cannot rename " + dir + "/.echo.prom."));
  EXPECT_EQ(Names(dir), std::vector<std::string>{"echo.prom"});
}

// A folder others may write to (a textfile folder often is) while the
// command runs as root: names planted there, links to a file of root's
// among them, are never written through. The link at the file's own name
// is replaced, not followed.
TEST_F(MetricsTest, CommandWritesNothingThroughPlantedNames) {
  Start();
  TempDir temp("metrics-test"), victim_temp("metrics-victim");
  ASSERT_FALSE(temp.path().empty());
  ASSERT_FALSE(victim_temp.path().empty());
  const std::string &dir = temp.path(), &victim_dir = victim_temp.path();
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  const std::string victim = victim_dir + "/secret";
  { std::ofstream(victim) << "root's own\n"; }
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  const std::string file = dir + "/echo.prom";
  const std::vector<std::string> links = {".echo.prom.tmp", "echo.prom.tmp", "echo.prom~"};
  for (const std::string& name : links) {
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/" + name).c_str()), 0) << name;
  }
  ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
  // And a plain file another user left at a likely name.
  { std::ofstream(dir + "/echo.prom.new") << "planted\n"; }
  if (geteuid() == 0) {
    // Planted by someone else, as they would be.
    for (const std::string& name : links) {
      ASSERT_EQ(lchown((dir + "/" + name).c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(lchown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((dir + "/echo.prom.new").c_str(), 65534, 65534), 0);
  }

  int status = 0;
  std::string err;
  const std::string out = RunCommand("--output " + file, &status, &err);
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(out, "");

  EXPECT_EQ(ReadFile(victim), "root's own\n");
  struct stat st {};
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "still a link";
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string text = ReadFile(file);
  EXPECT_THAT(text, HasSubstr("tarnwick_worker_jobs_max{directive=\"echo\"} 3\n"));
  EXPECT_TRUE(text.ends_with("# EOF\n"));
  for (const std::string& name : links) {
    EXPECT_EQ(LinkTarget(dir + "/" + name), victim) << name;
  }
  EXPECT_EQ(ReadFile(dir + "/echo.prom.new"), "planted\n");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{".echo.prom.tmp", "echo.prom", "echo.prom.new",
                                                  "echo.prom.tmp", "echo.prom~"}));
}

}  // namespace
}  // namespace tarnwick::worker
