/*
 * Checks the conversion between text and durations in both directions. Tables of cases drive
 * ParseDuration, for text it must accept and text it must refuse, and FormatDuration, for the
 * exact text it must print. A last test sends values through both, so that whatever is printed
 * must parse back to the same count of nanoseconds. Much of the weight lies on the ends of the
 * signed 64-bit range, where a sum or a product could wrap unnoticed.
 */
#include "echo/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarnwick::echo {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The range of a duration, counted in nanoseconds. The negative end reaches one further than the
// positive, so kMin has no positive counterpart and is a case of its own throughout.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Serves both directions: the parsing test goes from text to want, the printing test from want to
// text.
struct ValidCase {
  std::string text;
  Duration want;
};

TEST(ParseDurationTest, AcceptsValidText) {
  // Digits below a nanosecond are dropped, never rounded: a third of an hour is 1'200'000'000'000
  // ns, but 0.333...h falls just short of it and gives 1'199'999'999'999. At the lower end,
  // -9223372036854775807ns1ns adds up to 2^63, a size that fits only because of the minus sign,
  // which covers all groups.
  const std::vector<ValidCase> cases = {
      // Zero needs no unit, with or without a sign.
      {"0", Duration{0}},
      {"+0", Duration{0}},
      {"-0", Duration{0}},
      {"0s", Duration{0}},
      {"-0s", Duration{0}},
      // Every unit, including both spellings of micro.
      {"7ns", nanoseconds{7}},
      {"7us", microseconds{7}},
      {"7\u00b5s", microseconds{7}},
      {"7\u03bcs", microseconds{7}},
      {"7ms", milliseconds{7}},
      {"7s", seconds{7}},
      {"7m", minutes{7}},
      {"7h", hours{7}},
      {"300ms", milliseconds{300}},
      {"+5s", seconds{5}},
      {"-5s", seconds{-5}},
      // Fractions on either side of the dot.
      {"1.5s", milliseconds{1500}},
      {".5s", milliseconds{500}},
      {"1.s", seconds{1}},
      {"1.5h", minutes{90}},
      {"0.5\u00b5s", nanoseconds{500}},
      {"0.000000001s", nanoseconds{1}},
      {"1.0000000001s", seconds{1}},  // below a nanosecond truncates
      {"0.9999999999s", nanoseconds{999999999}},
      {"1.9ns", nanoseconds{1}},
      {"0.3333333333333333333333333333333h", nanoseconds{1199999999999}},
      // Long digit strings in the fraction neither overflow nor round up.
      {"1.00000000000000000000000000000000000000000000000001s", seconds{1}},
      {"0.99999999999999999999999999999999999999999999999999h", nanoseconds{3599999999999}},
      {"00001s", seconds{1}},
      // Groups add up, in any order and with repeats.
      {"1h30m", minutes{90}},
      {"-2h45m", -(hours{2} + minutes{45})},
      {"1h2m3s4ms5us6ns",
       hours{1} + minutes{2} + seconds{3} + milliseconds{4} + microseconds{5} + nanoseconds{6}},
      {"3s1h", hours{1} + seconds{3}},
      {"1s1s", seconds{2}},
      {"1.5m0.5s", seconds{90} + milliseconds{500}},
      // The ends of the range.
      {"9223372036854775807ns", nanoseconds{kMax}},
      {"-9223372036854775808ns", nanoseconds{kMin}},
      {"-9223372036854775807ns1ns", nanoseconds{kMin}},
      {"2562047h47m16.854775807s", nanoseconds{kMax}},
      {"-2562047h47m16.854775808s", nanoseconds{kMin}},
      {"9223372036.854775807s", nanoseconds{kMax}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Duration> r = ParseDuration(c.text);
    // Stops the test at a refused text, so that the value is read only when there is one.
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.count(), c.want.count());
  }
}

struct InvalidCase {
  std::string text;
  std::string want_error;
};

TEST(ParseDurationTest, RejectsInvalidText) {
  // Only a lone 0 may go without a unit, so 00 is refused. A unit runs on to the next digit or
  // dot, which explains some of the messages: in 1s-1s the unit read is "s-", as a sign counts
  // only at the very start, and in 1.5.5s the number 1.5 is followed at once by a dot, so its unit
  // is missing.
  const std::vector<InvalidCase> cases = {
      {"", R"(time: invalid duration "")"},
      {"+", R"(time: invalid duration "+")"},
      {"-", R"(time: invalid duration "-")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1\u00b5", R"(time: unknown unit "µ" in duration "1µ")"},
      {".s", R"(time: invalid duration ".s")"},
      {".", R"(time: invalid duration ".")"},
      {"s", R"(time: invalid duration "s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"+-1s", R"(time: invalid duration "+-1s")"},
      {"1s-1s", R"(time: unknown unit "s-" in duration "1s-1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Duration> r = ParseDuration(c.text);
    ASSERT_TRUE(r.err);
    // Callers may rely on the code as well as on the wording, so both are fixed here.
    EXPECT_EQ(r.err.Code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(r.err.Text(), c.want_error);
  }
}

TEST(ParseDurationTest, RejectsValuesOutsideTheRange) {
  // Most of these lie just past an end of the range, reached by one number, by a sum of groups or
  // by a fraction. 2^63 ns is refused without a minus sign, though the same digits are accepted
  // with one. An hour count can go over by its unit alone: 2562048h is 9223372800 seconds, and the
  // limit is a little above 9223372036.
  const std::vector<std::string> cases = {
      "9223372036854775808ns",
      "-9223372036854775809ns",
      "9223372036854775807ns1ns",
      "-9223372036854775808ns1ns",
      "9223372036854775808ns9223372036854775808ns",  // would wrap to zero
      "2562048h",
      "2562047h47m16.854775808s",
      "9223372036.854775808s",
      "9223372037s",
      "99999999999999999999ns",
      "18446744073709551616ns",  // 2^64 would wrap to zero
      "5124095576030432h",       // wraps the multiplication by the unit
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const Result<Duration> r = ParseDuration(text);
    ASSERT_TRUE(r.err);
    // The message is the general one, with the whole input in it and no word about the range.
    EXPECT_EQ(r.err.Text(), "time: invalid duration \"" + text + "\"");
  }
}

TEST(FormatDurationTest, PrintsTheShortForm) {
  // Below a second one unit is used, with a fraction that ends at its last digit other than zero.
  // From a minute on, every smaller unit down to seconds is printed even when it is zero, as in
  // 1h0m0s, and hours don't turn into days. The kMin case can't be printed by simply negating the
  // value, since the result would not fit.
  const std::vector<ValidCase> cases = {
      {"0s", Duration{0}},
      {"1ns", nanoseconds{1}},
      {"999ns", nanoseconds{999}},
      {"1\u00b5s", microseconds{1}},
      {"1.5\u00b5s", nanoseconds{1500}},
      {"1.001\u00b5s", nanoseconds{1001}},
      {"999.999\u00b5s", nanoseconds{999999}},
      {"1ms", milliseconds{1}},
      {"500ms", milliseconds{500}},
      {"1.000001ms", nanoseconds{1000001}},
      {"999.999999ms", nanoseconds{999999999}},
      {"1s", seconds{1}},
      {"2s", seconds{2}},
      {"1.5s", milliseconds{1500}},
      {"1.000000001s", nanoseconds{1000000001}},
      {"59.9s", milliseconds{59900}},
      {"1m0s", minutes{1}},
      {"1m30s", seconds{90}},
      {"1h0m0s", hours{1}},
      {"1h0m0.001s", hours{1} + milliseconds{1}},
      {"1h1m0s", hours{1} + minutes{1}},
      {"72h3m0.5s", hours{72} + minutes{3} + milliseconds{500}},
      {"-1ns", nanoseconds{-1}},
      {"-1.5\u00b5s", nanoseconds{-1500}},
      {"-500ms", milliseconds{-500}},
      {"-1.5s", milliseconds{-1500}},
      {"-2h45m0s", -(hours{2} + minutes{45})},
      {"2562047h47m16.854775807s", nanoseconds{kMax}},
      {"-2562047h47m16.854775808s", nanoseconds{kMin}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.want), c.text) << c.want.count() << "ns";
  }
}

TEST(FormatDurationTest, ParsesBackToTheSameValue) {
  // The ends are listed by hand and not negated like the values below, because -kMin would
  // overflow.
  std::vector<int64_t> values = {kMin, kMin + 1, kMax, kMax - 1};
  // Every power of ten and its neighbours, both signs, so each printing
  // branch and its boundaries are crossed.
  for (int64_t p = 1; p <= kMax / 10; p *= 10) {
    // The loop's bound keeps p at 10^17 or less, so p * 7 + 3 is at most 7 * 10^17 + 3 and all of
    // these, with their negatives, fit the range.
    for (int64_t v : {p - 1, p, p + 1, p * 3 / 2, p * 7 + 3}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  // One nanosecond on each side of a minute and of an hour, where the printed form changes but no
  // power of ten lies, and 72h3m0.5s, which has hours, minutes and a fraction at once.
  for (int64_t v : {int64_t{59999999999}, int64_t{60000000001}, int64_t{3599999999999},
                    int64_t{3600000000001}, int64_t{259380500000000}}) {
    values.push_back(v);
    values.push_back(-v);
  }
  for (int64_t v : values) {
    const std::string text = FormatDuration(nanoseconds{v});
    const Result<Duration> r = ParseDuration(text);
    ASSERT_FALSE(r.err) << text << ": " << r.err.Text();
    // Equality must be exact: a digit lost in printing or parsing would show here.
    EXPECT_EQ(r.value.count(), v) << text;
  }
}

}  // namespace
}  // namespace tarnwick::echo
