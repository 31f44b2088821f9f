// tarnwickctl against the echo-worker program on a private bus: quiet and
// resume around a running job, the log level, the status report, the
// metrics as tarnwick-metrics prints them, and its exit statuses; its jobs
// command against a stand-in that serves the listing's pages.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarnwick/ipc/errors.h"
#include "tests/bus/echo_program_fixture.h"

namespace tarnwick::worker {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one run of a command did.
struct Outcome {
  int status = -1;
  std::string out, err;
};

class CtlTest : public EchoProgramTest {
 protected:
  // Runs `program` with `args` to its end, its output and errors apart. The
  // bus is named with --address unless `env` is given (then it comes from
  // there, and `args` alone say the rest).
  Outcome Command(const char* program, std::vector<std::string> args,
                  std::vector<std::string> env = {}) {
    const std::string out_path = bus_->dir() + "/ctl.out", err_path = bus_->dir() + "/ctl.err";
    std::vector<std::string> argv = {program};
    if (env.empty()) {
      argv.push_back("--address");
      argv.push_back(bus_->address());
    }
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("TZ=UTC");
    const pid_t pid = SpawnProcess(argv, env, "", [&](posix_spawn_file_actions_t* fa) {
      posix_spawn_file_actions_addopen(fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen(fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    });
    Outcome r;
    if (pid <= 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(out_path);
    r.err = ReadFile(err_path);
    return r;
  }
  Outcome Ctl(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return Command(TARNWICKCTL_PATH, std::move(args), std::move(env));
  }
};

// Quiet keeps new messages out with the worker's own error before BEGIN,
// while a job that runs echoes and ends as it would have; status and the
// metrics say quiet; resume lets messages in again.
TEST_F(CtlTest, QuietRefusesNewMessagesWhileARunningJobEnds) {
  StartServing({"-sleep", "1s", "-loop", "2"});
  ASSERT_TRUE(Dispatch("running").ok);

  Outcome r = Ctl({"quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  testing::Reply refused = Dispatch("new");
  EXPECT_EQ(refused.error_name, ipc::kQuietErrorName);
  EXPECT_EQ(EventsFor(kBeginCode, "new"), 0u);
  EXPECT_THAT(Ctl({"status"}).out,
              HasSubstr("\nstate:      quiet (new messages are refused until resumed)\n"));
  r = Ctl({"metrics"});
  EXPECT_THAT(r.out, HasSubstr("\ntarnwick_worker_quiet{directive=\"echo\"} 1\n"));
  EXPECT_THAT(
      r.out, HasSubstr("\ntarnwick_worker_dispatches_refused_quiet_total{directive=\"echo\"} 1\n"));

  // The running one echoes its two answers and ends.
  ASSERT_TRUE(WaitForEndOf("running")) << Stderr();
  EXPECT_EQ(dispatcher_->Transmits().size(), 2u);

  r = Ctl({"resume"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_THAT(Ctl({"status"}).out, HasSubstr("\nstate:      serving\n"));
  ASSERT_TRUE(Dispatch("after").ok);
  EXPECT_TRUE(WaitForEndOf("after")) << Stderr();
}

TEST_F(CtlTest, LogLevelIsReadAndSet) {
  StartServing({"-log-level", "info"});
  Outcome r = Ctl({"log-level"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "info\n");

  r = Ctl({"log-level", "debug"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(Ctl({"log-level"}).out, "debug\n");
  // The worker logs at the new level: a debug line of a Dispatch shows.
  ASSERT_TRUE(Dispatch("seen").ok);
  ASSERT_TRUE(WaitForEndOf("seen"));

  // The worker's refusal, by its name and text.
  r = Ctl({"log-level", "loud"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tarnwickctl: cannot set the log level of com.orvane.Tarnwick1.Worker1.echo: "
            "org.freedesktop.DBus.Error.InvalidArgs: Invalid log level 'loud'\n");
  EXPECT_EQ(Ctl({"log-level"}).out, "debug\n");
  r = Ctl({"log-level", "3"});  // syslog's number for err
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Ctl({"log-level"}).out, "err\n");
}

// One report of one process: the name's owner and its pid as the bus knows
// them, the worker's own numbers; the bus found through the environment, as
// the worker finds it.
TEST_F(CtlTest, StatusReportsTheWorker) {
  StartServing({"-sleep", "60s", "-log-level", "warn"});
  ASSERT_TRUE(Dispatch("a").ok);
  ASSERT_TRUE(Dispatch("b").ok);
  testing::Reply owner = AskBusAboutWorker("GetNameOwner");
  ASSERT_TRUE(owner.ok);
  const std::string unique = owner.body.at(0).s;

  Outcome r = Ctl({"status"}, {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 6u) << r.out;
  EXPECT_EQ(got[0], "worker:     com.orvane.Tarnwick1.Worker1.echo (" + unique + ", pid " +
                        std::to_string(pid_) + ")");
  EXPECT_EQ(got[1], "state:      serving");
  EXPECT_THAT(got[2], ::testing::MatchesRegex("jobs:       2 running, at most [0-9]+"));
  EXPECT_THAT(got[3], ::testing::MatchesRegex(
                          "job memory: [0-9.]+ [KMG]?i?B held, at most [0-9.]+ [KMG]i?B"));
  EXPECT_THAT(got[3], ::testing::Not(HasSubstr(": 0 B held")));
  EXPECT_EQ(got[4], "calls:      0 in flight, 0 queued");
  EXPECT_EQ(got[5], "log level:  warning");
}

// The same text as tarnwick-metrics prints, and the same whole-file writing.
TEST_F(CtlTest, MetricsAreTarnwickMetricsText) {
  StartServing({});
  ASSERT_TRUE(Dispatch("one").ok);
  ASSERT_TRUE(WaitForEndOf("one"));
  const Outcome ctl = Ctl({"metrics"});
  const Outcome metrics = Command(TARNWICK_METRICS_PATH, {});
  ASSERT_EQ(ctl.status, 0) << ctl.err;
  ASSERT_EQ(metrics.status, 0) << metrics.err;
  EXPECT_EQ(ctl.out, metrics.out);
  EXPECT_THAT(ctl.out,
              HasSubstr("tarnwick_worker_dispatches_accepted_total{directive=\"echo\"} 1\n"));
  EXPECT_TRUE(ctl.out.ends_with("# EOF\n"));

  const std::string file = bus_->dir() + "/echo.prom";
  const Outcome to_file = Ctl({"metrics", "--output", file});
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(ReadFile(file), ctl.out);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const Outcome unwritable = Ctl({"metrics", "--output", bus_->dir() + "/missing/echo.prom"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_THAT(unwritable.err,
              StartsWith("tarnwickctl: cannot create a file in " + bus_->dir() + "/missing/"));
}

// 2 for a bad command line (before any bus is asked), 3 for a bus that is
// not there, 4 for a directive no worker serves, whatever the command.
TEST_F(CtlTest, ExitStatuses) {
  StartServing({});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  };
  const std::string nowhere = "unix:path=" + bus_->dir() + "/no-such-socket";
  const std::string nobody = "com.orvane.Tarnwick1.Worker1.nobody";
  const Case cases[] = {
      {{"frobnicate"}, 2, "tarnwickctl: unknown command: frobnicate\nTry 'tarnwickctl --help'.\n"},
      {{"cancel"}, 2, "tarnwickctl: cancel needs the message id of a job\n"},
      {{"jobs", "--limit", "0"}, 2, "tarnwickctl: --limit 0: expected"},
      {{"--timeout", "-1", "status"}, 2, "tarnwickctl: --timeout -1: expected"},
      {{"--address", nowhere, "status"},
       3,
       "tarnwickctl: cannot connect to the bus at " + nowhere + ": No such file or directory\n"},
      {{"--address", "not-an-address", "quiet"},
       3,
       "tarnwickctl: cannot connect to the bus at not-an-address: "},
      {{"--directive", "nobody", "quiet"},
       4,
       "tarnwickctl: cannot quiet " + nobody + ": org.freedesktop.DBus.Error."},
      {{"--directive", "nobody", "resume"}, 4, "tarnwickctl: cannot resume " + nobody + ": "},
      {{"--directive", "nobody", "cancel", "x"},
       4,
       "tarnwickctl: cannot cancel the job x of " + nobody + ": "},
      {{"--directive", "nobody", "jobs"},
       4,
       "tarnwickctl: cannot list the jobs of " + nobody + ": "},
      {{"--directive", "nobody", "metrics"},
       4,
       "tarnwickctl: cannot read the metrics of " + nobody + ": "},
      {{"--directive", "nobody", "log-level"},
       4,
       "tarnwickctl: cannot read the log level of " + nobody + ": "},
      {{"--directive", "nobody", "status"}, 4, "tarnwickctl: cannot find " + nobody + ": "},
      // The worker's own refusal is 1.
      {{"log-level", "loud"}, 1, "tarnwickctl: cannot set the log level of"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The bus options the case gives come first; otherwise --address names the test's bus.
    const bool own_address = args.size() > 1 && args[0] == "--address";
    const Outcome r =
        own_address ? Ctl(args, {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address()}) : Ctl(args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(c.err));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.status == 2 ? 2 : 1) << r.err;
  }
  // --help is no error, and says every status.
  const Outcome help = Ctl({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Exit status: 0 on success, 1 when the worker refused"));
}

// The echoes that sleep are listed, every one, page after page; cancel
// reaches the one it names (the echo program stops it after the pause in
// progress, before its next send) and leaves the others running; the listing
// then no longer holds it, and a second cancel of it is the worker's
// refusal.
TEST_F(CtlTest, JobsListsTheRunningEchoesAndCancelEndsOne) {
  StartServing({"-sleep", "5s", "-loop", "2"});
  ASSERT_TRUE(Dispatch("a").ok);
  ASSERT_TRUE(Dispatch("b", "asked").ok);
  ASSERT_TRUE(Dispatch("c").ok);

  Outcome r = Ctl({"jobs", "--json", "--limit", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("{\"total\":3,\"jobs\":[{\"kind\":\"dispatch\",\"id\":\"a\","));
  EXPECT_THAT(r.out, HasSubstr("{\"kind\":\"dispatch\",\"id\":\"b\",\"response_to\":\"asked\","
                               "\"state\":\"asleep\",\"started_usec\":"));
  const size_t a = r.out.find("\"id\":\"a\""), b = r.out.find("\"id\":\"b\""),
               c = r.out.find("\"id\":\"c\"");
  EXPECT_TRUE(a < b && b < c && c != std::string::npos) << r.out;  // oldest first
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one document, one line";

  r = Ctl({"jobs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("KIND "));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\ndispatch  b +asked +asleep +[0-9.]+m?s "));
  EXPECT_TRUE(r.out.ends_with("\n3 jobs listed; 3 running now\n")) << r.out;

  r = Ctl({"cancel", "b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  r = Ctl({"jobs", "--json"});
  EXPECT_THAT(r.out, HasSubstr("\"id\":\"b\",\"response_to\":\"asked\",\"state\":\"cancelling\""));
  ASSERT_TRUE(WaitForEndOf("b")) << Stderr();
  EXPECT_EQ(EventsFor(kEndCode, "a") + EventsFor(kEndCode, "c"), 0u);
  for (const auto& t : dispatcher_->Transmits()) EXPECT_NE(t.response_to, "b");

  // The ended job leaves the listing just after its END.
  const auto until = std::chrono::steady_clock::now() + kLong;
  do {
    r = Ctl({"jobs", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
  } while (r.out.find("\"id\":\"b\"") != std::string::npos &&
           std::chrono::steady_clock::now() < until);
  EXPECT_THAT(r.out, StartsWith("{\"total\":2,"));
  EXPECT_THAT(r.out, HasSubstr("\"id\":\"a\""));
  EXPECT_THAT(r.out, HasSubstr("\"id\":\"c\""));

  r = Ctl({"cancel", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tarnwickctl: cannot cancel the job b of com.orvane.Tarnwick1.Worker1.echo: "
            "org.freedesktop.DBus.Error.Failed: message with given id: b does not exist and "
            "cannot be canceled\n");
  EXPECT_EQ(EventsFor(kEndCode, "b"), 1u);
}

// Echoes whose Transmit the dispatcher holds are listed as transmitting,
// and those beyond the bus's limit of calls in progress (a stock system
// bus's 128 a connection, on dbus-daemon) as queued; once answered they end.
class CtlAtBusLimitTest : public CtlTest {
 protected:
  CtlAtBusLimitTest() { bus_options_.system_limits = true; }
};

TEST_F(CtlAtBusLimitTest, JobsNamesTransmittingAndQueuedEchoes) {
  HoldTransmits();
  StartServing({"-log-level", "error"});
  const bool broker = testing::PrivateBus::IsBroker();
  const int kEchoes = broker ? 4 : 140;  // dbus-broker has no limit per connection
  for (int i = 0; i < kEchoes; ++i) ASSERT_TRUE(Dispatch("e" + std::to_string(i)).ok);
  ASSERT_TRUE(dispatcher_->WaitForTransmits(broker ? kEchoes : 127, kLong));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the rest wait their turn

  Outcome r = Ctl({"jobs", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = r.out.find(text); at != std::string::npos; at = r.out.find(text, at + 1)) ++n;
    return n;
  };
  const size_t transmitting = count("\"state\":\"transmitting\"");
  const size_t queued = count("\"state\":\"queued\"");
  EXPECT_EQ(transmitting + queued, static_cast<size_t>(kEchoes)) << r.out;
  EXPECT_EQ(count("\"transmits\":1"), static_cast<size_t>(kEchoes)) << r.out;
  if (!broker) {
    EXPECT_GE(transmitting, 120u);
    EXPECT_GE(queued, 10u);
  }

  AnswerHeldTransmits();
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, kEchoes, std::chrono::seconds(60))) << Stderr();
  EXPECT_EQ(Ctl({"jobs"}).out, "no jobs running\n");
}

TEST_F(CtlTest, NoJobsRunning) {
  StartServing({});
  Outcome r = Ctl({"jobs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no jobs running\n");
  r = Ctl({"jobs", "--json"});
  EXPECT_EQ(r.out, "{\"total\":0,\"jobs\":[]}\n");
}

// A stand-in in the worker's place: owns its name and answers the listing
// with pages it makes from `jobs`, `limit` jobs a page (what the call asks
// for, else 2), the cursor being the index of the page's first job plus 100.
// It records each (cursor, limit) asked for.
class CtlJobsTest : public CtlTest {
 protected:
  struct Job {
    std::string kind, id, response_to, state;
    uint64_t started, age, since, until, bytes;
    uint32_t transmits;
  };

  void Serve(std::vector<Job> jobs, const char* signature = "a(sssstttttu)tt") {
    auto [peer, err] = testing::BusPeer::Connect(bus_->address());
    ASSERT_FALSE(err) << err.Text();
    stand_in_ = std::move(peer);
    stand_in_->SetCallHandler([this, jobs, signature](sd_bus_message* call) {
      uint64_t cursor = 0;
      uint32_t limit = 0;
      sd_bus_message_read(call, "tu", &cursor, &limit);
      {
        std::lock_guard<std::mutex> lock(asked_mu_);
        asked_.emplace_back(cursor, limit);
      }
      const size_t per_page = limit != 0 ? limit : 2;
      const size_t from = cursor == 0 ? 0 : cursor - 100;
      const size_t to = std::min(jobs.size(), from + per_page);
      sd_bus_message* reply = nullptr;
      sd_bus_message_new_method_return(call, &reply);
      if (std::string(signature) != "a(sssstttttu)tt") {
        sd_bus_message_append(reply, "s", "not a listing");
      } else {
        sd_bus_message_open_container(reply, 'a', "(sssstttttu)");
        for (size_t i = from; i < to; ++i) {
          const Job& j = jobs[i];
          sd_bus_message_append(reply, "(sssstttttu)", j.kind.c_str(), j.id.c_str(),
                                j.response_to.c_str(), j.state.c_str(), j.started, j.age, j.since,
                                j.until, j.bytes, j.transmits);
        }
        sd_bus_message_close_container(reply);
        sd_bus_message_append(reply, "tt", uint64_t{to < jobs.size() ? to + 100 : 0},
                              uint64_t{jobs.size()});
      }
      sd_bus_send(nullptr, reply, nullptr);
      sd_bus_message_unref(reply);
    });
    ASSERT_EQ(stand_in_->RequestName(kWorkerName).value, 1u);
  }

  // What the stand-in was asked for, since the last call of this.
  std::vector<std::pair<uint64_t, uint32_t>> TakeAsked() {
    std::lock_guard<std::mutex> lock(asked_mu_);
    return std::exchange(asked_, {});
  }

  // Written on the stand-in's thread, which ends before they go.
  std::mutex asked_mu_;
  std::vector<std::pair<uint64_t, uint32_t>> asked_;  // guarded by asked_mu_
  std::unique_ptr<testing::BusPeer> stand_in_;
};

TEST_F(CtlJobsTest, EveryPageIsReadAndPrinted) {
  constexpr uint64_t kAt = 1799057472ull * 1'000'000;  // 2027-01-04T10:11:12Z
  std::vector<Job> jobs;
  for (int i = 0; i < 5; ++i) {
    jobs.push_back({"dispatch", "job-" + std::to_string(i) + "-0123456789abcdef",
                    "q\"" + std::to_string(i), "asleep", kAt + static_cast<uint64_t>(i), 61'000'000,
                    kAt, kAt + 60'000'000, 1024, static_cast<uint32_t>(i)});
  }
  jobs.push_back({"cancel", "c", "", "running", kAt, 1000, 0, 0, 10, 0});
  Serve(jobs);

  Outcome r = Ctl({"jobs", "--json", "--limit", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(TakeAsked(), (std::vector<std::pair<uint64_t, uint32_t>>{{0, 4}, {104, 4}}));
  EXPECT_THAT(r.out,
              StartsWith("{\"total\":6,\"jobs\":[{\"kind\":\"dispatch\","
                         "\"id\":\"job-0-0123456789abcdef\",\"response_to\":\"q\\\"0\","
                         "\"state\":\"asleep\",\"started_usec\":1799057472000000,"
                         "\"started\":\"2027-01-04T10:11:12.000000Z\",\"age_usec\":61000000,"));
  EXPECT_THAT(r.out, HasSubstr("\"id\":\"job-4-0123456789abcdef\""));
  EXPECT_TRUE(r.out.ends_with(
      "{\"kind\":\"cancel\",\"id\":\"c\",\"response_to\":\"\",\"state\":\"running\","
      "\"started_usec\":1799057472000000,\"started\":\"2027-01-04T10:11:12.000000Z\","
      "\"age_usec\":1000,\"since_usec\":0,\"since\":null,\"until_usec\":0,\"until\":null,"
      "\"bytes\":10,\"transmits\":0}]}\n"))
      << r.out;

  // The table, at the worker's page size (the call asks for 0): three pages.
  r = Ctl({"jobs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(TakeAsked(), (std::vector<std::pair<uint64_t, uint32_t>>{{0, 0}, {102, 0}, {104, 0}}));
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 8u) << r.out;
  EXPECT_THAT(got[0], StartsWith("KIND      ID                RESPONSE TO  STATE"));
  EXPECT_THAT(got[1], StartsWith("dispatch  job-0-0123456...  q\"0          asleep   1m01s  "
                                 "10:11:12  10:12:12  1.0 KiB"));
  EXPECT_EQ(got[7], "6 jobs listed; 6 running now");
}

TEST_F(CtlJobsTest, AReplyThatIsNoListingFails) {
  Serve({}, "s");
  const Outcome r = Ctl({"jobs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tarnwickctl: cannot list the jobs of com.orvane.Tarnwick1.Worker1.echo: the listing "
            "was sent as \"s\", not \"a(sssstttttu)tt\"\n");
}

// A worker that does not answer: the command gives up at --timeout.
TEST_F(CtlJobsTest, NoAnswerWithinTheTimeout) {
  auto [peer, err] = testing::BusPeer::Connect(bus_->address());
  ASSERT_FALSE(err) << err.Text();
  peer->SetCallHandler([](sd_bus_message*) {});  // never answers
  ASSERT_EQ(peer->RequestName(kWorkerName).value, 1u);
  const Outcome r = Ctl({"--timeout", "0.3", "quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tarnwickctl: cannot quiet com.orvane.Tarnwick1.Worker1.echo: no answer within 0.3 s "
            "(--timeout)\n");
}

}  // namespace
}  // namespace tarnwick::worker
