// The worker's metrics as OpenMetrics text, for tarnwick-metrics: what a
// timer writes for the node exporter's textfile collector, or what a person
// reads.
//
// Every sample carries the label directive="<directive>", so that the
// workers of one host stay apart in one scrape. Counters are printed with
// the "_total" of their samples, histograms with their cumulative "_bucket"
// lines (the last one le="+Inf"), "_sum" and "_count"; "# EOF" ends the text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::metrics {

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

// The text of the metrics of ipc::kMetrics found in `values`, in the
// table's order; a property the table does not know is left out, and so is
// a metric the worker did not serve.
std::string RenderOpenMetrics(const Values& values, std::string_view directive);

// A number as OpenMetrics writes it: the shortest text that reads back the
// same, with ".0" for a whole number; "+Inf", "-Inf", "NaN".
std::string FormatNumber(double v);

}  // namespace tarnwick::metrics
