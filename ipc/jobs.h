// The running jobs as they travel on the bus: an interface of its own at the
// worker's object path, beside the metrics and the operators' control, for
// both sides (the worker serves it, worker/jobs_listing.cc; tarnwickctl
// calls it). Root and the dispatch group may call it.
//
//   List(t cursor, u limit) -> (a(sssstttttu) jobs, t next, t total)
//
// One page of the jobs running now, oldest first. `cursor` is 0 for the
// first page and the `next` of the page before for the ones after it;
// `next` is 0 once the listing is complete. A job that began after the
// listing started is listed at its end; one that ended is not listed.
// `limit` is how many jobs a page holds at most (0: kDefaultPageJobs; more
// than kMaxPageJobs: kMaxPageJobs); a page also ends once the ids it holds
// pass kMaxPageBytes, after at least one job. `total` is how many jobs run
// now. Each job:
//
//   s kind         "dispatch" or "cancel" (a Cancel request's own job)
//   s id           its message id (a Cancel's own id)
//   s response_to  the id the message answers (empty for a Cancel)
//   s state        one of the kState* texts below
//   t started      when it began (BEGIN), microseconds since the epoch
//   t age          how long it has run, microseconds
//   t since        when its state began, microseconds since the epoch (0 when
//                  not known: "running" and "waiting")
//   t until        "asleep": when the pause ends, microseconds since the
//                  epoch; 0 otherwise
//   t bytes        the memory it holds, as the worker's bound counts it
//   u transmits    Transmit calls it has made so far
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick::ipc {

inline constexpr std::string_view kJobsInterface = "com.orvane.Tarnwick1.Worker1.Jobs1";
inline constexpr std::string_view kListJobsMember = "List";
inline constexpr std::string_view kListJobsInSignature = "tu";
inline constexpr std::string_view kJobEntrySignature = "(sssstttttu)";
inline constexpr std::string_view kListJobsOutSignature = "a(sssstttttu)tt";

// A page is built on the worker's I/O thread, between the echoes: a page of
// 100 jobs holds the loop for about 25 us (more for long ids), well below a
// concurrent load's reply latency (bench/listing).
inline constexpr uint32_t kDefaultPageJobs = 100;
inline constexpr uint32_t kMaxPageJobs = 100;
inline constexpr uint64_t kMaxPageBytes = uint64_t{256} << 10;

inline constexpr std::string_view kJobKindDispatch = "dispatch";
inline constexpr std::string_view kJobKindCancel = "cancel";

// A blocking handler running on a thread of its own.
inline constexpr std::string_view kStateRunning = "running";
// In a pause (Sleep) until `until`.
inline constexpr std::string_view kStateAsleep = "asleep";
// Waiting for the dispatcher's answer to a Transmit sent at `since`.
inline constexpr std::string_view kStateTransmitting = "transmitting";
// A Transmit waiting since `since` for a place under the bus's limit of
// calls in progress.
inline constexpr std::string_view kStateQueued = "queued";
// A cancel reached it; it has not ended yet.
inline constexpr std::string_view kStateCancelling = "cancelling";
// An asynchronous job suspended on something else than a pause or a
// Transmit.
inline constexpr std::string_view kStateWaiting = "waiting";

}  // namespace tarnwick::ipc
