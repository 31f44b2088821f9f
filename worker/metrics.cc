/*
 * Counts how handlers and transmits end and sorts their durations into histograms with fixed
 * bounds. Writers add to separate atomics, and a reader loads them one by one, so a snapshot may
 * straddle an observation.
 */
#include "worker/metrics.h"

#include <algorithm>

#include "worker/bus/timers.h"

namespace tarnwick::worker {

namespace {

// The bounds of ipc::kDurationBuckets in nanoseconds, so that an observation
// is placed without floating point.
constexpr std::array<uint64_t, Metrics::kBuckets - 1> BoundsNs() {
  std::array<uint64_t, Metrics::kBuckets - 1> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    // Adding a half rounds to the nearest whole: 4999999.9999 becomes 5000000, where the cast
    // alone would give 4999999.
    out[i] = static_cast<uint64_t>(ipc::kDurationBuckets[i] * 1e9 + 0.5);
  }
  return out;
}
constexpr auto kBoundsNs = BoundsNs();

}  // namespace

uint64_t Metrics::Now() { return MonotonicNs(); }

void Metrics::Observe(Buckets& histogram, uint64_t ns) {
  // The first bucket whose bound the value does not pass; +Inf after them.
  const size_t i = static_cast<size_t>(std::lower_bound(kBoundsNs.begin(), kBoundsNs.end(), ns) -
                                       kBoundsNs.begin());
  // Only one bucket grows, so the counts are not cumulative.
  Add(histogram.counts[i], 1);
  Add(histogram.sum_ns, ns);
}

void Metrics::HandlerEnded(uint64_t began_ns, bool failed) {
  if (failed) Count(ipc::Metric::kHandlersFailed);
  // A zero start means no time was taken: a failure still counts, but no duration is recorded.
  if (began_ns != 0) Observe(job_duration_, Now() - began_ns);
}

void Metrics::TransmitEnded(uint64_t started_ns, bool failed) {
  Count(ipc::Metric::kTransmitCalls);
  if (failed) Count(ipc::Metric::kTransmitFailures);
  Observe(transmit_duration_, Now() - started_ns);
}

Metrics::HistogramValue Metrics::Histogram(ipc::Metric histogram) const {
  const Buckets& from = histogram == ipc::Metric::kJobDuration ? job_duration_ : transmit_duration_;
  HistogramValue out;
  for (size_t i = 0; i < kBuckets; ++i) {
    out.buckets[i] = from.counts[i].load(std::memory_order_relaxed);
    // Summed from the loaded buckets, so the total always matches them.
    out.count += out.buckets[i];
  }
  out.sum_ns = from.sum_ns.load(std::memory_order_relaxed);
  return out;
}

}  // namespace tarnwick::worker
