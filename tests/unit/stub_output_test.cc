// dispatcher-stub's output forms (tools/stub/output.h): JSON strings of any bytes, their
// writing in pieces, the data members, and the two forms of a line.
#include "tools/stub/output.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/stub/utf8.h"

namespace tarnwick::stub {
namespace {

const std::string kFffd = "\xef\xbf\xbd";  // U+REPLACEMENT CHARACTER

struct JsonCase {
  std::string bytes;
  std::string json;  // without the quotes around it
};

TEST(StubJsonTest, AnyBytesMakeValidUtf8Json) {
  const std::vector<JsonCase> cases = {
      {"plain text", "plain text"},
      {"\"q\" \\", "\\\"q\\\" \\\\"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), "\\u0000\\u0001\\u001b\\u001f\\u007f"},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // One U+FFFD for each maximal subpart of an ill-formed sequence, as the Unicode standard
      // recommends (and Python's decoder does).
      {"\xff\xfe", kFffd + kFffd},
      {"\xed\xa0\x80", kFffd + kFffd + kFffd},  // a surrogate
      {"\xe0\x80\xaf", kFffd + kFffd + kFffd},  // overlong
      {"\xf0\x9f\x98", kFffd},                  // cut short
      {"\xf0\x9f\x98x", kFffd + "x"},
      {"\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // past U+10FFFF
      {"a\xc3", "a" + kFffd},
      {"\xc0\xaf\xe2\x82\xac", kFffd + kFffd + "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json(c.bytes), "\"" + c.json + "\"") << testing::PrintToString(c.bytes);
    EXPECT_EQ(IsUtf8(c.bytes), c.json.find(kFffd) == std::string::npos)
        << testing::PrintToString(c.bytes);
  }
}

TEST(StubJsonTest, WritingInPiecesCutsNoCharacter) {
  // Characters of every length, and ill-formed sequences, straddling the 64 KiB pieces at each
  // offset around the cut.
  const std::vector<std::string> straddlers = {"\xc3\xa9",     "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                               "\xf0\x9f\x98", "\xed\xa0\x80", "\xff"};
  for (const auto& s : straddlers) {
    for (size_t before = 64 * 1024 - 5; before <= 64 * 1024 + 1; ++before) {
      const std::string text =
          std::string(before, 'x') + s + s + "\n" + std::string(70000, 'y') + s;
      std::ostringstream out;
      WriteJson(out, text);
      ASSERT_EQ(out.str(), Json(text)) << testing::PrintToString(s) << " after " << before;
    }
  }
}

TEST(StubJsonTest, DataAndMaps) {
  EXPECT_EQ(JsonData({'h', 'i', 0x00}), R"("data_hex":"686900","data":"hi\u0000")");
  EXPECT_EQ(JsonData({0xed, 0xa0, 0x80}), R"("data_hex":"eda080")") << "not UTF-8: hex only";
  EXPECT_EQ(JsonData({}), R"("data_hex":"","data":"")");
  EXPECT_EQ(Json(StringMap{{"b", "\""}, {"a", "1"}}), R"({"a":"1","b":"\""})");
  EXPECT_EQ(Json(StringMap{}), "{}");
  EXPECT_EQ(Map(StringMap{{"b", "2"}, {"a", "1"}}), R"({"a":"1", "b":"2"})");
}

TEST(StubOutputTest, ALineInEachForm) {
  std::ostringstream json_out;
  Output json(true, json_out);
  json.Line("human only", "note", ",\"text\":", std::string_view("a \"b\"\n"));
  json.Line("human only", "sent", ",\"call\":\"Event\",\"ok\":true");
  EXPECT_TRUE(std::regex_match(
      json_out.str(), std::regex(R"(\{"type":"note","time":[0-9]+\.[0-9]{3},"text":"a \\"b\\"\\n"\}
\{"type":"sent","time":[0-9]+\.[0-9]{3},"call":"Event","ok":true\}
)"))) << json_out.str();

  std::ostringstream text_out;
  Output text(false, text_out);
  text.Line("== ", "note", ",\"text\":", std::string_view("as it is \"x\""));
  text.Line(">> Event 7", "sent", ",\"ok\":true");
  EXPECT_TRUE(std::regex_match(text_out.str(),
                               std::regex(R"([0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} == as it is "x"
[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} >> Event 7
)"))) << text_out.str();
}

}  // namespace
}  // namespace tarnwick::stub
