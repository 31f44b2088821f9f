// The journal fields of a job's lines: every line logged while a job's code
// runs (its handler of either form, started or resumed, and the library's
// own lines about it: BEGIN, END, its arguments, its failure) carries that
// job's fields and trace context, and no other line does; the handler reads
// the trace context from the library. The journal is the logger's stand-in
// (tests/journal_capture.h); the real one is tests/packaging/journal_test.sh.
#include <gmock/gmock.h>

#include <map>
#include <mutex>

#include "tests/bus/worker_fixture.h"
#include "tests/journal_capture.h"

namespace tarnwick::worker {
namespace {

using testing::JournalEntry;

constexpr char kTrace1[] = "0af7651916cd43dd8448eb211c80319c";
constexpr char kTrace2[] = "4bf92f3577b34da6a3ce929d0e0e4736";

std::string TraceParent(const char* trace) {
  return std::string("00-") + trace + "-b7ad6b7169203331-01";
}

class JournalFieldsTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    if (HasFatalFailure()) return;
    capture_ = std::make_unique<testing::JournalCapture>(log_fd_);
  }
  void TearDown() override {
    if (connect_thread_.joinable()) {
      quit_.Notify(SIGTERM);
      connect_thread_.join();
    }
    worker_.reset();
    capture_.reset();
    WorkerTest::TearDown();
  }

  // The entries' texts by the job they name (TARNWICK_MESSAGE_ID; "" for
  // lines about no job), in order.
  std::map<std::string, std::vector<std::string>> TextsByJob() {
    std::map<std::string, std::vector<std::string>> out;
    for (const JournalEntry& e : capture_->Entries()) {
      out[e.Field("TARNWICK_MESSAGE_ID")].push_back(e.Text());
    }
    return out;
  }

  // Checks that each entry of job `id` carries the job's fields.
  void ExpectJobFields(const std::string& id, const std::string& response_to,
                       const std::string& traceparent) {
    size_t n = 0;
    for (const JournalEntry& e : capture_->Entries()) {
      if (e.Field("TARNWICK_MESSAGE_ID") != id) continue;
      ++n;
      SCOPED_TRACE(id + ": " + e.Text());
      EXPECT_EQ(e.Field("TARNWICK_DIRECTIVE"), "echo");
      EXPECT_EQ(e.Field("TARNWICK_RESPONSE_ID"), response_to);
      EXPECT_EQ(e.Has("TARNWICK_RESPONSE_ID"), !response_to.empty());
      EXPECT_EQ(e.Field("TRACEPARENT"), traceparent);
      EXPECT_EQ(e.Field("TRACE_ID"), traceparent.empty() ? "" : traceparent.substr(3, 32));
    }
    EXPECT_GT(n, 0u) << "no entry of " << id;
  }

  std::unique_ptr<testing::JournalCapture> capture_;
};

// Jobs that run at once, each suspended on pauses and on Transmit and
// resumed on the I/O thread between the other's steps (and inside a job it
// awaits): every line of each is its own, from its first trace line to its
// END; a line logged by the I/O thread between them is nobody's.
TEST_F(JournalFieldsTest, CoroutineJobsLinesCarryTheirOwnFields) {
  dispatcher_->SetReplyDelay(std::chrono::milliseconds(20));
  std::mutex mu;
  std::map<std::string, std::string> read_back;  // id: what JobTraceParent gave, guarded by mu
  WorkerOptions o;
  o.async_rx = [&](Worker& w, const std::string& addr, const std::string& id, const std::string&,
                   const StringMap& metadata, const Payload& data) -> Job {
    log::Info("start " + id);
    co_await w.Sleep(std::chrono::milliseconds(30));
    log::Info("slept " + id);
    Error inner = co_await [](Worker& w, const std::string& id) -> Job {
      co_await w.Sleep(std::chrono::milliseconds(5));
      log::Info("inner " + id);
      co_return Error();
    }(w, id);
    if (inner) co_return inner;
    TransmitResult r = co_await w.TransmitAsync(addr, "n-" + id, id, metadata, data);
    log::Info("answered " + id);
    {
      std::lock_guard<std::mutex> lock(mu);
      read_back[id] = std::string(w.JobTraceParent());
    }
    if (id == "m2") co_return Error::New("failed " + id);
    co_return r.err;
  };
  StartWorker(o);
  log::Info("between jobs");
  ASSERT_TRUE(Dispatch("m1", "r1", {{"traceparent", TraceParent(kTrace1)}}).ok);
  ASSERT_TRUE(Dispatch("m2", "r2", {{"traceparent", TraceParent(kTrace2)}}).ok);
  // Not W3C trace context (uppercase hex): ignored.
  ASSERT_TRUE(Dispatch("m3", "",
                       {{"traceparent", "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01"}})
                  .ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 3, kLong)) << Logs();
  ASSERT_EQ(StopWorker().Text(), "");

  const auto texts = TextsByJob();
  for (const std::string id : {"m1", "m2", "m3"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(texts.count(id), 1u);
    const std::vector<std::string>& got = texts.at(id);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front(), "addr = echo");
    EXPECT_EQ(got.back(), "emitting event END");
    // The handler's own lines, in order, each naming its job.
    std::vector<std::string> own;
    for (const std::string& t : got) {
      if (t.find(' ' + id) != std::string::npos && t.find(" = ") == std::string::npos) {
        own.push_back(t);
      }
    }
    std::vector<std::string> want_own = {"start " + id, "slept " + id, "inner " + id,
                                         "answered " + id};
    if (std::string(id) == "m2") want_own.push_back("cannot call rx: failed m2");
    EXPECT_THAT(own, ::testing::ElementsAreArray(want_own));
    EXPECT_THAT(got, ::testing::Contains("emitting event BEGIN"));
  }
  // Nobody's lines: the worker's own, and the test's between the jobs.
  ASSERT_EQ(texts.count(""), 1u);
  const std::vector<std::string>& nobodys = texts.at("");
  EXPECT_THAT(nobodys, ::testing::Contains("between jobs"));
  EXPECT_THAT(nobodys, ::testing::Contains("emitting event STARTED"));
  for (const std::string& t : nobodys) {
    for (const char* job_line :
         {"addr = ", "id = ", "start ", "slept ", "inner ", "answered ", "cannot call rx",
          "emitting event BEGIN", "emitting event END", "emitting event WORKING"}) {
      EXPECT_THAT(t, ::testing::Not(::testing::StartsWith(job_line)))
          << "a job's line without its fields";
    }
  }
  ExpectJobFields("m1", "r1", TraceParent(kTrace1));
  ExpectJobFields("m2", "r2", TraceParent(kTrace2));
  ExpectJobFields("m3", "", "");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(read_back["m1"], TraceParent(kTrace1));
  EXPECT_EQ(read_back["m2"], TraceParent(kTrace2));
  EXPECT_EQ(read_back["m3"], "");
}

// A blocking handler's lines, on its task thread, are its job's, up to its
// END and its failure line; a cancel handler's lines are the Cancel's own
// job's.
TEST_F(JournalFieldsTest, BlockingHandlersLinesCarryTheirJobsFields) {
  std::mutex mu;
  std::map<std::string, std::string> read_back;  // guarded by mu
  WorkerOptions o;
  o.rx = Rx([&](const Dispatched& m) {
    log::Info("handling " + m.id);
    TransmitResult r = m.worker.Transmit(m.addr, "n-" + m.id, m.id, m.metadata, m.data);
    log::Info("answered " + m.id);
    std::lock_guard<std::mutex> lock(mu);
    read_back[m.id] = std::string(m.worker.JobTraceParent());
    return r.err ? r.err : Error::New("failed " + m.id);
  });
  o.cancel_rx = [](Worker&, const std::string&, const std::string& id, const std::string&) {
    log::Info("cancelling in " + id);
    return Error();
  };
  StartWorker(o);
  ASSERT_TRUE(Dispatch("b1", "r1", {{"traceparent", TraceParent(kTrace1)}}).ok);
  ASSERT_TRUE(Cancel("c1", "b1").ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 2, kLong)) << Logs();
  ASSERT_EQ(StopWorker().Text(), "");

  const auto texts = TextsByJob();
  ASSERT_EQ(texts.count("b1"), 1u);
  EXPECT_THAT(texts.at("b1"),
              ::testing::IsSupersetOf({"emitting event BEGIN", "handling b1", "answered b1",
                                       "cannot call rx: failed b1", "emitting event END"}));
  EXPECT_EQ(texts.at("b1").back(), "emitting event END");
  ASSERT_EQ(texts.count("c1"), 1u);
  EXPECT_THAT(texts.at("c1"),
              ::testing::IsSupersetOf({"cancelling message:", "emitting event BEGIN",
                                       "cancelling in c1", "emitting event END"}));
  ExpectJobFields("b1", "r1", TraceParent(kTrace1));
  ExpectJobFields("c1", "", "");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(read_back["b1"], TraceParent(kTrace1));
  // Outside a handler there is no job to ask about.
  EXPECT_EQ(worker_->JobTraceParent(), "");
}

// What the I/O thread logs between a job's steps, after the job was resumed
// and suspended again, is nobody's: here the refusal of a Dispatch at the
// bound and the stop that cuts the job short, each with its catalogued
// MESSAGE_ID.
TEST_F(JournalFieldsTest, WorkersLinesBetweenJobStepsAreNobodys) {
  dispatcher_->AnswerNext(testing::DispatcherDouble::TransmitAnswer::Never());
  WorkerOptions o;
  o.max_jobs = 1;
  o.stop_deadline = std::chrono::milliseconds(0);
  o.async_rx = [](Worker& w, const std::string& addr, const std::string& id, const std::string&,
                  const StringMap& metadata, const Payload& data) -> Job {
    co_await w.Sleep(std::chrono::milliseconds(1));
    log::Info("waiting " + id);
    TransmitResult r = co_await w.TransmitAsync(addr, "n-" + id, id, metadata, data);
    co_return r.err;
  };
  StartWorker(o);
  ASSERT_TRUE(Dispatch("m1", "r1", {{"traceparent", TraceParent(kTrace1)}}).ok);
  ASSERT_TRUE(dispatcher_->WaitForTransmits(1, kLong));
  EXPECT_FALSE(Dispatch("m2").ok);
  ASSERT_EQ(StopWorker().Text(), "");

  std::vector<JournalEntry> catalogued;
  for (const JournalEntry& e : capture_->Entries()) {
    if (e.Has("MESSAGE_ID")) catalogued.push_back(e);
    if (e.Text() == "waiting m1") {
      EXPECT_EQ(e.Field("TARNWICK_MESSAGE_ID"), "m1");
    }
  }
  ASSERT_EQ(catalogued.size(), 2u);
  EXPECT_THAT(catalogued[0].Text(), ::testing::StartsWith("refusing new messages: "));
  EXPECT_EQ(catalogued[0].Field("MESSAGE_ID"), "ebf5fc7efc5a49c488263076091cf363");
  EXPECT_THAT(catalogued[1].Text(), ::testing::StartsWith("stopping with 1 job still running"));
  EXPECT_EQ(catalogued[1].Field("MESSAGE_ID"), "a407cb98c80d4b2c9f2dbb75c5bf3cc5");
  for (const JournalEntry& e : catalogued) {
    EXPECT_FALSE(e.Has("TARNWICK_MESSAGE_ID")) << e.Text();
    EXPECT_FALSE(e.Has("TRACEPARENT")) << e.Text();
    EXPECT_EQ(e.Field("PRIORITY"), "3") << e.Text();
  }
}

}  // namespace
}  // namespace tarnwick::worker
