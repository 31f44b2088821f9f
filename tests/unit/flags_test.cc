/*
 * Checks how the echo program reads its command line, in three layers: texts of numbers, whole
 * argument lists, and the help text. The number tests call ParseInt64 and ParseByteSize directly
 * and look at a value only once the error is known to be empty. The option tests go either through
 * a CommandLine, which fills an Options struct, or through a bare FlagSet bound to local variables
 * that must outlive it. Defining comes before Parse, because the definition stores the default
 * that arguments then overwrite. Parse answers with an outcome and an error text, and a request
 * for help is an outcome of its own, not an error.
 */
#include "echo/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "echo/options.h"

namespace tarnwick::echo {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Outcome = FlagSet::Outcome;

// ---- Integers ----

struct IntCase {
  // An owning string and not a pointer to a literal, since the binary limit cases are built by
  // concatenation, such as "0b" followed by 63 ones.
  std::string text;
  int64_t want;
};

// The prefix picks the base and underscores are dropped: "0_1_7" reads as octal 017, which is 1*8
// + 7 = 15. The negative limits matter most for a change to the parser, because the magnitude of
// INT64_MIN is 2^63, one more than INT64_MAX, so reading a positive int64_t and negating it
// afterwards would refuse them.
TEST(ParseInt64Test, AcceptsEveryBaseAndSign) {
  const std::vector<IntCase> cases = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"1234567890", 1234567890},
      // Octal after a leading zero or 0o / 0O.
      {"017", 15},
      {"00", 0},
      {"007", 7},
      {"0o17", 15},
      {"0O17", 15},
      {"-017", -15},
      // Hexadecimal in either case of prefix and digits.
      {"0x1F", 31},
      {"0X1f", 31},
      {"0xABCDEF", 0xabcdef},
      {"-0x10", -16},
      {"+0x10", 16},
      // Binary.
      {"0b101", 5},
      {"0B101", 5},
      {"-0b11", -3},
      // Single underscores between digits and after a prefix.
      {"1_000", 1000},
      {"1_2_3", 123},
      {"-1_000", -1000},
      {"0_7", 7},
      {"0_1_7", 15},
      {"0x_1F", 31},
      {"0X_1_f", 31},
      {"0o_17", 15},
      {"0b_1_0", 2},
      // The limits in every base.
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
      {"0777777777777777777777", INT64_MAX},
      {"-0o1000000000000000000000", INT64_MIN},
      {"0b" + std::string(63, '1'), INT64_MAX},
      {"-0b1" + std::string(63, '0'), INT64_MIN},
      {"9_223_372_036_854_775_807", INT64_MAX},
  };
  for (const auto& c : cases) {
    // Adds the input to the message of a failure below, which would otherwise name only the line
    // and not the row of the table.
    SCOPED_TRACE(c.text);
    const Result<int64_t> r = ParseInt64(c.text);
    // An ASSERT returns from the whole test body, so the first row that fails to parse also keeps
    // the rows after it from being tried.
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, c.want);
  }
}

// A leading zero alone selects octal, which is why "08" and "09" are refused while "007" is
// accepted. The sign has to come before the prefix, so "-0x10" parses and "0x-1" does not. An
// input that is both malformed and too large, such as "99999999999999999999x", must give the
// syntax error, so a parser may not stop at the first digit that overflows.
TEST(ParseInt64Test, RejectsBadSyntax) {
  const std::vector<std::string> cases = {
      "",
      "+",
      "-",
      "--1",
      "+-1",
      "-+1",
      " 1",
      "1 ",
      "1.0",
      "1e3",
      "x10",
      "ten",
      // A prefix with no digits, or digits outside the base.
      "0x",
      "0X",
      "0b",
      "0B",
      "0o",
      "0O",
      "-0x",
      "08",
      "09",
      "0o8",
      "0b2",
      "0xg",
      "1a",
      "0x-1",
      "0x+1",
      // Underscores leading, trailing, doubled, or next to the sign.
      "_",
      "_1",
      "1_",
      "1__0",
      "-_1",
      "_-1",
      "0_",
      "0x_",
      "0x__1",
      "0x1F_",
      "0b1_",
      "0o_",
      // Syntax is checked before range.
      "99999999999999999999x",
      "-99999999999999999999_",
      "0x10000000000000000g",
      // Digits from other scripts.
      "\u0661",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const Result<int64_t> r = ParseInt64(text);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Code(), ErrorCode::kInvalidArgument);
    // Syntax and range failures share the code kInvalidArgument, so only the text tells them
    // apart.
    EXPECT_EQ(r.err.Text(), kParseError);
  }
}

// The rows here are well formed and fail on size alone. Several are the nearest values past a
// limit: 0x8000000000000000 is 2^63, refused without a sign though the same digits after a minus
// are INT64_MIN. The values around 2^64 catch an overflow check that looks only at the wrapped
// result, which would be a small and plausible number.
TEST(ParseInt64Test, RejectsValuesOutsideTheRange) {
  const std::vector<std::string> cases = {
      "9223372036854775808",        "-9223372036854775809", "+9223372036854775808",
      "0x8000000000000000",         "-0x8000000000000001",  "01000000000000000000000",
      "0b1" + std::string(63, '0'),
      "18446744073709551616",  // 2^64: must not wrap to zero
      "18446744073709551617",  // 2^64 + 1: must not wrap to one
      "0x10000000000000000",        "99999999999999999999", "1_000_000_000_000_000_000_000",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const Result<int64_t> r = ParseInt64(text);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(r.err.Text(), kRangeError);
  }
}

// The number part follows the integer syntax, prefixes and underscores included, and the suffix
// scales it by a power of 1024. The largest row is 8388607T: 8388607 is 2^23 - 1, so the product
// is 2^63 - 2^40 and still fits.
TEST(ParseByteSizeTest, ReadsNumbersWithBinarySuffixes) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // The wants for G and T shift an int64_t because a plain int is too narrow for a shift by 40.
  const std::vector<Case> cases = {
      {"65536", 65536},         {"1K", 1024},
      {"256M", 256 << 20},      {"1G", int64_t{1} << 30},
      {"2T", int64_t{2} << 40}, {"0x10M", 16 << 20},
      {"1_024K", 1024 << 10},   {"8388607T", int64_t{8388607} << 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<int64_t> r = ParseByteSize(c.text);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, c.want);
  }
}

// Suffixes are single upper-case letters directly after a number. 8388608T is 2^23 * 2^40 = 2^63,
// one past the largest value. In "9223372036854775807K" the number fits by itself, so the range
// must be checked on the product and not only on the digits.
TEST(ParseByteSizeTest, RefusesBadSyntaxAndOverflow) {
  struct Case {
    std::string text;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"", kParseError},         {"M", kParseError},
      {"1m", kParseError},       {"1MB", kParseError},
      {"1 M", kParseError},      {"1KM", kParseError},
      {"8388608T", kRangeError}, {"9223372036854775807K", kRangeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<int64_t> r = ParseByteSize(c.text);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), c.want);
  }
}

// ---- Options ----

TEST(FlagSetTest, DefiningStoresTheDefault) {
  std::string s = "old";
  bool b = false;
  Duration d{5};
  int64_t i = 5;
  FlagSet flags;
  flags.String("s", &s, "new", "");
  flags.Bool("b", &b, true, "");
  flags.Duration("d", &d, seconds{2}, "");
  flags.Int64("i", &i, -3, "");
  EXPECT_EQ(s, "new");
  EXPECT_TRUE(b);
  EXPECT_EQ(d, seconds{2});
  EXPECT_EQ(i, -3);
}

// The member initializers repeat the program's own defaults, so a row names only what its
// arguments change, and the row with no arguments checks the defaults themselves. A changed
// default in the program has to be changed here too. Designated initializers must follow the order
// of these members.
struct ParsedCase {
  std::vector<std::string> args;
  std::string log_level = "error";
  bool remote_content = false;
  Duration sleep{0};
  int64_t loop = 1;
};

// A boolean leaves the next argument unread, which then counts as the first one that is no option.
// With "-remote-content", "false", "-loop", "5" the boolean becomes true, reading stops at
// "false", and loop keeps its default of 1.
TEST(FlagSetTest, ReadsOptionsIntoTargets) {
  const std::vector<ParsedCase> cases = {
      {.args = {}},
      // One or two dashes; the value after "=" or as the next argument.
      {.args = {"-log-level=DEBUG"}, .log_level = "DEBUG"},
      {.args = {"--log-level", "debug"}, .log_level = "debug"},
      {.args = {"--log-level=info"}, .log_level = "info"},
      {.args = {"-log-level", "trace"}, .log_level = "trace"},
      {.args = {"-log-level="}, .log_level = ""},
      {.args = {"-log-level=a=b"}, .log_level = "a=b"},
      // The next argument is the value even when it looks like an option.
      {.args = {"-log-level", "-loop"}, .log_level = "-loop"},
      {.args = {"-log-level", "--"}, .log_level = "--"},
      {.args = {"-log-level", "-h"}, .log_level = "-h"},
      {.args = {"-log-level", ""}, .log_level = ""},
      {.args = {"-loop", "-5"}, .loop = -5},
      // Integers in every base.
      {.args = {"-loop", "0x10"}, .loop = 16},
      {.args = {"--loop=017"}, .loop = 15},
      {.args = {"-loop=0b_11"}, .loop = 3},
      {.args = {"-loop", "1_000"}, .loop = 1000},
      {.args = {"-loop", "0"}, .loop = 0},
      // Durations.
      {.args = {"-sleep", "1.5s"}, .sleep = milliseconds{1500}},
      {.args = {"-sleep=300ms"}, .sleep = milliseconds{300}},
      {.args = {"--sleep", "-2h45m"}, .sleep = -(hours{2} + minutes{45})},
      {.args = {"-sleep", "0"}, .sleep = Duration{0}},
      // A boolean alone is true and never takes the next argument.
      {.args = {"-remote-content"}, .remote_content = true},
      {.args = {"--remote-content"}, .remote_content = true},
      {.args = {"-remote-content", "false"}, .remote_content = true},
      {.args = {"-remote-content", "false", "-loop", "5"}, .remote_content = true},
      {.args = {"-remote-content", "-loop", "5"}, .remote_content = true, .loop = 5},
      // The last of repeated options wins.
      {.args = {"-loop", "2", "-loop", "3"}, .loop = 3},
      {.args = {"-log-level", "a", "--log-level=b"}, .log_level = "b"},
      {.args = {"-remote-content", "-remote-content=false"}},
      {.args = {"-sleep=1s", "-sleep", "2s"}, .sleep = seconds{2}},
      // Option reading ends at "--" (consumed), "-", an empty argument or any
      // argument without a leading dash; nothing after it is read.
      {.args = {"--", "-loop", "5"}},
      {.args = {"-loop", "5", "--", "-loop", "6"}, .loop = 5},
      {.args = {"-", "-loop", "5"}},
      {.args = {"", "-loop", "5"}},
      {.args = {"rest", "-loop", "5"}},
      {.args = {"-loop", "5", "rest", "-loop", "6"}, .loop = 5},
      {.args = {"--", "-h"}},
      {.args = {"--", "-nope"}},
      {.args = {"rest", "---x"}},
      // Everything together.
      {.args = {"--log-level=debug", "-remote-content", "-sleep", "250ms", "-loop=3", "file"},
       .log_level = "debug",
       .remote_content = true,
       .sleep = milliseconds{250},
       .loop = 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new CommandLine for each row, since values stored by one Parse would otherwise still be in
    // the options for the next.
    CommandLine command_line;
    const FlagSet::ParseResult r = command_line.Parse(c.args);
    ASSERT_EQ(r.outcome, Outcome::kOk) << r.error;
    EXPECT_EQ(r.error, "");
    const Options& o = command_line.options();
    EXPECT_EQ(o.log_level, c.log_level);
    EXPECT_EQ(o.remote_content, c.remote_content);
    EXPECT_EQ(o.echo.sleep, c.sleep);
    EXPECT_EQ(o.echo.loop, c.loop);
  }
}

TEST(FlagSetTest, BooleanTakesEveryAcceptedSpelling) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    bool value = !want;  // start from the other value so a no-op shows
    FlagSet flags;
    // Defining overwrites the variable with the default, so the default has to be the opposite
    // value as well; with want as the default, the check would pass even if Parse ignored the
    // text.
    flags.Bool("b", &value, !want, "");
    // The value is joined with "=", the one form in which a boolean takes a value.
    const FlagSet::ParseResult r = flags.Parse({"-b=" + text});
    ASSERT_EQ(r.outcome, Outcome::kOk) << r.error;
    EXPECT_EQ(value, want);
  }
}

// Help is recognized with one or two dashes, with a value attached, and after options that were
// already read.
TEST(FlagSetTest, HelpIsAskedForUnlessDefined) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-h=1"}, {"-help=x"}, {"-loop", "5", "-help"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    CommandLine command_line;
    const FlagSet::ParseResult r = command_line.Parse(args);
    EXPECT_EQ(r.outcome, Outcome::kHelp);
    EXPECT_EQ(r.error, "");
  }

  // Once defined, "h" and "help" are ordinary options.
  bool h = false;
  std::string help;
  FlagSet flags;
  flags.Bool("h", &h, false, "");
  flags.String("help", &help, "", "");
  // As a string option, "help" now takes the next argument as its value, and "-h" sets its
  // boolean, so neither ends in the help outcome.
  const FlagSet::ParseResult r = flags.Parse({"-h", "--help", "topic"});
  EXPECT_EQ(r.outcome, Outcome::kOk) << r.error;
  EXPECT_TRUE(h);
  EXPECT_EQ(help, "topic");
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string error;
};

// Messages give the option's name with a single dash however it was typed, while a syntax error
// quotes the argument unchanged. The first error ends the reading, so "-nope" before "-h" is an
// error and not a request for help. In "-loop", "-h" the second argument is taken as the value, so
// it fails as a number. A duration as large as "9999999999h" reports a parse error, unlike
// integers, which have a range error of their own.
TEST(FlagSetTest, ReportsErrors) {
  const std::vector<ErrorCase> cases = {
      // Bad syntax names the whole argument.
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      // Unknown names, matched exactly.
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Loop", "5"}, "flag provided but not defined: -Loop"},
      {{"-loop", "5", "-nope", "-loop", "6"}, "flag provided but not defined: -nope"},
      {{"-nope", "-h"}, "flag provided but not defined: -nope"},
      // A value that is missing.
      {{"-loop"}, "flag needs an argument: -loop"},
      {{"--log-level"}, "flag needs an argument: -log-level"},
      {{"-loop", "5", "-sleep"}, "flag needs an argument: -sleep"},
      // Values that do not parse.
      {{"-sleep", "5"}, R"(invalid value "5" for flag -sleep: parse error)"},
      {{"-sleep=1x"}, R"(invalid value "1x" for flag -sleep: parse error)"},
      {{"-sleep", "9999999999h"}, R"(invalid value "9999999999h" for flag -sleep: parse error)"},
      {{"-sleep="}, R"(invalid value "" for flag -sleep: parse error)"},
      {{"-loop", "ten"}, R"(invalid value "ten" for flag -loop: parse error)"},
      {{"-loop="}, R"(invalid value "" for flag -loop: parse error)"},
      {{"-loop", "-h"}, R"(invalid value "-h" for flag -loop: parse error)"},
      {{"-loop=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -loop: value out of range)"},
      {{"-loop", "-0x8000000000000001"},
       R"(invalid value "-0x8000000000000001" for flag -loop: value out of range)"},
      {{"-loop=99999999999999999999x"},
       R"(invalid value "99999999999999999999x" for flag -loop: parse error)"},
      {{"-loop", "1\t2"}, R"(invalid value "1\t2" for flag -loop: parse error)"},
      // Booleans with a value that is not one of the spellings; the value is
      // quoted with escapes so that the message stays one line.
      {{"-remote-content=yes"}, R"(invalid boolean value "yes" for -remote-content: parse error)"},
      {{"-remote-content="}, R"(invalid boolean value "" for -remote-content: parse error)"},
      {{"--remote-content=true\n"},
       R"(invalid boolean value "true\n" for -remote-content: parse error)"},
      {{"-remote-content=t\x01"},
       R"(invalid boolean value "t\x01" for -remote-content: parse error)"},
      {{"-remote-content=\"on\""},
       R"(invalid boolean value "\"on\"" for -remote-content: parse error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandLine command_line;
    const FlagSet::ParseResult r = command_line.Parse(c.args);
    EXPECT_EQ(r.outcome, Outcome::kError);
    EXPECT_EQ(r.error, c.error);
  }
}

// The replaced option keeps nothing but the default it stored: first stays 7 while "abc" goes to
// the string. Were the integer definition still matched, "abc" would fail to parse. The help text
// lists the name once, with the later type and description.
TEST(FlagSetTest, LaterDefinitionReplacesEarlier) {
  int64_t first = 0;
  std::string second;
  FlagSet flags;
  flags.Int64("x", &first, 7, "first");
  flags.String("x", &second, "", "second");
  ASSERT_EQ(flags.Parse({"-x", "abc"}).outcome, Outcome::kOk);
  EXPECT_EQ(first, 7);
  EXPECT_EQ(second, "abc");
  EXPECT_EQ(flags.Usage("p"), "Usage of p:\n  -x string\n    \tsecond\n");
}

// ---- Help text ----

TEST(FlagSetUsageTest, EchoProgram) {
  // Constant and never parsed: the help text comes from the definitions alone. Only log-level and
  // loop show a default, because false and a zero duration are left out.
  const CommandLine command_line;
  EXPECT_EQ(command_line.Usage("./echo-worker"),
            "Usage of ./echo-worker:\n"
            "  -log-level string\n"
            "    \tset log level (default \"error\")\n"
            "  -loop int\n"
            "    \tnumber of loop echoes before finish echoing. (default 1)\n"
            "  -remote-content\n"
            "    \tconnect as a remote content worker\n"
            "  -sleep duration\n"
            "    \tsleep time in seconds before echoing the response\n");
}

// Zero values (an empty string, false, 0 and a zero duration) print no default. A string default
// is quoted and escaped so that it stays on one line, while other types print bare, such as 1m30s.
TEST(FlagSetUsageTest, ShowsDefaultsThatAreNotZero) {
  std::string s1, s2;
  bool b1 = false, b2 = false;
  Duration d1{}, d2{};
  int64_t i1 = 0, i2 = 0;
  FlagSet flags;
  // Defined out of order: the text lists names in ascending byte order.
  flags.String("s2", &s2, "say \"hi\"\n", "quoted");
  flags.String("s1", &s1, "", "empty");
  flags.Bool("b2", &b2, true, "on");
  flags.Bool("b1", &b1, false, "off");
  flags.Duration("d2", &d2, minutes{1} + seconds{30}, "long");
  flags.Duration("d1", &d1, Duration{0}, "zero");
  flags.Int64("i2", &i2, -42, "negative");
  flags.Int64("i1", &i1, 0, "zero");
  // In byte order "Z" (0x5A) comes before "b1" (0x62), so it is listed first though defined last.
  // The line break in its description must continue under the same indent. It shares its target
  // with "i1", and both definitions store 0 there.
  flags.Int64("Z", &i1, 0, "two\nlines");
  EXPECT_EQ(flags.Usage("prog name"),
            "Usage of prog name:\n"
            "  -Z int\n"
            "    \ttwo\n"
            "    \tlines\n"
            "  -b1\n"
            "    \toff\n"
            "  -b2\n"
            "    \ton (default true)\n"
            "  -d1 duration\n"
            "    \tzero\n"
            "  -d2 duration\n"
            "    \tlong (default 1m30s)\n"
            "  -i1 int\n"
            "    \tzero\n"
            "  -i2 int\n"
            "    \tnegative (default -42)\n"
            "  -s1 string\n"
            "    \tempty\n"
            "  -s2 string\n"
            "    \tquoted (default \"say \\\"hi\\\"\\n\")\n");
}

// With no options and an empty program name, the heading line is still printed.
TEST(FlagSetUsageTest, EmptySet) { EXPECT_EQ(FlagSet().Usage(""), "Usage of :\n"); }

}  // namespace
}  // namespace tarnwick::echo
