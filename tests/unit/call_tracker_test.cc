#include "worker/bus/call_tracker.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "worker/bus/bus_connection.h"
#include "worker/bus/output_backlog.h"

namespace tarnwick::worker {
namespace {

using Reply = CallTracker::Reply;

constexpr char kBus[] = "org.freedesktop.DBus";
constexpr char kLimits[] = "org.freedesktop.DBus.Error.LimitsExceeded";
constexpr char kDispatcher[] = "org.example.Dispatcher1";

// The tracker only keeps waiters; these are never built or completed.
class IdleWaiter : public CallWaiter {
 public:
  Result<Message> Build() override { return {Message(), Error()}; }
  void Complete(Message, Error) override {}
};

// A tracker and a supply of waiters, with helpers that send like the
// connection does: at once when there is a place, else into the queue.
class CallTrackerTest : public ::testing::Test {
 protected:
  CallWaiter* W(size_t i) { return &waiters_.at(i); }

  // Makes call `i`; sends it as `serial` when it may go now. Returns whether it went.
  bool Make(size_t i, uint64_t serial, const char* destination) {
    const CallTracker::Call call =
        tracker_.NewCall(W(i), destination != nullptr && std::string(destination) == kBus);
    if (!tracker_.HasPlace(call)) {
      tracker_.Queue(call);
      return false;
    }
    tracker_.Sent(serial, call, destination);
    return true;
  }

  // Sends what may go now, numbering from `serial`; the waiters sent.
  std::vector<CallWaiter*> Pump(uint64_t serial, const char* destination) {
    std::vector<CallWaiter*> sent;
    for (;;) {
      const CallTracker::Call next = tracker_.NextToSend();
      if (next.waiter == nullptr) return sent;
      tracker_.Sent(serial++, next, destination);
      sent.push_back(next.waiter);
    }
  }

  Reply Answer(uint64_t serial, const char* sender, const char* error = nullptr,
               CallWaiter** waiter = nullptr) {
    CallWaiter* w = nullptr;
    const Reply r = tracker_.TakeReply(serial, sender, error, &w);
    if (waiter != nullptr) *waiter = w;
    return r;
  }

  CallTracker tracker_;
  std::array<IdleWaiter, 16> waiters_;
};

TEST_F(CallTrackerTest, RefusalShrinksTheWindowAndRepliesGrowItBack) {
  ASSERT_TRUE(Make(0, 1, ":1.5"));
  ASSERT_TRUE(Make(1, 2, ":1.5"));
  ASSERT_TRUE(Make(2, 3, ":1.5"));
  EXPECT_EQ(tracker_.Window(), SIZE_MAX);

  // The bus holds two of ours: the third waits for a place.
  CallWaiter* w = nullptr;
  EXPECT_EQ(Answer(3, kBus, kLimits, &w), Reply::kLimitsExceeded);
  EXPECT_EQ(w, W(2));
  EXPECT_EQ(tracker_.Window(), 2u);
  EXPECT_EQ(tracker_.InFlight(), 2u);
  EXPECT_EQ(tracker_.Queued(), 1u);
  EXPECT_EQ(tracker_.Requeued(), 1u);
  // A new call goes behind it, not past it.
  EXPECT_FALSE(Make(3, 0, ":1.5"));
  EXPECT_TRUE(Pump(10, ":1.5").empty());

  // Each reply frees one place, which the oldest queued call takes.
  EXPECT_EQ(Answer(1, ":1.5"), Reply::kTaken);
  EXPECT_EQ(Pump(10, ":1.5"), std::vector<CallWaiter*>{W(2)});
  EXPECT_EQ(Answer(2, ":1.5"), Reply::kTaken);
  EXPECT_EQ(Pump(11, ":1.5"), std::vector<CallWaiter*>{W(3)});
  // The queue has drained: the window is open again.
  EXPECT_EQ(tracker_.Window(), SIZE_MAX);
  EXPECT_TRUE(tracker_.HasPlace(CallTracker::Call{}));
  EXPECT_EQ(tracker_.InFlight(), 2u);
  EXPECT_EQ(tracker_.Queued(), 0u);
}

TEST_F(CallTrackerTest, RefusalOfTheOnlyCallInFlightFailsIt) {
  // No reply would free a place for it: the caller gets the error.
  ASSERT_TRUE(Make(0, 1, kDispatcher));
  CallWaiter* w = nullptr;
  EXPECT_EQ(Answer(1, kBus, kLimits, &w), Reply::kTaken);
  EXPECT_EQ(w, W(0));
  EXPECT_EQ(tracker_.Window(), SIZE_MAX);
  EXPECT_EQ(tracker_.Queued(), 0u);
}

TEST_F(CallTrackerTest, LimitsExceededFromACalleeIsItsAnswer) {
  // Only the bus's own refusal queues a call again; a peer's error of that
  // name is what the peer answers.
  ASSERT_TRUE(Make(0, 1, ":1.5"));
  ASSERT_TRUE(Make(1, 2, ":1.5"));
  EXPECT_EQ(Answer(2, ":1.5", kLimits), Reply::kTaken);
  EXPECT_EQ(tracker_.Window(), SIZE_MAX);
  EXPECT_EQ(tracker_.Queued(), 0u);
}

TEST_F(CallTrackerTest, QueuedCallsGoOutInTheOrderTheyWereMade) {
  for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(Make(i, i + 1, ":1.5"));
  // Two refusals, the later call's first: each goes back to its place.
  EXPECT_EQ(Answer(4, kBus, kLimits), Reply::kLimitsExceeded);
  EXPECT_FALSE(Make(4, 0, ":1.5"));
  EXPECT_FALSE(Make(5, 0, ":1.5"));
  EXPECT_EQ(Answer(2, kBus, kLimits), Reply::kLimitsExceeded);
  EXPECT_EQ(tracker_.Window(), 2u);
  EXPECT_EQ(tracker_.Queued(), 4u);

  std::vector<CallWaiter*> order;
  uint64_t serial = 100;
  for (uint64_t answered : {1, 3}) {
    ASSERT_EQ(Answer(answered, ":1.5"), Reply::kTaken);
    for (CallWaiter* w : Pump(serial, ":1.5")) {
      order.push_back(w);
      ++serial;
    }
  }
  for (uint64_t answered = 100; tracker_.Queued() > 0; ++answered) {
    ASSERT_EQ(Answer(answered, ":1.5"), Reply::kTaken);
    for (CallWaiter* w : Pump(serial, ":1.5")) {
      order.push_back(w);
      ++serial;
    }
  }
  EXPECT_EQ(order, (std::vector<CallWaiter*>{W(1), W(3), W(4), W(5)}));
}

struct SenderCase {
  const char* name;
  const char* destination;  // null: a direct connection
  const char* sender;
  const char* error;
  bool taken;
};

class ReplySenderTest : public CallTrackerTest, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(ReplySenderTest, OnlyTheCalleeAnswers) {
  const SenderCase& c = GetParam();
  tracker_.Track(kDispatcher);
  tracker_.OwnerChanged(kDispatcher, ":1.5");
  ASSERT_TRUE(Make(0, 7, c.destination));
  EXPECT_EQ(Answer(7, c.sender, c.error), c.taken ? Reply::kTaken : Reply::kNotFromCallee);
  // A call to the bus is not counted among the calls in flight to peers.
  const bool to_bus = c.destination != nullptr && std::string(c.destination) == kBus;
  EXPECT_EQ(tracker_.InFlight(), c.taken || to_bus ? 0u : 1u);
  if (!c.taken) {
    // Dropped, the call goes on waiting for its callee.
    const char* callee = c.destination[0] == ':' ? c.destination : ":1.5";
    if (std::string(c.destination) == kBus) callee = kBus;
    EXPECT_EQ(Answer(7, callee), Reply::kTaken);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Senders, ReplySenderTest,
    ::testing::Values(
        SenderCase{"UniqueNameItself", ":1.5", ":1.5", nullptr, true},
        SenderCase{"UniqueNameOther", ":1.5", ":1.6", nullptr, false},
        SenderCase{"UniqueNameErrorFromOther", ":1.5", ":1.6", "org.example.Error", false},
        SenderCase{"UniqueNameReturnFromBus", ":1.5", kBus, nullptr, false},
        SenderCase{"UniqueNameErrorFromBus", ":1.5", kBus,
                   "org.freedesktop.DBus.Error.ServiceUnknown", true},
        SenderCase{"BusItself", kBus, kBus, nullptr, true},
        SenderCase{"BusCallAnsweredByPeer", kBus, ":1.6", nullptr, false},
        SenderCase{"FollowedNameOwner", kDispatcher, ":1.5", nullptr, true},
        SenderCase{"FollowedNameOther", kDispatcher, ":1.6", nullptr, false},
        SenderCase{"FollowedNameNoReplyFromBus", kDispatcher, kBus,
                   "org.freedesktop.DBus.Error.NoReply", true},
        SenderCase{"NameNotFollowedCannotTell", "org.example.Other", ":1.9", nullptr, true},
        SenderCase{"DirectConnection", nullptr, "", nullptr, true}),
    [](const ::testing::TestParamInfo<SenderCase>& info) { return info.param.name; });

TEST_F(CallTrackerTest, FollowedNameWithUnknownOwnerTakesAnyReply) {
  tracker_.Track(kDispatcher);
  ASSERT_TRUE(Make(0, 1, kDispatcher));
  EXPECT_EQ(Answer(1, ":1.9"), Reply::kTaken);
}

TEST_F(CallTrackerTest, OwnersSinceTheCallMayAnswerIt) {
  tracker_.Track(kDispatcher);
  tracker_.OwnerChanged(kDispatcher, ":1.5");
  ASSERT_TRUE(Make(0, 1, kDispatcher));
  tracker_.OwnerChanged(kDispatcher, ":1.7");
  EXPECT_EQ(tracker_.CurrentOwner(kDispatcher), ":1.7");
  ASSERT_TRUE(Make(1, 2, kDispatcher));

  // The later call went to the new owner only: the former one cannot answer it.
  EXPECT_EQ(Answer(2, ":1.5"), Reply::kNotFromCallee);
  EXPECT_EQ(Answer(2, ":1.7"), Reply::kTaken);
  // The earlier one may be answered by either.
  EXPECT_EQ(Answer(1, ":1.7"), Reply::kTaken);

  // The same owner again is no change; a name left without owner has none.
  tracker_.OwnerChanged(kDispatcher, ":1.7");
  EXPECT_EQ(tracker_.CurrentOwner(kDispatcher), ":1.7");
  tracker_.OwnerChanged(kDispatcher, "");
  EXPECT_EQ(tracker_.CurrentOwner(kDispatcher), "");
  EXPECT_EQ(tracker_.CurrentOwner("org.example.NotFollowed"), "");
  // Changes of names not followed are ignored.
  tracker_.OwnerChanged("org.example.NotFollowed", ":1.8");
  EXPECT_EQ(tracker_.CurrentOwner("org.example.NotFollowed"), "");
}

TEST_F(CallTrackerTest, CountsCallsWaitingOnFormerOwners) {
  tracker_.Track(kDispatcher);
  tracker_.OwnerChanged(kDispatcher, ":1.5");
  ASSERT_TRUE(Make(0, 1, kDispatcher));
  ASSERT_TRUE(Make(1, 2, kDispatcher));
  ASSERT_TRUE(Make(2, 3, ":1.5"));  // by unique name: never on a former owner
  EXPECT_EQ(tracker_.OnFormerOwners(), 0u);

  tracker_.OwnerChanged(kDispatcher, ":1.7");
  EXPECT_EQ(tracker_.OnFormerOwners(), 2u);
  ASSERT_TRUE(Make(3, 4, kDispatcher));
  EXPECT_EQ(tracker_.OnFormerOwners(), 2u);

  EXPECT_EQ(Answer(1, ":1.5"), Reply::kTaken);
  EXPECT_EQ(tracker_.OnFormerOwners(), 1u);
  EXPECT_TRUE(tracker_.Abandon(W(1)));
  EXPECT_EQ(tracker_.OnFormerOwners(), 0u);
}

TEST_F(CallTrackerTest, NameFollowedAfterTheCallWasMade) {
  ASSERT_TRUE(Make(0, 1, kDispatcher));
  tracker_.Track(kDispatcher);
  tracker_.OwnerChanged(kDispatcher, ":1.5");
  EXPECT_EQ(tracker_.OnFormerOwners(), 0u);
  tracker_.OwnerChanged(kDispatcher, ":1.7");
  EXPECT_EQ(tracker_.OnFormerOwners(), 1u);
  EXPECT_EQ(Answer(1, ":1.8"), Reply::kNotFromCallee);
  EXPECT_EQ(Answer(1, ":1.5"), Reply::kTaken);
}

TEST_F(CallTrackerTest, LongOwnerHistoryKeepsWhatCallsInFlightNeed) {
  tracker_.Track(kDispatcher);
  tracker_.OwnerChanged(kDispatcher, ":1.1");
  ASSERT_TRUE(Make(0, 1, kDispatcher));
  for (int i = 2; i < 200; ++i) tracker_.OwnerChanged(kDispatcher, ":1." + std::to_string(i));
  ASSERT_TRUE(Make(1, 2, kDispatcher));
  // The first call may still hear from the owner it went to...
  EXPECT_EQ(Answer(1, ":1.1"), Reply::kTaken);
  // ...and once it is answered, the old owners may be forgotten; the later
  // call never accepts them.
  for (int i = 200; i < 300; ++i) tracker_.OwnerChanged(kDispatcher, ":1." + std::to_string(i));
  EXPECT_EQ(Answer(2, ":1.1"), Reply::kNotFromCallee);
  EXPECT_EQ(Answer(2, ":1.150"), Reply::kNotFromCallee);
  EXPECT_EQ(Answer(2, ":1.199"), Reply::kTaken);
}

TEST_F(CallTrackerTest, AbandonedCallsLeaveTheBooks) {
  ASSERT_TRUE(Make(0, 1, ":1.5"));
  ASSERT_TRUE(Make(1, 2, ":1.5"));
  ASSERT_EQ(Answer(2, kBus, kLimits), Reply::kLimitsExceeded);
  EXPECT_TRUE(tracker_.Abandon(W(0)));  // in flight
  EXPECT_TRUE(tracker_.Abandon(W(1)));  // queued
  EXPECT_FALSE(tracker_.Abandon(W(1)));
  EXPECT_EQ(tracker_.InFlight(), 0u);
  EXPECT_EQ(tracker_.Queued(), 0u);
  // A reply that comes later finds no call.
  EXPECT_EQ(Answer(1, ":1.5"), Reply::kUnknown);
  EXPECT_EQ(Answer(99, ":1.5"), Reply::kUnknown);
}

// The bus does not count calls to itself among a peer's calls in flight: an
// operator's uid lookup or the worker's probe must not wait behind calls a
// slow dispatcher holds, nor take one of their places.
TEST_F(CallTrackerTest, CallsToTheBusGoOutPastAFullWindow) {
  ASSERT_TRUE(Make(0, 1, kDispatcher));
  ASSERT_TRUE(Make(1, 2, kDispatcher));
  ASSERT_EQ(Answer(2, kBus, kLimits), Reply::kLimitsExceeded);
  ASSERT_FALSE(Make(2, 0, kDispatcher));  // behind the refused one
  ASSERT_EQ(tracker_.Window(), 1u);

  EXPECT_TRUE(Make(3, 10, kBus));
  EXPECT_TRUE(Make(4, 11, kBus));
  EXPECT_EQ(tracker_.InFlight(), 1u);
  EXPECT_EQ(tracker_.Queued(), 2u);
  // Their answers free no place for the queued calls.
  CallWaiter* w = nullptr;
  EXPECT_EQ(Answer(10, kBus, nullptr, &w), Reply::kTaken);
  EXPECT_EQ(w, W(3));
  EXPECT_TRUE(Pump(20, kDispatcher).empty());
  // A refusal of a call to the bus is its answer, not a window.
  EXPECT_EQ(Answer(11, kBus, kLimits, &w), Reply::kTaken);
  EXPECT_EQ(w, W(4));
  EXPECT_EQ(tracker_.Window(), 1u);
  EXPECT_EQ(tracker_.Queued(), 2u);
  // A call to the bus that is given up leaves the count of peers' calls alone.
  EXPECT_TRUE(Make(5, 12, kBus));
  EXPECT_TRUE(tracker_.Abandon(W(5)));
  EXPECT_EQ(tracker_.InFlight(), 1u);
  EXPECT_EQ(Answer(1, kDispatcher), Reply::kTaken);
  EXPECT_EQ(Pump(20, kDispatcher), std::vector<CallWaiter*>{W(1)});
}

TEST_F(CallTrackerTest, TakeAllReturnsEveryCallInTheOrderMade) {
  for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(Make(i, i + 1, ":1.5"));
  ASSERT_EQ(Answer(2, kBus, kLimits), Reply::kLimitsExceeded);
  EXPECT_FALSE(Make(4, 0, ":1.5"));
  EXPECT_EQ(tracker_.TakeAll(), (std::vector<CallWaiter*>{W(0), W(1), W(2), W(3), W(4)}));
  EXPECT_EQ(tracker_.InFlight(), 0u);
  EXPECT_EQ(tracker_.Queued(), 0u);
  EXPECT_EQ(tracker_.Window(), SIZE_MAX);
  EXPECT_TRUE(tracker_.HasPlace(CallTracker::Call{}));
}

TEST(OutputBacklog, KeepsTheSizesOfWhatIsUnwritten) {
  OutputBacklog b;
  b.Note(100, 1);
  b.Note(200, 2);
  b.Note(300, 3);
  EXPECT_EQ(b.Bytes(), 600u);
  // sd-bus wrote the oldest.
  b.Note(0, 2);
  EXPECT_EQ(b.Bytes(), 500u);
  // Messages sd-bus queued on its own only make the count look fuller.
  b.Note(50, 5);
  EXPECT_EQ(b.Bytes(), 550u);
  b.Note(0, 0);
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Bytes(), 0u);
}

TEST(OutputBacklog, StalledOnlyWhileNothingMoves) {
  OutputBacklog b;
  b.Note(1000, 2);
  b.Note(1000, 2);
  EXPECT_EQ(b.Look(2, 4096, 1'000).stalled_usec, 0u);
  OutputBacklog::Report r = b.Look(2, 4096, 5'000);
  EXPECT_EQ(r.stalled_usec, 4'000u);
  EXPECT_EQ(r.messages, 2u);
  EXPECT_EQ(r.bytes, 2000u);
  // The socket took some: it moves, even with the same count of messages.
  EXPECT_EQ(b.Look(2, 1024, 9'000).stalled_usec, 0u);
  EXPECT_EQ(b.Look(2, 1024, 12'000).stalled_usec, 3'000u);
  // Fewer messages left: it moves.
  EXPECT_EQ(b.Look(1, 1024, 20'000).stalled_usec, 0u);
  // Nothing waits: nothing is stalled and nothing is counted.
  r = b.Look(0, -1, 30'000);
  EXPECT_EQ(r.stalled_usec, 0u);
  EXPECT_EQ(r.bytes, 0u);
  r = b.Look(0, 0, 31'000);
  EXPECT_EQ(r.stalled_usec, 0u);
}

// All that was sent fits in the socket, and the bus reads none of it: sd-bus
// holds nothing, yet nothing moves. A socket the bus empties is no stall.
TEST(OutputBacklog, StalledWithOnlyTheSocketHoldingOutput) {
  OutputBacklog b;
  EXPECT_EQ(b.Look(0, 768, 1'000).stalled_usec, 0u);
  OutputBacklog::Report r = b.Look(0, 768, 6'000);
  EXPECT_EQ(r.stalled_usec, 5'000u);
  EXPECT_EQ(r.messages, 0u);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(b.Look(0, 0, 7'000).stalled_usec, 0u);
  EXPECT_EQ(b.Look(0, 0, 20'000).stalled_usec, 0u);
}

}  // namespace
}  // namespace tarnwick::worker
