#include "tarnwick/base/format.h"
#include "base/format_internal.h"

#include <gtest/gtest.h>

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
