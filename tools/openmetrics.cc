/*
 * Checks metric values and renders them as text, with the table ipc::kMetrics in charge: the
 * functions walk the table and not the map, so output follows its order and unknown properties are
 * passed over. SignatureOf serves the reading of the reply. CheckValues must then accept the
 * values before RenderOpenMetrics gets them, because rendering tests nothing again. FormatNumber
 * writes bounds and sums alike in the text and in the error messages.
 */
#include "tools/openmetrics.h"

#include <charconv>
#include <cmath>

#include "ipc/metrics.h"

namespace tarnwick::metrics {

namespace {

// Escapes for a label value: backslash, double quote and newline.
std::string LabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    // Escaping in a single pass keeps an added backslash from being escaped again: a"b becomes
    // a\"b.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Escapes for a HELP text: backslash and newline.
std::string HelpText(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// What is wrong with histogram `h`, or empty.
std::string HistogramFault(const Value& h) {
  if (h.buckets.size() > kMaxBuckets) {
    return std::to_string(h.buckets.size()) + " buckets, more than " + std::to_string(kMaxBuckets);
  }
  for (size_t i = 0; i < h.buckets.size(); ++i) {
    const auto [bound, below] = h.buckets[i];
    const std::string bucket = "bucket " + std::to_string(i + 1);
    if (std::isinf(bound) && bound > 0) {
      // The +Inf bucket is printed from the count, once and last; one on
      // the bus too would print it twice, or before finite bounds.
      return bucket + " has the bound +Inf, which only the count gives";
    }
    // This has to precede the comparison with 0: a NaN compares false with everything and would
    // pass it. With +Inf handled above, it catches NaN and -Inf.
    if (!std::isfinite(bound)) return bucket + " has the bound " + FormatNumber(bound);
    if (bound < 0) return bucket + " has the bound " + FormatNumber(bound) + ", below 0";
    if (i == 0) continue;
    const auto [before, below_before] = h.buckets[i - 1];
    // Equal bounds are refused too, as they would print two lines with the same `le`. `i` counts
    // from 0 and the messages from 1, so `i` itself is the number of the bucket before.
    if (!(bound > before)) {
      return bucket + "'s bound " + FormatNumber(bound) + " is not above bucket " +
             std::to_string(i) + "'s (" + FormatNumber(before) + ")";
    }
    // Equal counts are fine and mean that nothing fell between the two bounds: 3, 3, 7 passes,
    // while 3, 2 fails at bucket 2.
    if (below < below_before) {
      return bucket + " counts " + std::to_string(below) + ", fewer than bucket " +
             std::to_string(i) + " (" + std::to_string(below_before) + ")";
    }
  }
  // The counts never fall, as the loop has shown, so the last is the largest and the only one to
  // compare with the count, which is printed as the +Inf bucket. A histogram without finite
  // buckets is valid.
  if (!h.buckets.empty() && h.buckets.back().second > h.count) {
    return "the last bucket counts " + std::to_string(h.buckets.back().second) +
           ", more than the count (" + std::to_string(h.count) + ")";
  }
  if (!std::isfinite(h.sum)) return "the sum is " + FormatNumber(h.sum);
  if (h.sum < 0) return "the sum is " + FormatNumber(h.sum) + ", below 0";
  return "";
}

}  // namespace

std::string_view SignatureOf(std::string_view property) {
  for (const ipc::MetricInfo& info : ipc::kMetrics) {
    if (info.property != property) continue;
    return info.type == ipc::MetricType::kHistogram ? ipc::kHistogramSignature
           : info.type == ipc::MetricType::kCounter ? ipc::kCounterSignature
                                                    : ipc::kGaugeSignature;
  }
  // ReadValues takes the empty signature as the sign to skip the property.
  return {};
}

Error CheckValues(const Values& values) {
  size_t samples = 0;
  for (const ipc::MetricInfo& info : ipc::kMetrics) {
    const auto it = values.find(info.property);
    if (it == values.end()) continue;
    const std::string property(info.property);
    if (info.type != ipc::MetricType::kHistogram) {
      // A "t": any value is a valid sample.
      ++samples;
    } else {
      const std::string fault = HistogramFault(it->second);
      if (!fault.empty()) return Error::New(property + ": " + fault);
      // A histogram of 18 finite bounds adds 21 samples.
      samples += it->second.buckets.size() + 3;  // and +Inf, _sum, _count
    }
    // The total is tested after each metric, so the error names the one that crossed the limit;
    // exactly 2048 passes. Two histograms of 1024 bounds each pass on their own, but make 2 * 1027
    // = 2054 samples and are refused together.
    if (samples > kMaxSamples) {
      return Error::New(property + ": more than " + std::to_string(kMaxSamples) +
                        " samples up to this metric");
    }
  }
  return Error();
}

std::string FormatNumber(double v) {
  // NaN and the infinities are handled first because std::to_chars would write them as "nan" and
  // "inf", which would then get ".0" appended.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, ec == std::errc() ? end : buf);
  // 5 comes out of std::to_chars as "5" and becomes "5.0"; 0.25 and 1e+20 already contain a point
  // or an exponent and stay as they are.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string RenderOpenMetrics(const Values& values, std::string_view directive) {
  const std::string label = "directive=\"" + LabelValue(directive) + "\"";
  std::string out;
  for (const ipc::MetricInfo& info : ipc::kMetrics) {
    const auto it = values.find(info.property);
    // A metric that is absent gets no TYPE or HELP line either.
    if (it == values.end()) continue;
    const Value& v = it->second;
    const std::string name(info.name);
    out += "# TYPE " + name + " ";
    out += info.type == ipc::MetricType::kCounter ? "counter"
           : info.type == ipc::MetricType::kGauge ? "gauge"
                                                  : "histogram";
    out += "\n";
    if (!info.unit.empty()) out += "# UNIT " + name + " " + std::string(info.unit) + "\n";
    out += "# HELP " + name + " " + HelpText(info.help) + "\n";
    switch (info.type) {
      case ipc::MetricType::kCounter:
        // Only the sample has "_total"; the TYPE, UNIT and HELP lines use the bare name. The
        // number is printed as an integer, since a double would lose digits above 2^53.
        out += name + "_total{" + label + "} " + std::to_string(v.number) + "\n";
        break;
      case ipc::MetricType::kGauge:
        out += name + "{" + label + "} " + std::to_string(v.number) + "\n";
        break;
      case ipc::MetricType::kHistogram:
        // The counts are cumulative already, so they are printed without summing: buckets (0.5, 3)
        // and (1, 5) with a count of 6 give le="0.5" 3, le="1.0" 5 and then le="+Inf" 6.
        for (const auto& [bound, count] : v.buckets) {
          out += name + "_bucket{" + label + ",le=\"" + FormatNumber(bound) + "\"} " +
                 std::to_string(count) + "\n";
        }
        out += name + "_bucket{" + label + ",le=\"+Inf\"} " + std::to_string(v.count) + "\n";
        out += name + "_sum{" + label + "} " + FormatNumber(v.sum) + "\n";
        out += name + "_count{" + label + "} " + std::to_string(v.count) + "\n";
        break;
    }
  }
  // Added even when no metric was found; the text is then this line alone.
  out += "# EOF\n";
  return out;
}

}  // namespace tarnwick::metrics
