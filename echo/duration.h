// Time spans as given on the command line and printed in help and log text.
//
// The text form is an optional sign and one or more groups of a decimal
// number (with an optional fraction) and a unit: "300ms", "1.5s", "1h30m",
// "-2h45m". Units: ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tarnwick/base/error.h"

namespace tarnwick::echo {

// A signed span with nanosecond resolution (64-bit).
using Duration = std::chrono::nanoseconds;

// Parses the text form. "0", "+0" and "-0" need no unit; any other number
// does. Fractions are exact down to the nanosecond (further digits truncate).
// Fails on bad syntax, an unknown or missing unit, and on values outside the
// 64-bit nanosecond range; the error text names the input.
Result<Duration> ParseDuration(std::string_view s);

// The shortest text form: "0s"; below one second in ns, µs or ms with a
// fraction ("1.5µs", "500ms"); otherwise hours, minutes and seconds, leading
// zero units omitted ("72h3m0.5s", "1m30s", "2s"). Fractions carry no trailing
// zeros. ParseDuration reads it back to the same value.
std::string FormatDuration(Duration d);

}  // namespace tarnwick::echo
