// Cancellation by id, carried by the library: a Cancel reaches the running
// job it names, ends its pause or its wait for the dispatcher at once, and
// reaches the newest job under an id that runs twice; a blocking handler
// waits on its token.
#include <gmock/gmock.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/bus/worker_fixture.h"

namespace tarnwick::worker {
namespace {

using testing::DispatcherDouble;
using ::testing::HasSubstr;

// What the jobs of a test saw, by the id and response id of their message.
struct Outcomes {
  std::mutex mu;
  std::vector<std::string> seen;
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
};
Outcomes* outcomes = nullptr;

// Pauses for the metadata's "seconds" (a minute without it), or, with
// "transmit" set, waits for the dispatcher's answer instead and records
// how the call ended: the code, then the text, of a failure; with
// "then_sleep" set too, pauses after the answer.
Job WaitingJob(Worker& w, const std::string& addr, const std::string& id,
               const std::string& responseTo, const StringMap& metadata, const Payload& data) {
  const std::string who = id + "/" + responseTo + ": ";
  if (metadata.count("transmit") != 0) {
    TransmitResult r = co_await w.TransmitAsync(addr, "answer-" + id, id, {}, data);
    outcomes->Add(who + (r.err ? std::string(ErrorCodeName(r.err.Code())) + ": " + r.err.Text()
                               : "answered " + std::to_string(r.code)));
    if (metadata.count("then_sleep") == 0) co_return Error();
  }
  const auto it = metadata.find("seconds");
  const auto pause = std::chrono::seconds(it != metadata.end() ? std::stoi(it->second) : 60);
  const SleepEnd end = co_await w.Sleep(pause);
  outcomes->Add(who + (end == SleepEnd::kCancelled ? "cancelled" : "elapsed"));
  co_return Error();
}

class CancelTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    outcomes = &outcomes_;
  }
  void TearDown() override {
    WorkerTest::TearDown();
    outcomes = nullptr;
  }

  void StartCancellable() {
    WorkerOptions o;
    o.async_rx = WaitingJob;
    o.async_cancel_rx = CancelRunningJob;
    o.enable_cancel = true;
    StartWorker(o);
  }

  // Whether END came for the message `id` answering `response_to`.
  bool WaitForEnd(const std::string& id, const std::string& response_to,
                  std::chrono::milliseconds deadline = kLong) {
    return client_->WaitFor(
        [&](const auto& r) {
          for (const Event& e : EventsIn(r)) {
            if (e.code == kEndCode && e.id == id && e.response_to == response_to) return true;
          }
          return false;
        },
        deadline);
  }

  // A handler's count drops just after its END went out: waits for none.
  bool WaitForNoHandlers() {
    const auto until = std::chrono::steady_clock::now() + kLong;
    while (worker_->RunningHandlers() != 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  Outcomes outcomes_;
};

// A cancel ends a job waiting a minute, paused or waiting for the
// dispatcher's answer, at once: the job learns it was cancelled (its call's
// error has the code kCancelled) and ends, with its END. A call given up
// leaves the books; its late answer is dropped and the next call is
// answered as usual, and a call the dispatcher refuses fails with a code
// that is not kCancelled.
TEST_F(CancelTest, CancelEndsTheWaitAtOnce) {
  std::vector<std::shared_ptr<sd_bus_message>> held;
  std::mutex held_mu;
  bool hold = true;
  dispatcher_->SetResponder([&](sd_bus_message* call, const DispatcherDouble::Transmit& t) {
    std::lock_guard<std::mutex> lock(held_mu);
    if (hold) {
      held.push_back(testing::Hold(call));
    } else if (t.id == "answer-refused") {
      sd_bus_reply_method_errorf(call, "org.example.Error.Busy", "busy");
    } else {
      EXPECT_FALSE(DispatcherDouble::ReplyTransmit(call, 200, {}, {}));
    }
  });
  StartCancellable();
  struct Case {
    const char* id;
    StringMap metadata;
    std::string want;
  };
  const Case cases[] = {
      {"paused", {}, "paused/: cancelled"},
      {"calling", {{"transmit", "1"}}, "calling/: cancelled: the job was cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(Dispatch(c.id, "", c.metadata).ok);
    if (c.metadata.count("transmit") != 0) {
      ASSERT_TRUE(dispatcher_->WaitForTransmits(1, kLong));
      EXPECT_EQ(worker_->CallsInFlight(), 1u);
    }
    ASSERT_TRUE(Cancel(std::string("cancel-") + c.id, c.id).ok);
    ASSERT_TRUE(WaitForEnd(c.id, "")) << Logs();
    EXPECT_THAT(outcomes_.Get(), ::testing::Contains(c.want));
  }
  EXPECT_EQ(worker_->CallsInFlight(), 0u);
  EXPECT_TRUE(WaitForNoHandlers());

  // The late answer to the call given up, then a call answered at once.
  {
    std::lock_guard<std::mutex> lock(held_mu);
    hold = false;
  }
  dispatcher_->peer().Run([&](sd_bus*) {
    std::lock_guard<std::mutex> lock(held_mu);
    for (auto& call : held) EXPECT_FALSE(DispatcherDouble::ReplyTransmit(call.get(), 500, {}, {}));
    held.clear();
  });
  ASSERT_TRUE(Dispatch("after", "", {{"transmit", "1"}}).ok);
  ASSERT_TRUE(WaitForEnd("after", ""));
  EXPECT_THAT(outcomes_.Get(), ::testing::Contains("after/: answered 200"));
  ASSERT_TRUE(Dispatch("refused", "", {{"transmit", "1"}}).ok);
  ASSERT_TRUE(WaitForEnd("refused", ""));
  EXPECT_THAT(outcomes_.Get(), ::testing::Contains("refused/: remote error: busy"));
  EXPECT_THAT(Logs(), Not(HasSubstr("callback function cancelRx() was terminated")));
}

// A job that has had its dispatcher's answer is still the job a cancel
// reaches: its next pause ends at once, and its token says so.
TEST_F(CancelTest, CancelReachesAJobAfterItsAnswer) {
  StartCancellable();
  ASSERT_TRUE(Dispatch("answered", "", {{"transmit", "1"}, {"then_sleep", "1"}}).ok);
  ASSERT_TRUE(dispatcher_->WaitForTransmits(1, kLong));
  const auto until = std::chrono::steady_clock::now() + kLong;
  while (outcomes_.Get().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_THAT(outcomes_.Get(), ::testing::ElementsAre("answered/: answered 200"));
  ASSERT_TRUE(Cancel("cancel-answered", "answered").ok);
  ASSERT_TRUE(WaitForEnd("answered", "")) << Logs();
  EXPECT_THAT(outcomes_.Get(), ::testing::Contains("answered/: cancelled"));
}

// An id that runs twice: a cancel reaches the newest job still running
// under it, whatever order the jobs end in; with none left, the cancel fails
// and says so in the log.
TEST_F(CancelTest, CancelReachesTheNewestRunningJobUnderAnId) {
  StartCancellable();
  ASSERT_TRUE(Dispatch("dup", "first").ok);
  ASSERT_TRUE(Dispatch("dup", "second").ok);
  ASSERT_TRUE(Dispatch("dup", "third", {{"seconds", "0"}}).ok);  // ends by itself
  ASSERT_TRUE(WaitForEnd("dup", "third"));

  ASSERT_TRUE(Cancel("c1", "dup").ok);
  ASSERT_TRUE(WaitForEnd("dup", "second"));
  EXPECT_FALSE(WaitForEnd("dup", "first", kShort));
  ASSERT_TRUE(Cancel("c2", "dup").ok);
  ASSERT_TRUE(WaitForEnd("dup", "first"));
  EXPECT_EQ(outcomes_.Get(),
            (std::vector<std::string>{"dup/third: elapsed", "dup/second: cancelled",
                                      "dup/first: cancelled"}));

  ASSERT_TRUE(Cancel("c3", "dup").ok);
  EXPECT_TRUE(
      WaitForLog("callback function cancelRx() was terminated: message with given id: "
                 "dup does not exist and cannot be canceled\n"));
  EXPECT_TRUE(WaitForNoHandlers());
  EXPECT_EQ(worker_->CancelJob("dup").Code(), ErrorCode::kNotFound);
}

// The blocking form: a handler waits on its token with a time limit, on its
// own thread, and the wait ends when the cancel comes; a worker's own
// cancel handler cancels with CancelJob.
TEST_F(CancelTest, BlockingHandlerWaitsOnItsToken) {
  std::promise<void> waiting;
  std::promise<std::string> result;
  WorkerOptions o;
  o.enable_cancel = true;
  o.rx = Rx([&](const Dispatched& m) {
    CancelToken token = m.worker.JobCancelToken();
    const bool first = token.Cancelled();
    waiting.set_value();
    const bool cancelled = token.WaitFor(std::chrono::minutes(1));
    result.set_value(m.id + ": " + (first ? "at once " : "") +
                     (cancelled ? "cancelled" : "elapsed"));
    return Error();
  });
  o.cancel_rx = [](Worker& w, const std::string&, const std::string&, const std::string& cancelID) {
    return w.CancelJob(cancelID);
  };
  StartWorker(o);
  ASSERT_TRUE(Dispatch("blocking").ok);
  ASSERT_EQ(waiting.get_future().wait_for(kLong), std::future_status::ready);
  ASSERT_TRUE(Cancel("c1", "blocking").ok);
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(f.get(), "blocking: cancelled");
  ASSERT_TRUE(WaitForEnd("blocking", ""));
}

// Without cancellation by id nothing changes: a job's token is never
// cancelled, its pause runs its length, and CancelJob says it is not enabled.
TEST_F(CancelTest, WithoutItJobsAreNotCancellable) {
  WorkerOptions o;
  o.async_rx = WaitingJob;
  o.async_cancel_rx = [](Worker& w, const std::string&, const std::string&,
                         const std::string& cancelID) -> Job { co_return w.CancelJob(cancelID); };
  StartWorker(o);
  ASSERT_TRUE(Dispatch("short", "", {{"seconds", "1"}}).ok);
  ASSERT_TRUE(Cancel("c1", "short").ok);
  ASSERT_TRUE(WaitForEnd("short", ""));
  EXPECT_EQ(outcomes_.Get(), (std::vector<std::string>{"short/: elapsed"}));
  EXPECT_TRUE(
      WaitForLog("callback function cancelRx() was terminated: cancellation by id is "
                 "not enabled\n"));
  EXPECT_EQ(worker_->CancelJob("short").Code(), ErrorCode::kInternal);
  EXPECT_FALSE(worker_->JobCancelToken().Cancelled());
  EXPECT_FALSE(worker_->JobCancelToken().WaitFor(std::chrono::milliseconds(1)));
}

// What turns cancellation by id on is EnableCancel, whatever the cancel
// handler is: the library's own, a lambda that awaits it, or one that hands
// its job back, all cancel a job waiting a minute when it is on; without it
// even the library's own reaches nothing, a job's pause runs its length and
// the cancel fails, saying so.
struct EnableCase {
  const char* name;
  AsyncCancelRxFunc handler;
  bool enable;
};

class CancelEnableTest : public CancelTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(CancelEnableTest, OnlyEnableCancelTurnsItOn) {
  const EnableCase& c = GetParam();
  WorkerOptions o;
  o.async_rx = WaitingJob;
  o.async_cancel_rx = c.handler;
  o.enable_cancel = c.enable;
  StartWorker(o);
  ASSERT_TRUE(Dispatch("job", "", {{"seconds", c.enable ? "60" : "1"}}).ok);
  ASSERT_TRUE(Cancel("c1", "job").ok);
  ASSERT_TRUE(WaitForEnd("job", "")) << Logs();
  EXPECT_EQ(outcomes_.Get(),
            (std::vector<std::string>{c.enable ? "job/: cancelled" : "job/: elapsed"}));
  ASSERT_TRUE(WaitForEnd("c1", ""));
  if (c.enable) {
    EXPECT_THAT(Logs(), Not(HasSubstr("callback function cancelRx() was terminated")));
  } else {
    EXPECT_THAT(Logs(), HasSubstr("callback function cancelRx() was terminated: cancellation by "
                                  "id is not enabled\n"));
  }
  EXPECT_THAT(Logs(), HasSubstr("cancelling message with id job\n"));
}

Job AwaitsTheLibrarysHandler(Worker& w, const std::string& directive, const std::string& id,
                             const std::string& cancelID) {
  co_return co_await CancelRunningJob(w, directive, id, cancelID);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, CancelEnableTest,
    ::testing::Values(EnableCase{"TheLibrarysHandler", CancelRunningJob, true},
                      EnableCase{"ALambdaThatAwaitsIt",
                                 [](Worker& w, const std::string& directive, const std::string& id,
                                    const std::string& cancelID) {
                                   return AwaitsTheLibrarysHandler(w, directive, id, cancelID);
                                 },
                                 true},
                      EnableCase{"ALambdaThatHandsBackItsJob",
                                 [](Worker& w, const std::string& directive, const std::string& id,
                                    const std::string& cancelID) {
                                   return CancelRunningJob(w, directive, id, cancelID);
                                 },
                                 true},
                      EnableCase{"TheLibrarysHandlerNotEnabled", CancelRunningJob, false},
                      EnableCase{"ALambdaNotEnabled",
                                 [](Worker& w, const std::string& directive, const std::string& id,
                                    const std::string& cancelID) {
                                   return CancelRunningJob(w, directive, id, cancelID);
                                 },
                                 false}),
    [](const ::testing::TestParamInfo<EnableCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::worker
