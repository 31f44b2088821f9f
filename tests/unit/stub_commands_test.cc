// dispatcher-stub's command language (tools/stub/commands.h): how a line splits into words, what
// a line is, and the values its words hold.
#include "tools/stub/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::stub {
namespace {

using Words = std::vector<std::string>;

// One line for Split and what must come of it. The error column also decides the expected return
// value: an empty one demands true and a check of the words, a filled one demands false and that
// exact message.
struct SplitCase {
  std::string line;
  Words words;
  std::string error;  // empty: the line splits into `words`
};

// The raw literals hand their backslashes to Split untouched, so it is Split that decodes them and
// not the compiler. Expected words with a NUL inside need an explicit length: "\n\t\r\0A~" is six
// bytes, but without the 6 the string would end before the NUL, after three.
TEST(StubSplitTest, SplitsAsTheUsageSays) {
  const std::vector<SplitCase> cases = {
      {"", {}, ""},
      {" \t ", {}, ""},
      {"a  b\tc", {"a", "b", "c"}, ""},
      // Quotes keep spaces and join with what touches them.
      {"\"a b\" 'c  d'", {"a b", "c  d"}, ""},
      {"x\"a b\"'c'y", {"xa bcy"}, ""},
      {"\"\" ''", {"", ""}, ""},
      // Each kind of quote holds the other as it is.
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}, ""},
      // Escapes outside single quotes; inside them a backslash is a backslash.
      {R"(\n\t\r\0\x41\x7e)", {std::string("\n\t\r\0A~", 6)}, ""},
      {R"(a\ b \" \\ \q)", {"a b", "\"", "\\", "q"}, ""},
      {R"("a\"b\x00")", {std::string("a\"b\0", 4)}, ""},
      {R"('a\nb')", {"a\\nb"}, ""},
      {R"(\xff\xFE)", {"\xff\xfe"}, ""},
      // What is wrong.
      {"a \"b", {}, "unterminated double quote"},
      {"a 'b", {}, "unterminated single quote"},
      {"a \\", {}, "a backslash ends the line"},
      {R"(\x4)", {}, "\\x needs two hex digits"},
      {R"(\xg0)", {}, "\\x needs two hex digits"},
      {R"(\x)", {}, "\\x needs two hex digits"},
  };
  for (const auto& c : cases) {
    Words words;
    std::string error;
    const bool ok = Split(c.line, &words, &error);
    EXPECT_EQ(ok, c.error.empty()) << c.line;
    EXPECT_EQ(error, c.error) << c.line;
    // What Split leaves in words after a failure is not pinned down; the {} in the failing rows
    // only fills the column.
    if (ok) {
      EXPECT_EQ(words, c.words) << c.line;
    }
  }
}

// One line for ParseLine. The last two members have defaults, so rows for plain lines can stop
// after words. When error is filled, the other expectations are not compared.
struct LineCase {
  std::string line;
  CommandLine::Kind kind;
  std::string note;  // kNote
  Words words;       // kWords
  bool expect_error = false;
  std::string error = "";
};

// The mark "!" counts only as a word of its own: "! get" gives the word get with expect_error set,
// while "!get" stays one ordinary word. Quoting does not hide it, as "'!' get" shows. An error
// from splitting comes back from ParseLine unchanged.
TEST(StubParseLineTest, TellsNothingNotesAndCommandsApart) {
  const std::vector<LineCase> cases = {
      {"", CommandLine::kNothing, "", {}},
      {"   # dispatch m1 x", CommandLine::kNothing, "", {}},
      // An empty word is a command too, one that no command is called.
      {"\"\"", CommandLine::kWords, "", {""}},
      // A note is taken as it is, quotes and all, from after its one separator.
      {"note it's \"x\"  y ", CommandLine::kNote, "it's \"x\"  y ", {}},
      {"  note\t\tx", CommandLine::kNote, "\tx", {}},
      {"note", CommandLine::kNote, "", {}},
      {"notes 'a b'", CommandLine::kWords, "", {"notes", "a b"}},
      {"dispatch m1 'a b' k=v", CommandLine::kWords, "", {"dispatch", "m1", "a b", "k=v"}},
      {"! dispatch m1", CommandLine::kWords, "", {"dispatch", "m1"}, true},
      {"! get", CommandLine::kWords, "", {"get"}, true},
      {"! cancel a b", CommandLine::kWords, "", {"cancel", "a", "b"}, true},
      {"'!' get", CommandLine::kWords, "", {"get"}, true},
      {"!get", CommandLine::kWords, "", {"!get"}},
      {"! sleep 1", CommandLine::kNothing, "", {}, true, "! goes before dispatch, cancel or get"},
      {"!", CommandLine::kNothing, "", {}, true, "! goes before dispatch, cancel or get"},
      {"dispatch 'm1", CommandLine::kNothing, "", {}, false, "unterminated single quote"},
  };
  for (const auto& c : cases) {
    CommandLine got;
    // A leftover word shows whether ParseLine replaces the old contents: the rows for notes and
    // empty lines expect no words at all, so they fail if "stale" survives or is appended to.
    got.words = {"stale"};
    EXPECT_EQ(ParseLine(c.line, &got), c.error) << c.line;
    if (!c.error.empty()) continue;
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.note, c.note) << c.line;
    EXPECT_EQ(got.words, c.words) << c.line;
    EXPECT_EQ(got.expect_error, c.expect_error) << c.line;
  }
}

// Separators may stand between bytes but not inside one. "00 FF:41" is three bytes, while "0 00"
// is refused because its first digit has no partner before the space.
TEST(StubValuesTest, HexData) {
  struct Case {
    std::string text;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"00ff41", {0x00, 0xff, 0x41}, ""},
      {"00 FF:41", {0x00, 0xff, 0x41}, ""},
      {" :0a: ", {0x0a}, ""},
      {"0", {}, "--hex data has an odd number of digits (or a lone digit between separators)"},
      {"0 00", {}, "--hex data has an odd number of digits (or a lone digit between separators)"},
      {"0g", {}, "not a hex digit in --hex data: \"g\""},
  };
  for (const auto& c : cases) {
    Bytes bytes;
    std::string error;
    EXPECT_EQ(ParseHex(c.text, &bytes, &error), c.error.empty()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

// The bounds passed below are -5 and UINT32_MAX, so -6 and 4294967296 are the nearest values
// outside them. Prefixes choose the base: "0x10" is 16 and "010" is octal 8. The row of twenty
// nines does not even fit in int64_t, so it must fail in the conversion or after it, not wrap into
// range.
TEST(StubValuesTest, NumbersWithinTheirRange) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  };
  const std::vector<Case> ints = {
      {"0", true, 0},
      {"-5", true, -5},
      {"0x10", true, 16},
      {"010", true, 8},
      {"4294967295", true, UINT32_MAX},
      {"4294967296", false, 0},
      {"-6", false, 0},
      {"", false, 0},
      {"5 ", false, 0},
      {"5x", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const auto& c : ints) {
    // No accepted row expects -1, so a ParseInt that returns true without storing a value is
    // caught.
    int64_t v = -1;
    EXPECT_EQ(ParseInt(c.text, -5, UINT32_MAX, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  struct SecondsCase {
    std::string text;
    bool ok;
    double value;
  };
  const std::vector<SecondsCase> seconds = {
      {"0", true, 0},    {"0.25", true, 0.25}, {"1e6", true, 1e6},
      {"1e7", false, 0}, {"-0.1", false, 0},   {"nan", false, 0},
      {"inf", false, 0}, {"", false, 0},       {"1s", false, 0},
  };
  // The accepted values 0, 0.25 and 1e6 are exact in binary, which is why plain equality is
  // enough. The nan row matters because every ordered comparison with NaN is false, so a range
  // test written as "too small or too large" would let it through.
  for (const auto& c : seconds) {
    double v = -1;
    EXPECT_EQ(ParseSeconds(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(StubValuesTest, ErrorNamesAndText) {
  for (const std::string name : {"org.example.Error.Busy", "a.b", "_a.b_1", "A1.B2"}) {
    EXPECT_TRUE(IsErrorName(name)) << name;
  }
  for (const std::string name :
       {"", "a", "a.", ".a.b", "a..b", "a.1b", "1a.b", "a.b-c", "a.b c", "a.é"}) {
    EXPECT_FALSE(IsErrorName(name)) << name;
  }
  // Two bytes plus 253 make 255, the longest name D-Bus allows; one more must be refused.
  EXPECT_TRUE(IsErrorName("a." + std::string(253, 'b')));
  EXPECT_FALSE(IsErrorName("a." + std::string(254, 'b')));

  EXPECT_TRUE(IsText(""));
  EXPECT_TRUE(IsText("ü ✓ 😀"));
  // The length 3 keeps the NUL and the b in the string; without it the check would only see "a".
  EXPECT_FALSE(IsText(std::string("a\0b", 3)));
  EXPECT_FALSE(IsText("\xff"));
  EXPECT_FALSE(IsText("\xed\xa0\x80"));  // a surrogate's encoding
}

}  // namespace
}  // namespace tarnwick::stub
