// Metrics: what a worker counts for its operators since it started, served
// as the properties of ipc::kMetricsInterface on the worker's object (see
// ipc/metrics.h for the names and worker/metrics_object.cc for the serving).
//
// The counting points sit on the echo path, so a count is one add and a
// latency two clock reads (vDSO) and a few adds. Every writer holds the bus
// lock: the points are on the I/O thread or inside the bus lock already, so
// writers never race each other and a count needs no atomic read-modify-write
// (a plain load and store of a relaxed atomic, which is what a plain integer
// costs). Reading is allowed from any thread; a reader under the bus lock
// sees every value as of one moment.
//
// Ownership: one per Worker, owned by its Impl, for the worker's whole life.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "ipc/metrics.h"

namespace tarnwick::worker {

class Metrics {
 public:
  // Buckets of a histogram: one for each bound of ipc::kDurationBuckets, then
  // +Inf.
  static constexpr size_t kBuckets = std::size(ipc::kDurationBuckets) + 1;

  // A histogram as of one moment; the bucket counts are not cumulative.
  struct HistogramValue {
    std::array<uint64_t, kBuckets> buckets{};
    uint64_t sum_ns = 0;
    uint64_t count = 0;
  };

  // Now on the monotonic clock, in nanoseconds: the start of a latency.
  static uint64_t Now();

  // Adds `n` to a counter of ipc::Metric (a kCounter of ipc::kMetrics).
  // Bus lock held.
  void Count(ipc::Metric counter, uint64_t n = 1) {
    Add(counters_[static_cast<size_t>(counter)], n);
  }

  // A handler ended: counts a failure, and the time since its BEGIN when
  // `began_ns` is not 0 (Dispatch jobs). Bus lock held.
  void HandlerEnded(uint64_t began_ns, bool failed);

  // A Transmit call ended (answered, failed, or not sent): counts it, a
  // failure, and its time since `started_ns`. Bus lock held.
  void TransmitEnded(uint64_t started_ns, bool failed);
  // A Transmit call given up by a cancelled job: counted, no time. Bus lock
  // held.
  void TransmitAbandoned() { Count(ipc::Metric::kTransmitCalls); }

  // A counter's value; any thread.
  uint64_t Counter(ipc::Metric counter) const {
    return counters_[static_cast<size_t>(counter)].load(std::memory_order_relaxed);
  }
  // A histogram's value (kJobDuration or kTransmitDuration); any thread.
  HistogramValue Histogram(ipc::Metric histogram) const;

 private:
  struct Buckets {
    std::array<std::atomic<uint64_t>, kBuckets> counts{};
    std::atomic<uint64_t> sum_ns{0};
  };

  // One writer at a time (the bus lock): a load and a store suffice.
  static void Add(std::atomic<uint64_t>& value, uint64_t n) {
    value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  static void Observe(Buckets& histogram, uint64_t ns);

  // Indexed by ipc::Metric; only the counters' entries are used.
  std::array<std::atomic<uint64_t>, static_cast<size_t>(ipc::Metric::kCount)> counters_{};
  Buckets job_duration_;
  Buckets transmit_duration_;
};

}  // namespace tarnwick::worker
