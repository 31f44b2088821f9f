#include "duration.h"

#include <cstdint>
#include <limits>

#include "tarnwick/base/format.h"

namespace tarnwick::echo {

namespace {

// The magnitude of the most negative value; positive values stop one below.
constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;

constexpr uint64_t kMicrosecond = 1000;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// Nanoseconds per unit, or 0 for an unknown unit.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// floor(0.<digits> * unit), exact for any number of digits. This is long
// multiplication of the digit string by `unit` from the right, keeping only
// the carry: after all digits the carry is the product with the fraction's
// digits shifted off. The carry stays below `unit`, so nothing overflows.
uint64_t FractionNanos(std::string_view digits, uint64_t unit) {
  uint64_t carry = 0;
  for (size_t i = digits.size(); i-- > 0;) {
    carry = (static_cast<uint64_t>(digits[i] - '0') * unit + carry) / 10;
  }
  return carry;
}

Error Invalid(std::string_view orig) {
  return Error::WithCode(ErrorCode::kInvalidArgument, "time: invalid duration " + Quote(orig));
}

// Appends v in decimal.
void AppendUint(std::string& out, uint64_t v) { out += std::to_string(v); }

// Appends v / 10^prec as "<int>[.<frac>]" with trailing fraction zeros (and a
// bare dot) left out.
void AppendScaled(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  AppendUint(out, v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i, frac /= 10) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  out.push_back('.');
  out += digits;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {Duration{0}, {}};
  if (s.empty()) return {Duration{0}, Invalid(orig)};

  uint64_t total = 0;  // magnitude in nanoseconds, at most kMagnitudeLimit
  while (!s.empty()) {
    if (!IsDigit(s[0]) && s[0] != '.') return {Duration{0}, Invalid(orig)};

    // Whole part; anything beyond the range can only overflow the total.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      const uint64_t d = static_cast<uint64_t>(s[i] - '0');
      if (whole > (kMagnitudeLimit - d) / 10) return {Duration{0}, Invalid(orig)};
      whole = whole * 10 + d;
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);

    std::string_view frac_digits;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      while (i < s.size() && IsDigit(s[i])) ++i;
      frac_digits = s.substr(0, i);
      s.remove_prefix(i);
    }
    if (!has_whole && frac_digits.empty()) return {Duration{0}, Invalid(orig)};

    i = 0;
    while (i < s.size() && !IsDigit(s[i]) && s[i] != '.') ++i;
    if (i == 0) {
      return {Duration{0}, Error::WithCode(ErrorCode::kInvalidArgument,
                                           "time: missing unit in duration " + Quote(orig))};
    }
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return {Duration{0}, Error::WithCode(ErrorCode::kInvalidArgument,
                                           "time: unknown unit " + Quote(unit_text) +
                                               " in duration " + Quote(orig))};
    }

    if (whole > kMagnitudeLimit / unit) return {Duration{0}, Invalid(orig)};
    // whole * unit is at most 2^63 and the fraction part is below `unit`, so
    // the sum cannot wrap before it is checked.
    const uint64_t group = whole * unit + FractionNanos(frac_digits, unit);
    if (group > kMagnitudeLimit - total) return {Duration{0}, Invalid(orig)};
    total += group;
  }

  if (neg) {
    // 0 - total in unsigned arithmetic, read back as two's complement; this
    // also yields the minimum for a magnitude of exactly 2^63.
    return {Duration{static_cast<int64_t>(uint64_t{0} - total)}, {}};
  }
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return {Duration{0}, Invalid(orig)};
  }
  return {Duration{static_cast<int64_t>(total)}, {}};
}

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude as unsigned, which also holds that of the minimum.
  uint64_t u = static_cast<uint64_t>(n);
  if (n < 0) u = uint64_t{0} - u;

  std::string out;
  if (n < 0) out.push_back('-');
  if (u < kMicrosecond) {
    AppendUint(out, u);
    out += "ns";
  } else if (u < kMillisecond) {
    AppendScaled(out, u, 3);
    out += "\u00b5s";
  } else if (u < kSecond) {
    AppendScaled(out, u, 6);
    out += "ms";
  } else {
    const uint64_t hours = u / kHour;
    const uint64_t minutes = u / kMinute % 60;
    if (hours > 0) {
      AppendUint(out, hours);
      out.push_back('h');
    }
    if (hours > 0 || minutes > 0) {
      AppendUint(out, minutes);
      out.push_back('m');
    }
    AppendScaled(out, u % kMinute, 9);
    out.push_back('s');
  }
  return out;
}

}  // namespace tarnwick::echo
