// ParseDuration and FormatDuration on arbitrary text and arbitrary values:
//  - ParseDuration agrees with a plain reference reading of the duration
//    syntax (same inputs accepted, same value);
//  - refusals name the input, quoted, in one of the three error forms;
//  - a parsed value prints in the short form and parses back to itself;
//  - the first 8 input bytes, read as a nanosecond count, do the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/format.h"
#include "echo/duration.h"

namespace {

using tarnwick::Quote;
using tarnwick::Result;
using tarnwick::echo::Duration;
using tarnwick::echo::FormatDuration;
using tarnwick::echo::ParseDuration;

using Int128 = __int128;
constexpr Int128 kCap = static_cast<Int128>(1) << 80;  // far beyond any int64

Int128 Capped(Int128 v) { return v > kCap ? kCap : v; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

// floor(0.<digits> * unit): the full decimal product of the digits and the
// unit, pencil-and-paper style, with as many low digits dropped as the
// fraction had.
int64_t FractionNanos(std::string_view digits, int64_t unit) {
  const std::string u = std::to_string(unit);
  std::vector<int> product(digits.size() + u.size() + 1, 0);  // least significant first
  for (size_t i = 0; i < digits.size(); ++i) {
    for (size_t j = 0; j < u.size(); ++j) {
      product[i + j] += (digits[digits.size() - 1 - i] - '0') * (u[u.size() - 1 - j] - '0');
    }
  }
  for (size_t k = 0; k + 1 < product.size(); ++k) {
    product[k + 1] += product[k] / 10;
    product[k] %= 10;
  }
  int64_t high = 0;
  for (size_t k = product.size(); k-- > digits.size();) high = high * 10 + product[k];
  return high;
}

struct Expected {
  bool ok = false;
  bool well_formed = false;  // the syntax and every unit are fine
  int64_t value = 0;
};

// Sign, then "0" alone or groups of <digits>[.<digits>]<unit> (at least one
// digit in the number); each group adds number * unit, its fraction
// truncated to whole nanoseconds; the sum must fit in 64 signed bits.
Expected Reference(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {true, true, 0};
  if (s.empty()) return {};
  Int128 total = 0;
  while (!s.empty()) {
    size_t i = 0;
    Int128 whole = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) whole = Capped(whole * 10 + (s[i] - '0'));
    const bool has_whole = i > 0;
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
      const size_t start = ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
      frac = s.substr(start, i - start);
    }
    if (!has_whole && frac.empty()) return {};
    const size_t unit_start = i;
    while (i < s.size() && !IsDigit(s[i]) && s[i] != '.') ++i;
    const int64_t unit = UnitNanos(s.substr(unit_start, i - unit_start));
    if (unit == 0) return {};
    total = Capped(total + whole * unit + FractionNanos(frac, unit));
    s.remove_prefix(i);
  }
  const Int128 value = neg ? -total : total;
  if (value < std::numeric_limits<int64_t>::min() || value > std::numeric_limits<int64_t>::max()) {
    return {false, true, 0};
  }
  return {true, true, static_cast<int64_t>(value)};
}

[[noreturn]] void Fail(std::string_view what, std::string_view input, std::string_view detail) {
  std::fprintf(stderr, "duration: %.*s\n  input: %s\n  %.*s\n", static_cast<int>(what.size()),
               what.data(), Quote(input).c_str(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The short form: "0s" for zero only; otherwise no number with a needless
// leading zero, no fraction with a trailing zero or without digits, and
// minutes and seconds below 60 when a larger unit stands before them.
void CheckShortForm(int64_t n, const std::string& text) {
  const std::string shown = std::to_string(n) + "ns printed as " + Quote(text);
  if ((n == 0) != (text == "0s")) Fail("zero and only zero prints as 0s", text, shown);
  std::string_view s = text;
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  bool larger_unit = false;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && IsDigit(s[i])) ++i;
    const std::string_view whole = s.substr(0, i);
    if (whole.empty() || (whole.size() > 1 && whole.front() == '0')) {
      Fail("bad whole number in printed form", text, shown);
    }
    if (i < s.size() && s[i] == '.') {
      const size_t start = ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
      if (i == start || s[i - 1] == '0') Fail("bad fraction in printed form", text, shown);
    }
    size_t u = i;
    while (u < s.size() && !IsDigit(s[u])) ++u;
    const std::string_view unit = s.substr(i, u - i);
    if (UnitNanos(unit) == 0) Fail("unknown unit in printed form", text, shown);
    if ((unit == "m" || unit == "s") && larger_unit && std::stoll(std::string(whole)) >= 60) {
      Fail("minutes or seconds of 60 or more in printed form", text, shown);
    }
    larger_unit = true;
    s.remove_prefix(u);
  }
}

// FormatDuration(n) is in the short form and reads back to n.
void CheckFormat(int64_t n) {
  const std::string text = FormatDuration(Duration{n});
  CheckShortForm(n, text);
  const Result<Duration> back = ParseDuration(text);
  if (back.err) Fail("printed form does not parse", text, back.err.Text());
  if (back.value.count() != n) {
    Fail("printed form parses to another value", text,
         std::to_string(n) + "ns came back as " + std::to_string(back.value.count()) + "ns");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Result<Duration> got = ParseDuration(text);
  const Expected want = Reference(text);

  if (want.ok) {
    if (got.err) Fail("refused a valid duration", text, got.err.Text());
    if (got.value.count() != want.value) {
      Fail("wrong value", text,
           "got " + std::to_string(got.value.count()) + "ns, want " + std::to_string(want.value) +
               "ns");
    }
  } else {
    if (!got.err) Fail("accepted an invalid duration", text, std::to_string(got.value.count()));
    const std::string& e = got.err.Text();
    const std::string q = Quote(text);
    const bool known_form =
        e == "time: invalid duration " + q || e == "time: missing unit in duration " + q ||
        (StartsWith(e, "time: unknown unit \"") && EndsWith(e, "\" in duration " + q));
    if (!known_form) Fail("error text in an unknown form", text, e);
    if (want.well_formed && e != "time: invalid duration " + q) {
      Fail("a value out of range must be an invalid duration", text, e);
    }
  }

  if (!got.err) {
    const int64_t v = got.value.count();
    CheckFormat(v);
    if (v != std::numeric_limits<int64_t>::max()) CheckFormat(v + 1);
    if (v != std::numeric_limits<int64_t>::min()) CheckFormat(v - 1);
  }

  // The raw bytes as a count: every int64 must print and read back.
  int64_t n = 0;
  if (size > 0) std::memcpy(&n, data, size < sizeof n ? size : sizeof n);
  CheckFormat(n);
  return 0;
}
