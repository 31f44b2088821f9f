/*
 * Tests both ends of a metric's path: the counters and histograms a worker keeps while it runs,
 * and the OpenMetrics text printed from values that were served. The printing tests build
 * metrics::Values by hand, keyed by property name, so no bus is needed. RenderOpenMetrics turns
 * such values into text, and CheckValues is the gate that values pass before they are printed. The
 * table ipc::kMetrics links a property to its printed name, type, unit and help, and one test
 * holds the table itself to the naming rules. Each WorkerMetrics test makes its own
 * worker::Metrics, so no count carries over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ipc/metrics.h"
#include "tools/openmetrics.h"
#include "worker/metrics.h"

namespace tarnwick {
namespace {

using ipc::Metric;

// The whole text is compared, so the order of metrics and of their TYPE, UNIT and HELP lines
// counts, as does every space. A counter's samples end in "_total" while its TYPE and HELP lines
// go without it.
TEST(OpenMetrics, ExactText) {
  metrics::Values values;
  values["DispatchesAccepted"].number = 3;
  values["JobsRunning"].number = 1;
  metrics::Value& h = values["TransmitDuration"];
  // Bucket counts are cumulative: one observation up to 0.001, two up to 1. The count of 3 leaves
  // one beyond the last bound, and the +Inf line takes its 3 from there, not from a bucket.
  h.buckets = {{0.001, 1}, {1, 2}};
  h.sum = 0.5;
  h.count = 3;
  values["SomethingNewer"].number = 7;  // unknown to the table: left out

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

TEST(OpenMetrics, NothingServedIsOnlyEof) {
  // The EOF line is due even with no metrics, since it is what tells a reader that the text is
  // complete.
  EXPECT_EQ(metrics::RenderOpenMetrics({}, "echo"), "# EOF\n");
}

TEST(OpenMetrics, LabelValueEscaped) {
  metrics::Values values;
  values["JobsMax"].number = 2;
  // A quote, a backslash and a newline must each leave as two characters. Unescaped, the quote
  // would end the label early and the newline would split the sample in two.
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
  // Whole values keep a ".0" so that they read as floats, unless they are large or small enough
  // for an exponent: 60 gives "60.0" but 1e21 gives "1e+21".
  for (const Case& c :
       {Case{0, "0.0"}, Case{1, "1.0"}, Case{60, "60.0"}, Case{0.001, "0.001"},
        Case{0.00025, "0.00025"}, Case{2.5, "2.5"}, Case{1e-7, "1e-07"}, Case{1e21, "1e+21"},
        Case{INFINITY, "+Inf"}, Case{-INFINITY, "-Inf"}, Case{NAN, "NaN"}}) {
    EXPECT_EQ(metrics::FormatNumber(c.v), c.text) << c.v;
  }
}

// A histogram as the reader makes it from the bus.
metrics::Value Histogram(std::vector<std::pair<double, uint64_t>> buckets, double sum,
                         uint64_t count) {
  metrics::Value v;
  v.buckets = std::move(buckets);
  v.sum = sum;
  v.count = count;
  return v;
}

// `n` rising bounds with rising counts, ending at n.
metrics::Value Wide(size_t n) {
  metrics::Value v;
  // Wide(3) gives the bounds 0.001, 0.002 and 0.003 with the counts 1, 2 and 3. Bounds, counts and
  // sum are all valid, so a refusal can only come from the number of buckets.
  for (size_t i = 0; i < n; ++i) v.buckets.emplace_back(0.001 * static_cast<double>(i + 1), i + 1);
  v.count = n;
  v.sum = 1;
  return v;
}

// What a peer serves is checked before anything is printed: each fault is
// refused with one line naming the property and what is wrong, and what
// passes prints the +Inf bucket once, after the finite ones.
TEST(OpenMetrics, CheckValues) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  metrics::Values real;
  {
    metrics::Value& h = real["JobDuration"];
    uint64_t below = 0;
    // The addition happens inside the call, so each bucket gets the running total: 2, 4, 6 and so
    // on, as cumulative counts require.
    for (double bound : ipc::kDurationBuckets) h.buckets.emplace_back(bound, below += 2);
    h.count = below + 1;  // one past the last bound
    h.sum = 100.5;
    real["TransmitDuration"] = Histogram({}, 0, 0);  // nothing observed yet
    // A plain number has no upper limit to break, so the largest 64-bit value must pass the check.
    real["DispatchesAccepted"].number = std::numeric_limits<uint64_t>::max();
    real["JobsMax"].number = 0;
  }
  struct Case {
    const char* what;
    metrics::Values values;
    std::string error;  // empty: accepted
  };
  // Messages number buckets from 1, and the first fault met is the one reported: with +Inf sent
  // first, bucket 1 is named although bucket 2 also falls below it. Faults in an unknown property
  // pass, because it is never printed. In the last case the finite buckets come to 2 * 1024 =
  // 2048, which is not yet over the limit, so the histograms' other lines must count as samples
  // too.
  const Case cases[] = {
      {"as a worker serves them", real, ""},
      {"nothing", {}, ""},
      {"the most buckets", {{"JobDuration", Wide(metrics::kMaxBuckets)}}, ""},
      {"a bound of 0 and a zero sum", {{"JobDuration", Histogram({{0, 0}, {1, 0}}, 0, 0)}}, ""},
      {"a property the table does not know",
       {{"Newer", Histogram({{kNaN, 9}, {-1, 1}}, -kInf, 0)}},
       ""},
      {"a NaN bound",
       {{"JobDuration", Histogram({{0.1, 1}, {kNaN, 2}}, 1, 2)}},
       "JobDuration: bucket 2 has the bound NaN"},
      {"+Inf sent as a bucket",
       {{"TransmitDuration", Histogram({{0.1, 1}, {kInf, 2}}, 1, 2)}},
       "TransmitDuration: bucket 2 has the bound +Inf, which only the count gives"},
      {"+Inf sent first",
       {{"JobDuration", Histogram({{kInf, 2}, {0.1, 2}}, 1, 2)}},
       "JobDuration: bucket 1 has the bound +Inf, which only the count gives"},
      {"a -Inf bound",
       {{"JobDuration", Histogram({{-kInf, 0}, {0.1, 2}}, 1, 2)}},
       "JobDuration: bucket 1 has the bound -Inf"},
      {"a negative bound",
       {{"JobDuration", Histogram({{-0.5, 0}, {0.1, 2}}, 1, 2)}},
       "JobDuration: bucket 1 has the bound -0.5, below 0"},
      {"a bound twice",
       {{"JobDuration", Histogram({{0.1, 1}, {0.5, 1}, {0.5, 2}}, 1, 2)}},
       "JobDuration: bucket 3's bound 0.5 is not above bucket 2's (0.5)"},
      {"bounds falling",
       {{"JobDuration", Histogram({{1, 1}, {0.5, 1}}, 1, 2)}},
       "JobDuration: bucket 2's bound 0.5 is not above bucket 1's (1.0)"},
      {"a cumulative count falling",
       {{"JobDuration", Histogram({{0.1, 3}, {0.5, 2}, {1, 4}}, 1, 4)}},
       "JobDuration: bucket 2 counts 2, fewer than bucket 1 (3)"},
      {"the last bucket above the count",
       {{"JobDuration", Histogram({{0.1, 3}, {0.5, 5}}, 1, 4)}},
       "JobDuration: the last bucket counts 5, more than the count (4)"},
      {"a NaN sum",
       {{"JobDuration", Histogram({{0.1, 1}}, kNaN, 1)}},
       "JobDuration: the sum is NaN"},
      {"an infinite sum",
       {{"JobDuration", Histogram({{0.1, 1}}, kInf, 1)}},
       "JobDuration: the sum is +Inf"},
      {"a negative sum",
       {{"TransmitDuration", Histogram({{0.1, 1}}, -2, 1)}},
       "TransmitDuration: the sum is -2.0, below 0"},
      {"one bucket too many",
       {{"JobDuration", Wide(metrics::kMaxBuckets + 1)}},
       "JobDuration: 1025 buckets, more than 1024"},
      {"too many samples in all",
       {{"JobDuration", Wide(metrics::kMaxBuckets)},
        {"TransmitDuration", Wide(metrics::kMaxBuckets)}},
       "TransmitDuration: more than 2048 samples up to this metric"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Error e = metrics::CheckValues(c.values);
    // An accepted set gives an empty text, so this one comparison covers both outcomes.
    EXPECT_EQ(e.Text(), c.error);
    if (e) continue;
    // Accepted: each histogram's bucket lines end with the one +Inf.
    const std::string text = metrics::RenderOpenMetrics(c.values, "echo");
    // Walking the table instead of the values skips properties it does not know, which have no
    // lines to look for.
    for (const ipc::MetricInfo& info : ipc::kMetrics) {
      const auto it = c.values.find(info.property);
      if (info.type != ipc::MetricType::kHistogram || it == c.values.end()) continue;
      // The "_bucket{" ending keeps out the metric's _sum and _count samples and its TYPE, UNIT
      // and HELP lines.
      const std::string prefix = std::string(info.name) + "_bucket{";
      std::istringstream lines(text);
      std::string line, last;
      size_t buckets = 0, infs = 0;
      while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        ++buckets;
        // The comparison adds 1 or 0, so a second +Inf line would show up as 2.
        infs += line.find("le=\"+Inf\"") != std::string::npos;
        last = line;
      }
      // The extra line is +Inf: 1024 finite buckets must print 1025 lines, and a histogram with no
      // buckets still prints one.
      EXPECT_EQ(buckets, it->second.buckets.size() + 1) << info.name;
      EXPECT_EQ(infs, 1u) << info.name;
      EXPECT_NE(last.find("le=\"+Inf\"} " + std::to_string(it->second.count)), std::string::npos)
          << last;
    }
  }
}

// The table is what both sides agree on: names must be unique and fit the
// OpenMetrics rules the printer relies on.
TEST(MetricsTable, NamesAreUniqueAndWellFormed) {
  std::set<std::string_view> properties, names;
  for (const ipc::MetricInfo& info : ipc::kMetrics) {
    // insert reports false in second when the entry is already there, which is how a duplicate
    // shows.
    EXPECT_TRUE(properties.insert(info.property).second) << info.property;
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
    EXPECT_EQ(info.name.rfind("tarnwick_worker_", 0), 0u) << info.name;
    EXPECT_EQ(info.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos)
        << info.name;
    // A counter's samples get "_total"; its family name must not have it.
    EXPECT_FALSE(info.name.ends_with("_total")) << info.name;
    // A unit must also be the name's last part: "seconds" needs a name ending in "_seconds".
    if (!info.unit.empty()) {
      EXPECT_TRUE(info.name.ends_with("_" + std::string(info.unit))) << info.name;
    }
    EXPECT_FALSE(info.help.empty()) << info.name;
  }
  // Equal neighbours would still count as sorted; CheckValues refuses those when CheckValues'
  // first case passes it these same bounds.
  EXPECT_TRUE(std::is_sorted(std::begin(ipc::kDurationBuckets), std::end(ipc::kDurationBuckets)));
}

TEST(WorkerMetrics, CountersStartAtZeroAndAdd) {
  worker::Metrics m;
  // kCount is the end of the enum's range, so the loop reads every value below it, whatever the
  // metric's type.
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
  // The first argument is a start time in nanoseconds. Moving it back makes the call look 7
  // seconds long without any sleeping.
  m.TransmitEnded(now - 7 * kSecond, false);    // le=10
  m.TransmitEnded(now - 7 * kSecond, true);     // le=10, failed
  m.TransmitEnded(now - 100 * kSecond, false);  // past 60: +Inf only
  m.TransmitAbandoned();                        // counted, not timed
  // Three ended calls and one abandoned make 4. The abandoned one does not add to the failures.
  EXPECT_EQ(m.Counter(Metric::kTransmitCalls), 4u);
  EXPECT_EQ(m.Counter(Metric::kTransmitFailures), 1u);

  const auto h = m.Histogram(Metric::kTransmitDuration);
  EXPECT_EQ(h.count, 3u);
  const size_t le10 = static_cast<size_t>(
      std::find(std::begin(ipc::kDurationBuckets), std::end(ipc::kDurationBuckets), 10.0) -
      std::begin(ipc::kDurationBuckets));
  // These buckets are not cumulative, unlike the served ones: the last holds just the 100-second
  // call, 1 and not 3.
  for (size_t i = 0; i < worker::Metrics::kBuckets; ++i) {
    const uint64_t want = i == le10 ? 2 : i + 1 == worker::Metrics::kBuckets ? 1 : 0;
    EXPECT_EQ(h.buckets[i], want) << "bucket " << i;
  }
  // 7 + 7 + 100 = 114 seconds is the least the sum can be, since time passing during the test only
  // adds to it. The upper limit leaves 6 seconds for all three calls together.
  EXPECT_GE(h.sum_ns, 114 * kSecond);
  EXPECT_LT(h.sum_ns, 120 * kSecond);
  EXPECT_EQ(m.Histogram(Metric::kJobDuration).count, 0u);
}

TEST(WorkerMetrics, HandlerEnded) {
  worker::Metrics m;
  // A start of 0 means that there is no time to record. Taken as a real start it would add a
  // second observation, and the count below would be 2.
  m.HandlerEnded(0, true);  // a Cancel: a failure, no time
  m.HandlerEnded(worker::Metrics::Now() - 3'000'000'000u, false);
  EXPECT_EQ(m.Counter(Metric::kHandlersFailed), 1u);
  const auto h = m.Histogram(Metric::kJobDuration);
  EXPECT_EQ(h.count, 1u);
  EXPECT_GE(h.sum_ns, 3'000'000'000u);
}

}  // namespace
}  // namespace tarnwick
