/*
 * Renders metric values into OpenMetrics text by walking the table ipc::kMetrics and looking each
 * property up in the given map. The table supplies the order, names, types, units and help texts,
 * and the map supplies only numbers. Label values and help texts are escaped on the way, and
 * floating-point numbers go through FormatNumber. No state is kept between calls.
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

}  // namespace

// NaN and the infinities are handled first because to_chars would spell them differently.
std::string FormatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, ec == std::errc() ? end : buf);
  // A whole number such as 5 comes out of to_chars as "5" and becomes "5.0", while "0.005" and
  // "1e+20" already show that they are floating-point and stay as they are.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string RenderOpenMetrics(const Values& values, std::string_view directive) {
  const std::string label = "directive=\"" + LabelValue(directive) + "\"";
  std::string out;
  for (const ipc::MetricInfo& info : ipc::kMetrics) {
    const auto it = values.find(info.property);
    // Leaves before the TYPE line, so an absent metric gets no header either.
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
        out += name + "_total{" + label + "} " + std::to_string(v.number) + "\n";
        break;
      case ipc::MetricType::kGauge:
        out += name + "{" + label + "} " + std::to_string(v.number) + "\n";
        break;
      case ipc::MetricType::kHistogram:
        // The counts arrive cumulative and are printed unchanged. Buckets (0.01, 3) and (0.1, 5)
        // with a count of 6 give le="0.01" 3, le="0.1" 5 and, from the count, le="+Inf" 6.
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
  out += "# EOF\n";
  return out;
}

}  // namespace tarnwick::metrics
