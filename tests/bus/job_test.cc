// Handlers as coroutines on the bus I/O thread: they suspend on Transmit
// and on pauses without holding a thread, are resumed on the I/O thread
// exactly once, and are destroyed, not resumed, when the worker goes.
#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "tarnwick/base/format.h"
#include "tests/bus/worker_fixture.h"

namespace tarnwick::worker {
namespace {

using testing::DispatcherDouble;
using ::testing::HasSubstr;

long ThreadsOfThisProcess() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Counts destructions, to see that a suspended frame was destroyed.
struct FrameProbe {
  std::atomic<int>* destroyed;
  ~FrameProbe() { ++*destroyed; }
};

// The threads a handler ran on, one entry per start or resumption.
struct ThreadLog {
  std::mutex mu;
  std::vector<std::thread::id> ids;
  void Note() {
    std::lock_guard<std::mutex> lock(mu);
    ids.push_back(std::this_thread::get_id());
  }
  std::set<std::thread::id> Distinct() {
    std::lock_guard<std::mutex> lock(mu);
    return {ids.begin(), ids.end()};
  }
};

class JobTest : public WorkerTest {};

TEST_F(JobTest, ReplyResumesSuspendedTransmitOnTheIoThread) {
  dispatcher_->SetDefaultReply(7, {{"k", "v"}}, {'o', 'k'});
  dispatcher_->SetReplyDelay(std::chrono::milliseconds(200));
  ThreadLog threads;
  std::mutex mu;
  std::vector<TransmitResult> results;  // guarded by mu
  WorkerOptions o;
  o.async_rx = [&](Worker& w, std::string addr, std::string id, std::string, StringMap metadata,
                   Payload data) -> Job {
    threads.Note();
    TransmitResult r = co_await w.TransmitAsync(addr, "n-" + id, id, metadata, data);
    threads.Note();
    co_await w.Sleep(std::chrono::milliseconds(10));
    threads.Note();
    {
      std::lock_guard<std::mutex> lock(mu);
      results.push_back(std::move(r));
    }
    co_return Error();
  };
  StartWorker(o);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Dispatch(std::string("m").append(std::to_string(i))).ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 3, kLong)) << Logs();

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(results.size(), 3u);
  for (const TransmitResult& r : results) {
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.metadata, (StringMap{{"k", "v"}}));
    EXPECT_EQ(r.data, (Bytes{'o', 'k'}));
  }
  // Started and resumed on one thread, the I/O thread: never the caller's.
  const auto distinct = threads.Distinct();
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(threads.ids.size(), 9u);
  // The data went to the dispatcher as it came.
  auto sent = dispatcher_->Transmits();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].data, (Bytes{'h', 'i'}));
}

TEST_F(JobTest, WireOrderIsBeginReplyThenWhatTheJobSends) {
  WorkerOptions o;
  o.async_rx = [](Worker& w, std::string, std::string id, std::string responseTo, StringMap,
                  Payload) -> Job {
    // Sent before the job first suspends: still after the reply.
    co_return w.EmitEvent(ipc::WorkerEventName::kWorking, id, responseTo, {});
  };
  StartWorker(o);
  ASSERT_TRUE(Dispatch("m1").ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 1, kLong));
  std::vector<std::string> order;
  for (const auto& r : client_->Received()) {
    if (r.type == SD_BUS_MESSAGE_METHOD_RETURN && r.sender != "org.freedesktop.DBus") {
      order.push_back("reply");
    }
    if (IsEvent(r, kBeginCode)) order.push_back("BEGIN");
    if (IsEvent(r, 3)) order.push_back("WORKING");
    if (IsEvent(r, kEndCode)) order.push_back("END");
  }
  EXPECT_THAT(order, ::testing::ElementsAre("BEGIN", "reply", "WORKING", "END"));
}

TEST_F(JobTest, ConnectionEndingResumesTransmitOnceAndDestroysPausedJobs) {
  dispatcher_->SetResponder([](sd_bus_message*, const DispatcherDouble::Transmit&) {});  // hold
  std::atomic<int> transmit_resumed{0}, pause_resumed{0}, frames_destroyed{0};
  ThreadLog threads;
  Error transmit_err;
  WorkerOptions o;
  o.async_rx = [&](Worker& w, std::string addr, std::string id, std::string, StringMap metadata,
                   Payload data) -> Job {
    FrameProbe probe{&frames_destroyed};
    threads.Note();
    if (id == "waits-for-reply") {
      TransmitResult r = co_await w.TransmitAsync(addr, "n", id, metadata, data);
      threads.Note();
      transmit_err = r.err;
      ++transmit_resumed;
      co_return r.err;
    }
    co_await w.Sleep(std::chrono::hours(1));
    ++pause_resumed;
    co_return Error();
  };
  StartWorker(o);
  ASSERT_TRUE(Dispatch("waits-for-reply").ok);
  ASSERT_TRUE(Dispatch("pauses").ok);
  ASSERT_TRUE(dispatcher_->WaitForTransmits(1, kLong));
  ASSERT_TRUE(WaitForEventCount(*client_, kBeginCode, 2, kLong));

  bus_->Kill();
  // Connect ends by itself: the connection is gone for good.
  const auto until = std::chrono::steady_clock::now() + kLong;
  while (!connect_done_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(connect_done_);
  connect_thread_.join();
  EXPECT_THAT(connect_err_.Text(), ::testing::StartsWith("bus connection lost: "));
  EXPECT_EQ(transmit_resumed, 1);
  EXPECT_TRUE(transmit_err);
  EXPECT_EQ(frames_destroyed, 1);  // the Transmit job ended

  // The paused job is destroyed with the worker, never resumed.
  worker_.reset();
  EXPECT_EQ(pause_resumed, 0);
  EXPECT_EQ(frames_destroyed, 2);
  EXPECT_EQ(transmit_resumed, 1);
  EXPECT_EQ(threads.Distinct().size(), 1u);
}

TEST_F(JobTest, StopDestroysJobsWaitingOnAReply) {
  dispatcher_->SetResponder([](sd_bus_message*, const DispatcherDouble::Transmit&) {});  // hold
  std::atomic<int> resumed{0}, frames_destroyed{0};
  WorkerOptions o;
  o.stop_deadline = std::chrono::milliseconds(0);  // the stop waits for none of them
  o.async_rx = [&](Worker& w, std::string addr, std::string id, std::string, StringMap metadata,
                   Payload data) -> Job {
    FrameProbe probe{&frames_destroyed};
    TransmitResult r = co_await w.TransmitAsync(addr, "n", id, metadata, data);
    ++resumed;
    co_return r.err;
  };
  StartWorker(o);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Dispatch(std::string("m").append(std::to_string(i))).ok);
  ASSERT_TRUE(dispatcher_->WaitForTransmits(5, kLong));
  EXPECT_FALSE(StopWorker());
  EXPECT_EQ(worker_->RunningHandlers(), 5u);
  worker_.reset();
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(frames_destroyed, 5);
}

struct ThrowCase {
  const char* name;
  bool after_suspending;
};

class JobThrowTest : public JobTest, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(JobThrowTest, IsLoggedAsAFailedHandlerAndEndStillFollows) {
  const bool after = GetParam().after_suspending;
  WorkerOptions o;
  o.async_rx = [after](Worker& w, std::string, std::string, std::string, StringMap,
                       Payload) -> Job {
    if (after) co_await w.Sleep(std::chrono::milliseconds(20));
    throw std::runtime_error("boom");
  };
  o.async_cancel_rx = [](Worker&, std::string, std::string, std::string) -> Job {
    throw std::logic_error("cancel boom");
    co_return Error();
  };
  StartWorker(o);
  ASSERT_TRUE(Dispatch("m1").ok);
  ASSERT_TRUE(Cancel("c1", "m1").ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 2, kLong));
  EXPECT_TRUE(WaitForLog(" cannot call rx: handler failed: boom\n")) << Logs();
  EXPECT_TRUE(
      WaitForLog(" callback function cancelRx() was terminated: handler failed: "
                 "cancel boom\n"))
      << Logs();
  // The worker goes on serving.
  ASSERT_TRUE(Dispatch("m2").ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 3, kLong));
}

INSTANTIATE_TEST_SUITE_P(Throws, JobThrowTest,
                         ::testing::Values(ThrowCase{"BeforeSuspending", false},
                                           ThrowCase{"AfterSuspending", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobTest, NestedJobsReturnTheirResultAndPassExceptionsUp) {
  std::atomic<int> outcome{0};
  WorkerOptions o;
  o.async_rx = [&](Worker& w, std::string, std::string, std::string, StringMap, Payload) -> Job {
    auto step = [&w](int n) -> Job {
      co_await w.Sleep(std::chrono::milliseconds(1));
      if (n == 3) throw std::runtime_error("inner");
      co_return n == 2 ? Error::New("two") : Error();
    };
    Error e1 = co_await step(1);
    Error e2 = co_await step(2);
    try {
      (void)co_await step(3);  // throws: there is no result to read
    } catch (const std::runtime_error& e) {
      if (!e1 && e2.Text() == "two" && std::string(e.what()) == "inner") outcome = 1;
    }
    co_return Error();
  };
  StartWorker(o);
  ASSERT_TRUE(Dispatch("m1").ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 1, kLong));
  EXPECT_EQ(outcome, 1);
}

// A handler that hands back no job (an empty Job) is a handler that failed:
// its END follows at once, the failure is logged with the handler's prefix,
// the job leaves the books and a cancel of its id reaches nothing, and the
// worker goes on serving. Both for Dispatch and for Cancel, and with the
// worker's own cancellation by id, which keeps the job by its id.
Job EndsAtOnce() { co_return Error(); }

TEST_F(JobTest, AnEmptyJobEndsAsAFailedHandler) {
  WorkerOptions o;
  o.async_rx = [](Worker&, const std::string&, const std::string& id, const std::string&,
                  const StringMap&, const Payload&) -> Job {
    if (id == "empty") return Job();
    return EndsAtOnce();
  };
  o.async_cancel_rx = [](Worker& w, const std::string& directive, const std::string& id,
                         const std::string& cancelID) -> Job {
    if (cancelID == "none") return Job();
    return CancelRunningJob(w, directive, id, cancelID);
  };
  o.enable_cancel = true;
  StartWorker(o);
  ASSERT_TRUE(Dispatch("empty").ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 1, kLong)) << Logs();
  EXPECT_TRUE(WaitForLog(" cannot call rx: empty job\n")) << Logs();
  ASSERT_TRUE(Cancel("c1", "none").ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 2, kLong)) << Logs();
  EXPECT_TRUE(WaitForLog(" callback function cancelRx() was terminated: empty job\n")) << Logs();
  ASSERT_TRUE(Cancel("c2", "empty").ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 3, kLong)) << Logs();
  EXPECT_TRUE(
      WaitForLog(" callback function cancelRx() was terminated: message with given id: empty "
                 "does not exist and cannot be canceled\n"))
      << Logs();
  const auto until = std::chrono::steady_clock::now() + kLong;
  while (worker_->RunningHandlers() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(worker_->RunningHandlers(), 0u);
  EXPECT_EQ(worker_->JobMemory(), 0u);
  ASSERT_TRUE(Dispatch("m2").ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 4, kLong));
}

// Jobs that wait cost no thread: ten thousand pause at once on the I/O loop.
TEST_F(JobTest, TenThousandJobsPauseAtOnce) {
#ifdef TARNWICK_TSAN
  constexpr int kJobs = 2000;  // ThreadSanitizer's runtime makes each call slow
#else
  constexpr int kJobs = 10000;
#endif
  std::atomic<bool> release{false};
  std::atomic<int> paused{0}, peak{0};
  WorkerOptions o;
  o.async_rx = [&](Worker& w, std::string, std::string, std::string, StringMap, Payload) -> Job {
    const int now = ++paused;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    while (!release) co_await w.Sleep(std::chrono::milliseconds(250));
    --paused;
    co_return Error();
  };
  log::SetLevel(log::Level::kError);
  StartWorker(o);
  const long threads_before = ThreadsOfThisProcess();
  for (int i = 0; i < kJobs; ++i) {
    auto r = Dispatch(std::string("m").append(std::to_string(i)));
    ASSERT_TRUE(r.ok) << r.ToString();
  }
  // A job starts just after its reply has gone out: the last one may not
  // have run yet when its reply arrives here.
  const auto until = std::chrono::steady_clock::now() + kLong;
  while (peak < kJobs && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(peak, kJobs);
  EXPECT_EQ(worker_->RunningHandlers(), static_cast<size_t>(kJobs));
  // No thread per job: the worker made none for them.
  EXPECT_LE(ThreadsOfThisProcess(), threads_before + 2);
  release = true;
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, kJobs, kLong)) << Logs();
  EXPECT_EQ(paused, 0);
}

// A handler's arguments, whichever way it takes them, stay valid for the
// whole life of its job: across suspensions, and until its frame is gone
// (at its end, after a throw, or when the worker destroys a job that a stop
// cut short). Ids longer than a string's inline buffer put the text on the
// heap, where a dangling reference is a use-after-free that ASan reports.
enum class JobEnd { kReturns, kThrows, kCutByStop };

struct ArgLifeCase {
  const char* name;
  bool by_reference;  // the handlers' parameters: const references, else values
  JobEnd end;
};

// What the handlers read of their arguments, after a pause, and what a
// local of their frame read of the id when the frame was destroyed.
struct SeenArgs {
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;  // guarded by mu
  std::vector<std::string> at_destruction;      // guarded by mu
  void Call(std::vector<std::string> args) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(args));
  }
};

// Lives in a handler's frame; reads `id` when the frame is destroyed.
struct ReadsIdAtDestruction {
  SeenArgs* seen;
  const std::string& id;
  ~ReadsIdAtDestruction() {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->at_destruction.push_back(id);
  }
};

// Pauses before the first use of any argument; ends as `end` says.
Job PauseThenEnd(Worker& w, JobEnd end) {
  if (end == JobEnd::kCutByStop) co_await w.Sleep(std::chrono::hours(1));
  if (end == JobEnd::kThrows) throw std::runtime_error("thrown after reading the arguments");
  co_return Error();
}

template <typename Str, typename Map, typename Data>
AsyncRxFunc RxReadingAfterPause(SeenArgs* seen, JobEnd end) {
  return [seen, end](Worker& w, Str addr, Str id, Str responseTo, Map metadata, Data data) -> Job {
    ReadsIdAtDestruction guard{seen, id};
    co_await w.Sleep(std::chrono::milliseconds(20));
    seen->Call(
        {"dispatch", addr, id, responseTo, FormatStringMap(metadata), std::string(data.chars())});
    co_return co_await PauseThenEnd(w, end);
  };
}

template <typename Str>
AsyncCancelRxFunc CancelReadingAfterPause(SeenArgs* seen, JobEnd end) {
  return [seen, end](Worker& w, Str directive, Str id, Str cancelID) -> Job {
    ReadsIdAtDestruction guard{seen, id};
    co_await w.Sleep(std::chrono::milliseconds(20));
    seen->Call({"cancel", directive, id, cancelID});
    co_return co_await PauseThenEnd(w, end);
  };
}

class JobArgumentsTest : public JobTest, public ::testing::WithParamInterface<ArgLifeCase> {};

TEST_P(JobArgumentsTest, OutliveTheJobWhateverTheParameterSpelling) {
  const ArgLifeCase& c = GetParam();
  SeenArgs seen;
  WorkerOptions o;
  o.stop_deadline = std::chrono::milliseconds(0);
  if (c.by_reference) {
    o.async_rx =
        RxReadingAfterPause<const std::string&, const StringMap&, const Payload&>(&seen, c.end);
    o.async_cancel_rx = CancelReadingAfterPause<const std::string&>(&seen, c.end);
  } else {
    o.async_rx = RxReadingAfterPause<std::string, StringMap, Payload>(&seen, c.end);
    o.async_cancel_rx = CancelReadingAfterPause<std::string>(&seen, c.end);
  }
  StartWorker(o);
  const std::string id(100, 'i'), response_to(100, 'r'), cancel_id(100, 'c'), cancel_call(100, 'k');
  const StringMap metadata = {{std::string(100, 'K'), std::string(100, 'V')}};
  const std::string text(100, 'd');
  ASSERT_TRUE(Dispatch(id, response_to, metadata, Bytes(text.begin(), text.end())).ok);
  ASSERT_TRUE(Cancel(cancel_call, cancel_id).ok);

  const auto until = std::chrono::steady_clock::now() + kLong;
  auto calls_seen = [&] {
    std::lock_guard<std::mutex> lock(seen.mu);
    return seen.calls.size();
  };
  while (calls_seen() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (c.end != JobEnd::kCutByStop) {
    ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 2, kLong)) << Logs();
  }
  EXPECT_FALSE(StopWorker());
  worker_.reset();  // destroys the jobs a stop cut short

  std::lock_guard<std::mutex> lock(seen.mu);
  EXPECT_THAT(seen.calls, ::testing::UnorderedElementsAre(
                              std::vector<std::string>{"dispatch", "echo", id, response_to,
                                                       FormatStringMap(metadata), text},
                              std::vector<std::string>{"cancel", "echo", cancel_call, cancel_id}));
  EXPECT_THAT(seen.at_destruction, ::testing::UnorderedElementsAre(id, cancel_call));
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, JobArgumentsTest,
    ::testing::Values(ArgLifeCase{"ByValueReturns", false, JobEnd::kReturns},
                      ArgLifeCase{"ByReferenceReturns", true, JobEnd::kReturns},
                      ArgLifeCase{"ByValueThrows", false, JobEnd::kThrows},
                      ArgLifeCase{"ByReferenceThrows", true, JobEnd::kThrows},
                      ArgLifeCase{"ByValueCutByStop", false, JobEnd::kCutByStop},
                      ArgLifeCase{"ByReferenceCutByStop", true, JobEnd::kCutByStop}),
    [](const auto& info) { return std::string(info.param.name); });

// A copy of a large Payload (which holds the received message, not a copy)
// may be kept past the job and the Worker, on another thread, and dropped
// there: it keeps what it needs to let the message go (the sanitizer builds
// catch a use of the connection's freed memory).
TEST_F(WorkerTest, PayloadCopyOutlivesTheWorker) {
  std::mutex mu;
  std::vector<Payload> kept;  // guarded by mu
  WorkerOptions o;
  o.async_rx = [&](Worker&, std::string, std::string, std::string, StringMap, Payload data) -> Job {
    std::lock_guard<std::mutex> lock(mu);
    kept.push_back(data);
    co_return Error();
  };
  StartWorker(o);
  const Bytes large(256 << 10, 'x');
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(Dispatch(id, "", {}, large).ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 3, kLong));
  EXPECT_FALSE(StopWorker());
  worker_.reset();
  // The connection is gone; the copies are whole and go on another thread.
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(kept.size(), 3u);
  for (const Payload& p : kept) EXPECT_EQ(p.ToBytes(), large);
  std::thread([moved = std::move(kept)]() mutable { moved.clear(); }).join();
}

}  // namespace
}  // namespace tarnwick::worker
