// The worker's metrics on the bus: org.freedesktop.DBus.Properties of
// ipc::kMetricsInterface at the worker's object path. Served by the
// object's filter on the I/O thread with the bus lock held, so every value
// of one reply is taken at one moment; nothing here blocks.
#include <string>

#include "tarnwick/ipc/errors.h"
#include "tarnwick/log/log.h"
#include "worker/bus/bus_connection.h"
#include "worker/metrics.h"
#include "worker/worker_impl.h"

namespace tarnwick::worker {

namespace {

constexpr const char* kPropertyNotFound = ipc::kPropertyNotFoundErrorName.data();
constexpr const char* kReadOnly = ipc::kReadOnlyErrorName.data();

// Appends a histogram as a "(a(dt)dt)" (see ipc/metrics.h).
Error AppendHistogram(Message& out, const Metrics::HistogramValue& h) {
  // Each step runs only while e holds no error, so the first failure skips the rest and is
  // returned. Containers may then still be open, and ServeMetrics does not send such a message.
  Error e = out.OpenContainer('r', "a(dt)dt");
  if (!e) e = out.OpenContainer('a', "(dt)");
  uint64_t below = 0;
  // Turns per-bucket counts into running totals: 3, 0 and 2 go out as 3, 3 and 5. The +Inf bucket
  // has no bound to send and is left out, which also keeps i within kDurationBuckets.
  for (size_t i = 0; !e && i + 1 < Metrics::kBuckets; ++i) {
    below += h.buckets[i];
    e = out.OpenContainer('r', "dt");
    if (!e) e = out.AppendDouble(ipc::kDurationBuckets[i]);
    if (!e) e = out.AppendU64(below);
    if (!e) e = out.CloseContainer();
  }
  if (!e) e = out.CloseContainer();
  // Kept in nanoseconds, sent in seconds: 1,500,000,000 becomes 1.5.
  if (!e) e = out.AppendDouble(static_cast<double>(h.sum_ns) / 1e9);
  if (!e) e = out.AppendU64(h.count);
  if (!e) e = out.CloseContainer();
  return e;
}

}  // namespace

// Gauges are read from live state; a metric without a case falls through to its stored counter, so
// a new gauge needs a case here. Histograms do not come this way: append_value handles them first.
uint64_t Worker::Impl::MetricValue(ipc::Metric gauge) {
  switch (gauge) {
    case ipc::Metric::kJobsRunning:
      return running.load(std::memory_order_relaxed);
    case ipc::Metric::kJobsMax:
      return max_jobs;
    case ipc::Metric::kJobMemoryBytes:
      return JobMemory();
    case ipc::Metric::kJobMemoryMaxBytes:
      return max_job_memory;
    case ipc::Metric::kCallsInFlight:
      return conn->CallsInFlight();
    case ipc::Metric::kCallsQueued:
      return conn->CallsQueued();
    case ipc::Metric::kCallsOnFormerDispatcher:
      return conn->CallsOnFormerOwners();
    case ipc::Metric::kQuiet:
      return quiet.load(std::memory_order_relaxed) ? 1 : 0;
    case ipc::Metric::kCallsRequeuedAtBusLimit:
      // Counted where calls are queued, inside the connection.
      return conn->CallsRequeued();
    default:
      return metrics.Counter(gauge);
  }
}

void Worker::Impl::ServeMetrics(Message& m, const std::string& member,
                                const std::string& property) {
  auto fail = [&](const char* name) {
    AssertBusLocked();  // called below, within this function
    auto [r, e] = conn->NewMethodError(m, name, nullptr);
    if (!e) e = conn->Send(r);
    if (e) log::Debug("cannot send error reply: " + e.Text());
  };
  const ipc::MetricInfo* asked = nullptr;
  for (const ipc::MetricInfo& info : ipc::kMetrics) {
    if (info.property == property) asked = &info;
  }
  // An unknown name is refused before the member is looked at, so a Set of one is "not found"
  // rather than "read only". Past this line asked is null only for GetAll, and the Get branch
  // below relies on that.
  if (member != "GetAll" && asked == nullptr) return fail(kPropertyNotFound);
  if (member == "Set") return fail(kReadOnly);

  auto append_value = [&](Message& out, const ipc::MetricInfo& info) {
    AssertBusLocked();  // called below, within this function
    // The position in kMetrics is the metric's number, so the table must keep the order of
    // ipc::Metric. `info` must refer to the table's own element: with a copy the subtraction would
    // mean nothing.
    const auto metric = static_cast<ipc::Metric>(&info - ipc::kMetrics);
    if (info.type == ipc::MetricType::kHistogram) {
      Error e = out.OpenContainer('v', ipc::kHistogramSignature.data());
      if (!e) e = AppendHistogram(out, metrics.Histogram(metric));
      if (!e) e = out.CloseContainer();
      return e;
    }
    Error e = out.OpenContainer('v', "t");
    if (!e) e = out.AppendU64(MetricValue(metric));
    if (!e) e = out.CloseContainer();
    return e;
  };
  auto [r, e] = conn->NewMethodReturn(m);
  if (!e && member == "Get") {
    e = append_value(r, *asked);
  } else if (!e) {
    e = r.OpenContainer('a', "{sv}");
    for (const ipc::MetricInfo& info : ipc::kMetrics) {
      if (!e) e = r.OpenContainer('e', "sv");
      if (!e) e = r.AppendString(info.property);
      if (!e) e = append_value(r, info);
      if (!e) e = r.CloseContainer();
    }
    if (!e) e = r.CloseContainer();
  }
  // Only a complete reply is sent; after a failed append the caller gets no answer from here, just
  // a debug line.
  if (!e) e = conn->Send(r);
  if (e) log::Debug("cannot send reply: " + e.Text());
}

}  // namespace tarnwick::worker
