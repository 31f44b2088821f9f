// The operators' listing of the running jobs (Jobs1.List): what each job
// waits on, and pages that list every job once while jobs come and go.
#include <gmock/gmock.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc/jobs.h"
#include "tarnwick/ipc/errors.h"
#include "tests/bus/worker_fixture.h"

namespace tarnwick::worker {
namespace {

using testing::PrivateBus;
using testing::Reply;

constexpr char kJobs[] = "com.orvane.Tarnwick1.Worker1.Jobs1";
constexpr char kControl[] = "com.orvane.Tarnwick1.Worker1.Control1";

struct Listed {
  std::string kind, id, response_to, state;
  uint64_t started = 0, age = 0, since = 0, until = 0, bytes = 0, transmits = 0;
};

struct Page {
  std::vector<Listed> jobs;
  uint64_t next = 0;
  uint64_t total = 0;
};

uint64_t WallUsec() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

class JobsListingTest : public WorkerTest {
 protected:
  Page List(uint64_t cursor, uint32_t limit) {
    Reply r = CallWorker(kJobs, "List",
                         [=](sd_bus_message* m) { sd_bus_message_append(m, "tu", cursor, limit); });
    Page page;
    EXPECT_TRUE(r.ok) << r.ToString();
    EXPECT_EQ(r.signature, ipc::kListJobsOutSignature);
    if (!r.ok || r.body.size() != 3) return page;
    for (const testing::Value& e : r.body[0].items) {
      const auto& f = e.items;
      if (f.size() != 10) {
        ADD_FAILURE() << e.ToString();
        continue;
      }
      page.jobs.push_back(
          Listed{f[0].s, f[1].s, f[2].s, f[3].s, f[4].u, f[5].u, f[6].u, f[7].u, f[8].u, f[9].u});
    }
    page.next = r.body[1].u;
    page.total = r.body[2].u;
    return page;
  }

  // Every page from the first, `limit` jobs each.
  std::vector<Listed> ListAll(uint32_t limit, size_t* pages = nullptr) {
    std::vector<Listed> all;
    uint64_t cursor = 0;
    size_t n = 0;
    do {
      Page page = List(cursor, limit);
      all.insert(all.end(), page.jobs.begin(), page.jobs.end());
      cursor = page.next;
      ++n;
    } while (cursor != 0 && n < 10'000);
    if (pages != nullptr) *pages = n;
    return all;
  }

  static std::map<std::string, Listed> ById(const std::vector<Listed>& jobs) {
    std::map<std::string, Listed> out;
    for (const Listed& j : jobs) out[j.id] = j;
    return out;
  }

  bool WaitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kLong;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  size_t EndsOf(const std::string& id) const { return EventsFor(kEndCode, id); }
};

// What a job does, by its metadata's "do": pause for "ms" (a minute
// without), call Transmit (its answer held by the dispatcher), or register
// in the program's registry and pause, as the echo program's jobs do.
CancelRegistry* g_registry = nullptr;

Job ActingJob(Worker& w, const std::string& addr, const std::string& id, const std::string&,
              const StringMap& metadata, const Payload& data) {
  const auto what = metadata.find("do");
  const auto ms = metadata.find("ms");
  const auto pause =
      std::chrono::milliseconds(ms != metadata.end() ? std::stoi(ms->second) : 60'000);
  if (what != metadata.end() && what->second == "transmit") {
    TransmitResult r = co_await w.TransmitAsync(addr, "t-" + id, id, {}, data);
    co_return r.err;
  }
  if (what != metadata.end() && what->second == "register") {
    CancelRegistration registration = g_registry->Register(id);
    co_await w.Sleep(pause);
    co_return Error();
  }
  co_await w.Sleep(pause);
  co_return Error();
}

// A Cancel request whose handler pauses a minute, so that it is seen
// running.
Job SlowCancel(Worker& w, const std::string&, const std::string&, const std::string&) {
  co_await w.Sleep(std::chrono::seconds(60));
  co_return Error();
}

// Jobs asleep, waiting for a Transmit's answer, queued behind the bus's
// limit of calls in progress (dbus-daemon's, stock: 128 a connection),
// reached by an operator's cancel, and a Cancel request's own job: each is
// listed with its state, times, bytes and Transmit calls.
class JobsListingAtBusLimitTest : public JobsListingTest {
 protected:
  JobsListingAtBusLimitTest() { bus_options_.system_limits = true; }
};

TEST_F(JobsListingAtBusLimitTest, EachJobIsListedWithWhatItWaitsOn) {
  CancelRegistry registry;
  g_registry = &registry;
  HoldTransmits();
  WorkerOptions o;
  o.async_rx = ActingJob;
  o.async_cancel_rx = SlowCancel;
  o.cancel_through = &registry;
  o.stop_deadline = std::chrono::milliseconds(100);
  log::SetLevel(log::Level::kError);
  StartWorker(o);

  const uint64_t before = WallUsec();
  ASSERT_TRUE(Dispatch("sleeper", "r-sleeper", {{"ms", "60000"}}).ok);
  ASSERT_TRUE(Dispatch("registered", "", {{"do", "register"}, {"ms", "1500"}}).ok);
  ASSERT_TRUE(Cancel("slow-cancel", "nobody").ok);
  // More Transmit calls than the bus lets the worker have in progress on
  // dbus-daemon; dbus-broker has no such limit: all go out there.
  const bool broker = PrivateBus::IsBroker();
  const int transmitters = broker ? 3 : 140;
  for (int i = 0; i < transmitters; ++i) {
    ASSERT_TRUE(Dispatch("t" + std::to_string(i), "", {{"do", "transmit"}}).ok);
  }
  if (broker) {
    ASSERT_TRUE(dispatcher_->WaitForTransmits(transmitters, kLong));
  } else {
    ASSERT_TRUE(dispatcher_->WaitForTransmits(127, kLong));
    ASSERT_TRUE(WaitFor([&] { return worker_->CallsQueued() > 0; }));
  }
  ASSERT_TRUE(CallWorker(kControl, "CancelJob", [](sd_bus_message* m) {
                sd_bus_message_append(m, "s", "registered");
              }).ok);

  size_t pages = 0;
  const std::vector<Listed> all = ListAll(50, &pages);
  const uint64_t after = WallUsec();
  ASSERT_EQ(all.size(), static_cast<size_t>(3 + transmitters));
  EXPECT_EQ(pages, (all.size() + 49) / 50);
  auto jobs = ById(all);

  const Listed& sleeper = jobs["sleeper"];
  EXPECT_EQ(sleeper.kind, "dispatch");
  EXPECT_EQ(sleeper.response_to, "r-sleeper");
  EXPECT_EQ(sleeper.state, "asleep");
  EXPECT_GE(sleeper.started + 2000, before);  // the clocks are read apart: a little slack
  EXPECT_LE(sleeper.started, after);
  EXPECT_LE(sleeper.age, after - before + 2000);
  EXPECT_NEAR(static_cast<double>(sleeper.until), static_cast<double>(sleeper.since + 60'000'000),
              2000.0);
  EXPECT_GT(sleeper.bytes, 0u);
  EXPECT_EQ(sleeper.transmits, 0u);

  EXPECT_EQ(jobs["registered"].state, "cancelling");
  EXPECT_EQ(jobs["slow-cancel"].kind, "cancel");
  EXPECT_EQ(jobs["slow-cancel"].state, "asleep");
  EXPECT_EQ(jobs["slow-cancel"].response_to, "");

  size_t transmitting = 0, queued = 0;
  for (int i = 0; i < transmitters; ++i) {
    const Listed& t = jobs["t" + std::to_string(i)];
    EXPECT_EQ(t.transmits, 1u) << t.id;
    EXPECT_EQ(t.until, 0u) << t.id;
    EXPECT_GE(t.since + 2000, t.started) << t.id;
    transmitting += t.state == "transmitting";
    queued += t.state == "queued";
  }
  EXPECT_EQ(transmitting + queued, static_cast<size_t>(transmitters));
  EXPECT_EQ(queued, worker_->CallsQueued());
  if (!broker) {
    EXPECT_GT(queued, 0u);
  }
  // Oldest first.
  EXPECT_EQ(all.front().id, "sleeper");
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const Listed& a, const Listed& b) {
    return a.started < b.started;
  }));

  // The cancelled job stops after its pause, as the program's jobs do, with
  // one END; the answered calls go on.
  ASSERT_TRUE(WaitFor([&] { return EndsOf("registered") == 1; })) << Logs();
  // The held calls answered, and the later ones at once: the calls end.
  AnswerHeldTransmits();
  ASSERT_TRUE(WaitFor([&] { return worker_->RunningHandlers() == 2; })) << Logs();
  const Page rest = List(0, 0);
  EXPECT_EQ(rest.total, 2u);
  EXPECT_EQ(rest.next, 0u);
  EXPECT_EQ(EndsOf("registered"), 1u);
}

// A blocking handler is listed as running on its thread, and as waiting on
// its Transmit while it does.
TEST_F(JobsListingTest, BlockingHandlersAreListedAsRunningOrTransmitting) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::shared_ptr<sd_bus_message> held;
  dispatcher_->SetResponder([&](sd_bus_message* call, const testing::DispatcherDouble::Transmit&) {
    std::lock_guard<std::mutex> lock(mu);
    held = testing::Hold(call);
  });
  WorkerOptions o;
  o.rx = Rx([&](const Dispatched& m) {
    if (m.id == "caller") return m.worker.Transmit(m.addr, "t", m.id, {}, {}).err;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    return Error();
  });
  StartWorker(o);
  ASSERT_TRUE(Dispatch("busy").ok);
  ASSERT_TRUE(Dispatch("caller").ok);
  ASSERT_TRUE(dispatcher_->WaitForTransmits(1, kLong));
  auto jobs = ById(ListAll(0));
  EXPECT_EQ(jobs["busy"].state, "running");
  EXPECT_EQ(jobs["busy"].since, 0u);
  EXPECT_EQ(jobs["caller"].state, "transmitting");
  EXPECT_EQ(jobs["caller"].transmits, 1u);
  EXPECT_GT(jobs["caller"].since, 0u);
  // The busy handler is let go first: a failed check below returns before the worker stops,
  // and the handler waits on this test's locals.
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_TRUE(held);
  }
  dispatcher_->peer().Run([&](sd_bus*) {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_FALSE(testing::DispatcherDouble::ReplyTransmit(held.get(), 200, {}, {}));
    held.reset();
  });
  ASSERT_TRUE(WaitFor([&] { return worker_->RunningHandlers() == 0; }));
  EXPECT_EQ(List(0, 0).total, 0u);
  EXPECT_EQ(EndsOf("busy") + EndsOf("caller"), 2u);
}

// Pages list every job once, oldest first, while jobs end and begin between
// them: one that ended is not listed, one that began is listed at the end;
// and so for more listings at once than the worker keeps the places of, and
// for a cursor of long ago. The limit has a default and a most.
TEST_F(JobsListingTest, PagesListEveryJobOnceWhileJobsComeAndGo) {
  WorkerOptions o;
  o.async_rx = ActingJob;
  o.async_cancel_rx = CancelRunningJob;
  o.enable_cancel = true;
  o.stop_deadline = std::chrono::milliseconds(100);
  log::SetLevel(log::Level::kError);
  StartWorker(o);
  constexpr int kFirst = 300;
  for (int i = 0; i < kFirst; ++i) ASSERT_TRUE(Dispatch("j" + std::to_string(i)).ok);

  EXPECT_EQ(List(0, 0).jobs.size(), ipc::kDefaultPageJobs);
  EXPECT_EQ(List(0, 0).total, static_cast<uint64_t>(kFirst));

  // Ten listings side by side, each at its own pace.
  constexpr size_t kListings = 10;
  std::vector<uint64_t> cursors(kListings, 0);
  std::vector<std::vector<std::string>> seen(kListings);
  std::vector<bool> done(kListings, false);
  std::set<std::string> ended;
  int added = 0;
  for (int round = 0; round < 2000 && std::count(done.begin(), done.end(), true) < 10; ++round) {
    const size_t l = static_cast<size_t>(round) % kListings;
    if (done[l]) continue;
    Page page = List(cursors[l], 7 + static_cast<uint32_t>(l));
    for (const Listed& j : page.jobs) seen[l].push_back(j.id);
    cursors[l] = page.next;
    done[l] = page.next == 0;
    if (round % 9 == 4 && !page.jobs.empty() && page.next != 0) {
      // The job the next page begins at ends, and one further on.
      const std::string id = "j" + std::to_string(std::min(kFirst - 1, 20 + round));
      if (!ended.count(id) && CallWorker(kControl, "CancelJob", [&](sd_bus_message* m) {
                                sd_bus_message_append(m, "s", id.c_str());
                              }).ok) {
        ended.insert(id);
      }
    }
    if (round % 13 == 6) {
      ASSERT_TRUE(Dispatch("new" + std::to_string(added++)).ok);
    }
  }
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& id : ended)
      if (EndsOf(id) != 1) return false;
    return true;
  }));
  for (size_t l = 0; l < kListings; ++l) {
    ASSERT_TRUE(done[l]) << l;
    std::set<std::string> once(seen[l].begin(), seen[l].end());
    EXPECT_EQ(once.size(), seen[l].size()) << "listing " << l << " named a job twice";
    // Every job that ran throughout is there, in the order they began.
    std::vector<std::string> expected;
    for (int i = 0; i < kFirst; ++i) {
      const std::string id = "j" + std::to_string(i);
      if (!ended.count(id)) expected.push_back(id);
    }
    std::vector<std::string> old_ones;
    for (const std::string& id : seen[l])
      if (id[0] == 'j' && !ended.count(id)) old_ones.push_back(id);
    EXPECT_EQ(old_ones, expected) << "listing " << l;
    // New ones come after all of the first.
    auto first_new = std::find_if(seen[l].begin(), seen[l].end(),
                                  [](const std::string& id) { return id[0] == 'n'; });
    EXPECT_TRUE(
        std::all_of(first_new, seen[l].end(), [](const std::string& id) { return id[0] == 'n'; }))
        << "listing " << l;
  }
  const uint64_t total = static_cast<uint64_t>(kFirst - static_cast<int>(ended.size()) + added);
  EXPECT_EQ(ListAll(5000).size(), total);
  // A page holds at most the most, whatever the limit asks.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(Dispatch("more" + std::to_string(i)).ok);
  Page big = List(0, 5000);
  EXPECT_EQ(big.jobs.size(), ipc::kMaxPageJobs);
  EXPECT_EQ(big.total, total + 150);
  // A cursor of long ago, of a job that has ended (j24, the 25th), goes on
  // after it.
  ASSERT_TRUE(ended.count("j24"));
  const Page from_ended = List(25, 3);
  ASSERT_FALSE(from_ended.jobs.empty());
  EXPECT_EQ(from_ended.jobs[0].id, "j25");

  Reply bad =
      CallWorker(kJobs, "List", [](sd_bus_message* m) { sd_bus_message_append(m, "u", 1); });
  EXPECT_EQ(bad.error_name, ipc::kInvalidArgsErrorName);
}

// Long ids end a page early, by its bytes, and a page holds at least one
// job whatever its size.
TEST_F(JobsListingTest, PagesAreBoundedByTheirBytes) {
  WorkerOptions o;
  o.async_rx = ActingJob;
  o.stop_deadline = std::chrono::milliseconds(100);
  log::SetLevel(log::Level::kError);
  StartWorker(o);
  const size_t kIdBytes = ipc::kMaxPageBytes / 2 - 1000;  // two fit in a page, not three
  for (char c : std::string("abcde")) ASSERT_TRUE(Dispatch(std::string(kIdBytes, c)).ok);
  const std::string huge(ipc::kMaxPageBytes + 1, 'z');
  ASSERT_TRUE(Dispatch(huge).ok);
  Page first = List(0, 100);
  ASSERT_EQ(first.jobs.size(), 2u);
  EXPECT_EQ(first.jobs[0].id, std::string(kIdBytes, 'a'));
  EXPECT_EQ(first.total, 6u);
  EXPECT_NE(first.next, 0u);
  size_t pages = 0;
  const std::vector<Listed> all = ListAll(100, &pages);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.back().id, huge);  // in full, alone on its page
  EXPECT_EQ(pages, 4u);
}

}  // namespace
}  // namespace tarnwick::worker
