#include "tarnwick/base/format.h"
#include "base/format_internal.h"

#include <gtest/gtest.h>

#include "tarnwick/base/error.h"

namespace tarnwick {
namespace {

TEST(FormatBytes, DecimalValuesInBrackets) {
  EXPECT_EQ(FormatBytes(Bytes{}), "[]");
  EXPECT_EQ(FormatBytes(Bytes{'h', 'i'}), "[104 105]");
  EXPECT_EQ(FormatBytes(Bytes{0, 9, 10, 99, 100, 255}), "[0 9 10 99 100 255]");
  EXPECT_EQ(FormatBytes(std::string_view("hi")), "[104 105]");
}

TEST(FormatStringMap, KeysAscendingQuoted) {
  EXPECT_EQ(FormatStringMap({}), "StringMap{}");
  EXPECT_EQ(FormatStringMap({{"b", "2"}, {"a", "1"}}), R"(StringMap{"a":"1", "b":"2"})");
  EXPECT_EQ(FormatStringMap({{"k\"", "line\nbreak"}}), R"(StringMap{"k\"":"line\nbreak"})");
}

TEST(Quote, EscapesWhatWouldBreakALine) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85", R"("\u0085")"},            // C1 control NEL
      {"\xe2\x80\xa8", R"("\u2028")"},        // line separator
      {"\xff\xfe", R"("\xff\xfe")"},          // not UTF-8
      {"\xc3", R"("\xc3")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Error, WrapKeepsCauseAndPrefixesText) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Error::Wrap("prefix: ", ok).ok());

  Error cause = Error::Bus("org.example.Error.Failed", "it broke");
  Error wrapped = Error::Wrap("cannot call Transmit: ", cause);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped.Text(), "cannot call Transmit: it broke");
  EXPECT_EQ(wrapped.BusName(), "org.example.Error.Failed");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "it broke");
  Error twice = Error::Wrap("outer: ", wrapped);
  EXPECT_EQ(twice.Text(), "outer: cannot call Transmit: it broke");
  EXPECT_EQ(twice.Cause()->Cause()->Text(), "it broke");
}

// A text kept as it reads, with a cause that tells more: the cause's chain
// stays reachable and its bus name comes through.
TEST(Error, WithCauseKeepsTheTextAndTheChain) {
  Error errno_cause = Error::Bus("org.example.Error.Gone", "No such file or directory");
  Error tried = Error::Wrap("cannot connect to unix:path=/x: ", errno_cause);
  Error e = Error::WithCause("cannot connect to bus: No such file or directory", tried);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "cannot connect to bus: No such file or directory");
  EXPECT_EQ(e.BusName(), "org.example.Error.Gone");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "cannot connect to unix:path=/x: No such file or directory");
  ASSERT_NE(e.Cause()->Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Cause()->Text(), "No such file or directory");
  EXPECT_TRUE(Error::WithCause("failed", Error()));
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// Every position in and around the eight-byte steps, for a byte that must
// make the text not plain ASCII.
TEST(IsPlainAscii, FindsANonAsciiOrNulByteAtEveryPosition) {
  EXPECT_TRUE(IsPlainAscii(""));
  for (size_t len = 1; len <= 25; ++len) {
    std::string s(len, 'a');
    s.back() = '\x7f';
    EXPECT_TRUE(IsPlainAscii(s)) << len;
    for (size_t at = 0; at < len; ++at) {
      for (char bad : {'\0', '\x80', '\xff', '\xc3'}) {
        std::string t(len, 'a');
        t[at] = bad;
        EXPECT_FALSE(IsPlainAscii(t)) << "len " << len << " at " << at << " byte "
                                      << static_cast<int>(static_cast<unsigned char>(bad));
      }
    }
  }
  // Bytes next to 0x00 and 0x80 that are plain: 0x01 and 0x7f in every lane.
  EXPECT_TRUE(IsPlainAscii(std::string(64, '\x01')));
  EXPECT_TRUE(IsPlainAscii(std::string(64, '\x7f')));
  EXPECT_FALSE(IsPlainAscii("caf\xc3\xa9"));
}

TEST(ShortenedTest, KeepsShortTextAndSaysWhatWasLeftOut) {
  EXPECT_EQ(Shortened("m1"), "m1");
  EXPECT_EQ(Shortened(std::string(kLoggedTextMax, 'x')), std::string(kLoggedTextMax, 'x'));
  const std::string big(16 << 20, 'x');
  EXPECT_EQ(Shortened(big), std::string(kLoggedTextMax, 'x') + "... (" +
                                std::to_string(big.size() - kLoggedTextMax) + " bytes left out)");
  // Never in the middle of a character: "é" is two bytes, the cut backs off.
  EXPECT_EQ(Shortened("ab\xc3\xa9"
                      "cd",
                      3),
            "ab... (4 bytes left out)");
  EXPECT_EQ(Shortened("ab\xc3\xa9"
                      "cd",
                      4),
            "ab\xc3\xa9"
            "... (2 bytes left out)");
}

}  // namespace
}  // namespace tarnwick
