/*
 * Checks both ends of the metrics path: the counters and histograms a worker keeps in memory, and
 * the OpenMetrics text printed from values keyed by property name. The table ipc::kMetrics joins
 * the two, so its own rules are tested between them. The worker tests feed start times instead of
 * durations, so elapsed time depends on when each call runs and is checked by range, not by exact
 * value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "ipc/metrics.h"
#include "tools/openmetrics.h"
#include "worker/metrics.h"

namespace tarnwick {
namespace {

using ipc::Metric;

TEST(OpenMetrics, ExactText) {
  metrics::Values values;
  values["DispatchesAccepted"].number = 3;
  values["JobsRunning"].number = 1;
  metrics::Value& h = values["TransmitDuration"];
  // These counts are already cumulative and must not be added up again: 1 and 2 print as 1 and 2,
  // and the +Inf line takes h.count, 3.
  h.buckets = {{0.001, 1}, {1, 2}};
  h.sum = 0.5;
  h.count = 3;
  values["SomethingNewer"].number = 7;  // unknown to the table: left out

  // The whole text is compared, so family order, the TYPE, UNIT, HELP sequence and the final EOF
  // line all matter. Only the counter's sample carries "_total"; its metadata lines do not.
  EXPECT_EQ(metrics::RenderOpenMetrics(values, "echo"),
            "# TYPE tarnwick_worker_dispatches_accepted counter\n"
            "# HELP tarnwick_worker_dispatches_accepted Dispatch calls accepted: BEGIN was sent "
            "and the handler started.\n"
            "tarnwick_worker_dispatches_accepted_total{directive=\"echo\"} 3\n"
            "# TYPE tarnwick_worker_jobs_running gauge\n"
            "# HELP tarnwick_worker_jobs_running Dispatch and Cancel handlers running now.\n"
            "tarnwick_worker_jobs_running{directive=\"echo\"} 1\n"
            "# TYPE tarnwick_worker_transmit_duration_seconds histogram\n"
            "# UNIT tarnwick_worker_transmit_duration_seconds seconds\n"
            "# HELP tarnwick_worker_transmit_duration_seconds Time from a Transmit call to its "
            "answer (or its failure), queueing at the bus's limit included.\n"
            "tarnwick_worker_transmit_duration_seconds_bucket{directive=\"echo\",le=\"0.001\"} 1\n"
            "tarnwick_worker_transmit_duration_seconds_bucket{directive=\"echo\",le=\"1.0\"} 2\n"
            "tarnwick_worker_transmit_duration_seconds_bucket{directive=\"echo\",le=\"+Inf\"} 3\n"
            "tarnwick_worker_transmit_duration_seconds_sum{directive=\"echo\"} 0.5\n"
            "tarnwick_worker_transmit_duration_seconds_count{directive=\"echo\"} 3\n"
            "# EOF\n");
}

// An empty map prints no family at all, yet the terminator must remain, since OpenMetrics requires
// it even with nothing to report.
TEST(OpenMetrics, NothingServedIsOnlyEof) {
  EXPECT_EQ(metrics::RenderOpenMetrics({}, "echo"), "# EOF\n");
}

TEST(OpenMetrics, LabelValueEscaped) {
  metrics::Values values;
  values["JobsMax"].number = 2;
  // The raw value holds a quote, a backslash and a newline. Each must come out as a two-character
  // escape, or the sample would end early or break over two lines.
  const std::string text = metrics::RenderOpenMetrics(values, "a\"b\\c\nd");
  EXPECT_NE(text.find("tarnwick_worker_jobs_max{directive=\"a\\\"b\\\\c\\nd\"} 2\n"),
            std::string::npos)
      << text;
}

TEST(OpenMetrics, Numbers) {
  struct Case {
    double v;
    const char* text;
  };
  // Whole numbers gain ".0", as in le="1.0" above, but exponent forms such as 1e+21 do not.
  // Comparing text also lets NaN be checked, which never equals itself as a number.
  for (const Case& c :
       {Case{0, "0.0"}, Case{1, "1.0"}, Case{60, "60.0"}, Case{0.001, "0.001"},
        Case{0.00025, "0.00025"}, Case{2.5, "2.5"}, Case{1e-7, "1e-07"}, Case{1e21, "1e+21"},
        Case{INFINITY, "+Inf"}, Case{-INFINITY, "-Inf"}, Case{NAN, "NaN"}}) {
    EXPECT_EQ(metrics::FormatNumber(c.v), c.text) << c.v;
  }
}

// The table is what both sides agree on: names must be unique and fit the
// OpenMetrics rules the printer relies on.
TEST(MetricsTable, NamesAreUniqueAndWellFormed) {
  std::set<std::string_view> properties, names;
  for (const ipc::MetricInfo& info : ipc::kMetrics) {
    EXPECT_TRUE(properties.insert(info.property).second) << info.property;
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(info.name.rfind("tarnwick_worker_", 0), 0u) << info.name;
    EXPECT_EQ(info.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos)
        << info.name;
    // A counter's samples get "_total"; its family name must not have it.
    EXPECT_FALSE(info.name.ends_with("_total")) << info.name;
    // A metric with unit "seconds" must have a name ending in "_seconds"; one without a unit is
    // exempt.
    if (!info.unit.empty()) {
      EXPECT_TRUE(info.name.ends_with("_" + std::string(info.unit))) << info.name;
    }
    EXPECT_FALSE(info.help.empty()) << info.name;
  }
  EXPECT_TRUE(std::is_sorted(std::begin(ipc::kDurationBuckets), std::end(ipc::kDurationBuckets)));
}

TEST(WorkerMetrics, CountersStartAtZeroAndAdd) {
  worker::Metrics m;
  for (size_t i = 0; i < static_cast<size_t>(Metric::kCount); ++i) {
    EXPECT_EQ(m.Counter(static_cast<Metric>(i)), 0u);
  }
  m.Count(Metric::kDispatchesAccepted);
  m.Count(Metric::kDispatchesAccepted);
  m.Count(Metric::kJobsCutAtStop, 5);
  EXPECT_EQ(m.Counter(Metric::kDispatchesAccepted), 2u);
  EXPECT_EQ(m.Counter(Metric::kJobsCutAtStop), 5u);
  EXPECT_EQ(m.Counter(Metric::kCancelsAccepted), 0u);
}

// Bucket placement, with margins of seconds so that the time the test itself
// takes cannot move an observation across a bound.
TEST(WorkerMetrics, HistogramBucketsAndSum) {
  worker::Metrics m;
  const uint64_t now = worker::Metrics::Now();
  constexpr uint64_t kSecond = 1'000'000'000;
  m.TransmitEnded(now - 7 * kSecond, false);    // le=10
  m.TransmitEnded(now - 7 * kSecond, true);     // le=10, failed
  m.TransmitEnded(now - 100 * kSecond, false);  // past 60: +Inf only
  m.TransmitAbandoned();                        // counted, not timed
  // Three ended calls plus the abandoned one make 4. Only the call flagged true is a failure;
  // abandoning is not.
  EXPECT_EQ(m.Counter(Metric::kTransmitCalls), 4u);
  EXPECT_EQ(m.Counter(Metric::kTransmitFailures), 1u);

  const auto h = m.Histogram(Metric::kTransmitDuration);
  EXPECT_EQ(h.count, 3u);
  const size_t le10 = static_cast<size_t>(
      std::find(std::begin(ipc::kDurationBuckets), std::end(ipc::kDurationBuckets), 10.0) -
      std::begin(ipc::kDurationBuckets));
  for (size_t i = 0; i < worker::Metrics::kBuckets; ++i) {
    // Unlike the printer's input, these buckets are not cumulative: 2 at le=10, 1 in the last
    // slot, which takes what exceeds every bound, and 0 elsewhere.
    const uint64_t want = i == le10 ? 2 : i + 1 == worker::Metrics::kBuckets ? 1 : 0;
    EXPECT_EQ(h.buckets[i], want) << "bucket " << i;
  }
  // 7 + 7 + 100 gives 114 seconds at least. The upper limit leaves 6 seconds for delays, summed
  // over the three observations.
  EXPECT_GE(h.sum_ns, 114 * kSecond);
  EXPECT_LT(h.sum_ns, 120 * kSecond);
  EXPECT_EQ(m.Histogram(Metric::kJobDuration).count, 0u);
}

TEST(WorkerMetrics, HandlerEnded) {
  worker::Metrics m;
  m.HandlerEnded(0, true);  // a Cancel: a failure, no time
  m.HandlerEnded(worker::Metrics::Now() - 3'000'000'000u, false);
  EXPECT_EQ(m.Counter(Metric::kHandlersFailed), 1u);
  const auto h = m.Histogram(Metric::kJobDuration);
  // A start of 0 means no time to record, so only the second call is observed; treating 0 as a
  // real start would give 2.
  EXPECT_EQ(h.count, 1u);
  EXPECT_GE(h.sum_ns, 3'000'000'000u);
}

}  // namespace
}  // namespace tarnwick
