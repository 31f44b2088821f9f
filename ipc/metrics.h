// The worker's metrics as they travel on the bus: the interface that carries
// them, and one table naming each metric for both sides, the worker that
// serves them as properties and tarnwick-metrics that prints them as
// OpenMetrics text. A metric added here is served and printed without more.
//
// On the bus a counter or a gauge is a property of type "t"; a histogram is
// a "(a(dt)dt)": its buckets (upper bound in seconds, count of observations
// up to that bound, cumulative; the last, +Inf, is left out as it equals the
// count), the sum of the observations in seconds, and their count.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace tarnwick::ipc {

// Served at the worker's object path beside the worker interface, through
// org.freedesktop.DBus.Properties (Get, GetAll; every property is read-only).
inline constexpr std::string_view kMetricsInterface = "com.orvane.Tarnwick1.Worker1.Metrics1";

inline constexpr std::string_view kCounterSignature = "t";
inline constexpr std::string_view kGaugeSignature = "t";
inline constexpr std::string_view kHistogramSignature = "(a(dt)dt)";

enum class MetricType { kCounter, kGauge, kHistogram };

struct MetricInfo {
  std::string_view property;  // its property name on the bus
  // The OpenMetrics family name, without the "_total" of a counter's sample.
  std::string_view name;
  MetricType type;
  std::string_view unit;  // OpenMetrics unit, the suffix of `name`; empty for none
  std::string_view help;
};

// The index of each metric in kMetrics.
enum class Metric : size_t {
  kDispatchesAccepted,
  kDispatchesRefusedAtBound,
  kCallsRefusedStopping,
  kDispatchesRefusedQuiet,
  kCancelsAccepted,
  kHandlersFailed,
  kJobsCutAtStop,
  kTransmitCalls,
  kTransmitFailures,
  kCallsRequeuedAtBusLimit,
  kStrangerEventsDropped,
  kJobsRunning,
  kJobsMax,
  kJobMemoryBytes,
  kJobMemoryMaxBytes,
  kCallsInFlight,
  kCallsQueued,
  kCallsOnFormerDispatcher,
  kQuiet,
  kJobDuration,
  kTransmitDuration,
  kCount,  // not a metric: how many there are
};

inline constexpr MetricInfo kMetrics[] = {
    {"DispatchesAccepted", "tarnwick_worker_dispatches_accepted", MetricType::kCounter, "",
     "Dispatch calls accepted: BEGIN was sent and the handler started."},
    {"DispatchesRefusedAtBound", "tarnwick_worker_dispatches_refused_at_bound",
     MetricType::kCounter, "",
     "Dispatch calls refused with LimitsExceeded, before BEGIN, because the bound on running "
     "jobs or on the memory they hold was reached."},
    {"CallsRefusedStopping", "tarnwick_worker_calls_refused_stopping", MetricType::kCounter, "",
     "Dispatch and Cancel calls refused because the worker was stopping."},
    {"DispatchesRefusedQuiet", "tarnwick_worker_dispatches_refused_quiet", MetricType::kCounter, "",
     "Dispatch calls refused, before BEGIN, because an operator made the worker quiet."},
    {"CancelsAccepted", "tarnwick_worker_cancels_accepted", MetricType::kCounter, "",
     "Cancel calls accepted: BEGIN was sent and the cancel handler started."},
    {"HandlersFailed", "tarnwick_worker_handlers_failed", MetricType::kCounter, "",
     "Dispatch and Cancel handlers that ended with an error."},
    {"JobsCutAtStop", "tarnwick_worker_jobs_cut_at_stop", MetricType::kCounter, "",
     "Jobs still running when a stop sent STOPPED: they ended without END."},
    {"TransmitCalls", "tarnwick_worker_transmit_calls", MetricType::kCounter, "",
     "Transmit calls made to the dispatcher."},
    {"TransmitFailures", "tarnwick_worker_transmit_failures", MetricType::kCounter, "",
     "Transmit calls that ended with an error: an error reply, no reply, a reply that did not "
     "fit, or a call that could not be sent."},
    {"CallsRequeuedAtBusLimit", "tarnwick_worker_calls_requeued_at_bus_limit", MetricType::kCounter,
     "",
     "Calls (Transmit nearly always) that the bus refused for its limits on calls in progress, "
     "queued to be sent again when a place is free."},
    {"StrangerEventsDropped", "tarnwick_worker_stranger_events_dropped", MetricType::kCounter, "",
     "Dispatcher Event signals dropped because their sender does not own the dispatcher's "
     "name."},
    {"JobsRunning", "tarnwick_worker_jobs_running", MetricType::kGauge, "",
     "Dispatch and Cancel handlers running now."},
    {"JobsMax", "tarnwick_worker_jobs_max", MetricType::kGauge, "",
     "The most handlers that may run at once; a Dispatch beyond it is refused."},
    {"JobMemoryBytes", "tarnwick_worker_job_memory_bytes", MetricType::kGauge, "bytes",
     "Memory that running jobs hold: their data, metadata and unsent output."},
    {"JobMemoryMaxBytes", "tarnwick_worker_job_memory_max_bytes", MetricType::kGauge, "bytes",
     "The most memory running jobs may hold; a Dispatch beyond it is refused."},
    {"CallsInFlight", "tarnwick_worker_calls_in_flight", MetricType::kGauge, "",
     "Calls on the bus (Transmit nearly always) sent and waiting for their answer."},
    {"CallsQueued", "tarnwick_worker_calls_queued", MetricType::kGauge, "",
     "Calls waiting for a place on the bus before they are sent."},
    {"CallsOnFormerDispatcher", "tarnwick_worker_calls_on_former_dispatcher", MetricType::kGauge,
     "", "Calls waiting for an answer from a dispatcher that has since left the bus."},
    {"Quiet", "tarnwick_worker_quiet", MetricType::kGauge, "",
     "1 while an operator keeps the worker quiet (new Dispatch calls refused), else 0."},
    {"JobDuration", "tarnwick_worker_job_duration_seconds", MetricType::kHistogram, "seconds",
     "Time from a Dispatch's BEGIN to its END."},
    {"TransmitDuration", "tarnwick_worker_transmit_duration_seconds", MetricType::kHistogram,
     "seconds",
     "Time from a Transmit call to its answer (or its failure), queueing at the bus's limit "
     "included."},
};
static_assert(std::size(kMetrics) == static_cast<size_t>(Metric::kCount));

// The upper bounds of every histogram's buckets, in seconds; +Inf follows.
inline constexpr double kDurationBuckets[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                              0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                              1,      2.5,     5,      10,    30,     60};

}  // namespace tarnwick::ipc
