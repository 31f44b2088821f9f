// The worker's metrics as OpenMetrics text, for tarnwick-metrics: what a
// timer writes for the node exporter's textfile collector, or what a person
// reads.
//
// Every sample carries the label directive="<directive>", so that the
// workers of one host stay apart in one scrape. Counters are printed with
// the "_total" of their samples, histograms with their cumulative "_bucket"
// lines (the last one le="+Inf"), "_sum" and "_count"; "# EOF" ends the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/base/error.h"

namespace tarnwick::metrics {

// Bounds on what is printed. A worker on this library sends two histograms
// of 18 finite bounds each and 59 samples in all; the bounds stand far above
// that, so that a worker with finer histograms or more metrics still fits,
// while a broken or hostile peer (millions of buckets) is refused before it
// costs more than a moment and hands the scraper text it would reject.
inline constexpr size_t kMaxBuckets = 1024;  // finite bounds of one histogram
inline constexpr size_t kMaxSamples = 2048;  // sample lines of the whole text

// One metric's value as read from the bus.
struct Value {
  uint64_t number = 0;  // a counter or a gauge
  // A histogram: finite upper bounds in seconds with the cumulative count
  // up to each, the sum in seconds and the count of observations.
  std::vector<std::pair<double, uint64_t>> buckets;
  double sum = 0;
  uint64_t count = 0;
};

// Values by property name, as the metrics interface names them.
using Values = std::map<std::string, Value, std::less<>>;

// The bus type of `property`'s value: "t" for a counter or a gauge, the
// histogram's struct for a histogram; empty for a property ipc::kMetrics
// does not know (a newer worker's), which is left out.
std::string_view SignatureOf(std::string_view property);

// Checks that the metrics of ipc::kMetrics found in `values`, each read as
// the table's type says, make text an OpenMetrics parser takes: a
// histogram's bounds finite, not negative and rising, its cumulative counts
// never falling and at most its count, its sum finite and not negative; at
// most kMaxBuckets bounds in a histogram and kMaxSamples samples in all.
// The error's text names the first property found wrong and what is wrong
// with it, in one line.
Error CheckValues(const Values& values);

// The text of the metrics of ipc::kMetrics found in `values`, in the
// table's order; a property the table does not know is left out, and so is
// a metric the worker did not serve. `values` must have passed CheckValues.
std::string RenderOpenMetrics(const Values& values, std::string_view directive);

// A number as OpenMetrics writes it: the shortest text that reads back the
// same, with ".0" for a whole number; "+Inf", "-Inf", "NaN".
std::string FormatNumber(double v);

}  // namespace tarnwick::metrics
