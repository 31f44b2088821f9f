// The worker's metrics on a private bus: after dispatches, failures, a
// refusal at the bound, cancels, a stranger's event and a stop, the
// properties of the metrics interface and the text tarnwick-metrics prints
// count exactly what was done.
#include <gmock/gmock.h>
#include <stdio.h>
#include <sys/wait.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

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

class MetricsTest : public WorkerTest {
 protected:
  void Start(std::chrono::milliseconds stop_deadline = std::chrono::milliseconds(-1)) {
    WorkerOptions o;
    o.async_rx = MetricsJob;
    o.async_cancel_rx = CancelRunningJob;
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

  // tarnwick-metrics run against the private bus: its standard output and
  // exit status.
  std::string RunCommand(const std::string& args, int* status) {
    const std::string command = std::string(TARNWICK_METRICS_PATH) + " --address '" +
                                bus_->address() + "' " + args + " 2>&1";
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
    return out;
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
    EXPECT_EQ(fresh.size(), 19u);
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
  ASSERT_GE(client_->EmitSignal(kWorkerName, "/com/orvane/Tarnwick1/Dispatcher1",
                                "com.orvane.Tarnwick1.Dispatcher1", "Event",
                                [](sd_bus_message* m) { sd_bus_message_append(m, "u", 7u); }),
            0);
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
  // The stop is under way once a Dispatch is refused for it.
  testing::Reply refused;
  const auto until = std::chrono::steady_clock::now() + kLong;
  int n = 0;
  while (std::chrono::steady_clock::now() < until) {
    refused = DispatchMode("late" + std::to_string(n++), "");
    if (!refused.ok) break;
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
}

TEST_F(MetricsTest, CommandWritesFileWhole) {
  Start();
  char dir_template[] = "/tmp/metrics-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string file = dir + "/echo.prom";
  int status = 0;
  const std::string out = RunCommand("--output " + file, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
  FILE* f = fopen(file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  EXPECT_THAT(text, HasSubstr("tarnwick_worker_jobs_max{directive=\"echo\"} 3\n"));
  EXPECT_TRUE(text.ends_with("# EOF\n"));
  EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0);  // renamed
  // Unwritable: the old file stays as it was.
  const std::string bad = RunCommand("--output " + dir + "/missing/echo.prom", &status);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(bad, HasSubstr("cannot write"));
  unlink(file.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace tarnwick::worker
