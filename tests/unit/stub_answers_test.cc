// dispatcher-stub's answer rules (tools/stub/answers.h) and its reading of standard input as
// lines (tools/stub/line_reader.h).
#include "tools/stub/answers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tools/stub/line_reader.h"

namespace tarnwick::stub {
namespace {

using Words = std::vector<std::string>;

// The answer as the stub prints it, for short comparisons.
std::string For(AnswerRules& rules, const std::string& response_to) {
  // The rules are passed by non-const reference because asking for an answer can use up a --once
  // rule.
  return rules.For(response_to).Human();
}

TEST(StubAnswerRulesTest, TheNewestMatchingRuleAnswersAndOnceRulesAreUsedUp) {
  AnswerRules rules(201);
  // With no rules, the code given to the constructor answers.
  EXPECT_EQ(For(rules, "m1"), "code 201");

  ASSERT_EQ(rules.Command({"code", "500"}), "");
  ASSERT_EQ(rules.Command({"response_to=m2", "error", "org.example.Error.Busy", "busy"}), "");
  ASSERT_EQ(rules.Command({"--once", "response_to=m3", "never"}), "");
  // Rules are tried from the newest back. The first m3 call uses up this one, the second uses up
  // "never", and the third passes over the m2 rule and lands on code 500. Asking for m2 first
  // would have given code 7 instead.
  ASSERT_EQ(rules.Command({"--once", "code", "7", "delay", "0.5"}), "");

  // The newest rule for any call, once; then the older ones.
  EXPECT_EQ(For(rules, "m3"), "code 7 after 0.500s");
  EXPECT_EQ(For(rules, "m3"), "never");
  EXPECT_EQ(For(rules, "m3"), "code 500");
  EXPECT_EQ(For(rules, "m2"), "error org.example.Error.Busy \"busy\"");
  EXPECT_EQ(For(rules, "m2"), "error org.example.Error.Busy \"busy\"");
  // An empty id matches no rule made for one id, so the rule for any call answers.
  EXPECT_EQ(For(rules, ""), "code 500");

  ASSERT_EQ(rules.Command({"reset"}), "");
  EXPECT_EQ(For(rules, "m2"), "code 201");
}

TEST(StubAnswerRulesTest, AMalformedCommandChangesNothing) {
  const std::string usage =
      "usage: answer [response_to=ID] [--once] code N [delay S] | error NAME [TEXT] [delay S] | "
      "never | reset";
  struct Case {
    Words args;
    std::string error;
  };
  // Wrong shapes get the usage line, while a right shape with a bad value gets a message quoting
  // or naming it. 2147483648 is one above the largest 32-bit integer, and the byte 0xff never
  // occurs in UTF-8.
  const std::vector<Case> cases = {
      {{}, usage},
      {{"--once"}, usage},
      {{"code"}, usage},
      {{"code", "1", "2"}, usage},
      {{"reset", "now"}, usage},
      {{"error"}, usage},
      {{"never", "delay"}, usage},
      {{"code", "x"}, "answer: code \"x\" is not a 32-bit integer"},
      {{"code", "2147483648"}, "answer: code \"2147483648\" is not a 32-bit integer"},
      {{"--once", "code", "1", "delay", "-1"}, "answer: delay \"-1\" is not a number of seconds"},
      {{"error", "Busy"},
       "answer: \"Busy\" is not a D-Bus error name (like org.example.Error.Busy)"},
      {{"error", "a.b", "\xff"}, "answer: the error's text must be text (UTF-8 without NUL)"},
      {{"never", "delay", "1"}, "answer: never takes no delay"},
  };
  for (const auto& c : cases) {
    AnswerRules rules(200);
    // This rule is the witness. Code 9 and then code 200 show that the bad command neither added a
    // rule in front of it, nor removed it, nor made it permanent.
    ASSERT_EQ(rules.Command({"--once", "code", "9"}), "");
    EXPECT_EQ(rules.Command(c.args), c.error) << testing::PrintToString(c.args);
    EXPECT_EQ(For(rules, "m"), "code 9") << testing::PrintToString(c.args);
    EXPECT_EQ(For(rules, "m"), "code 200") << testing::PrintToString(c.args);
  }
}

TEST(StubAnswerRulesTest, BothFormsOfEachAnswer) {
  Answer code;
  code.code = -3;
  code.delay = 0.25;
  EXPECT_EQ(code.Human(), "code -3 after 0.250s");
  EXPECT_EQ(code.Json(), R"({"code":-3,"delay":0.250})");
  Answer error;
  error.kind = Answer::kError;
  error.error_name = "a.b";
  error.error_text = "say \"no\"";
  // A delay of zero is left out of the human form but stays in the JSON as 0.000.
  EXPECT_EQ(error.Human(), R"(error a.b "say \"no\"")");
  EXPECT_EQ(error.Json(), R"({"error":"a.b","text":"say \"no\"","delay":0.000})");
  Answer never;
  never.kind = Answer::kNever;
  // A delay means nothing without an answer, so neither form shows this one.
  never.delay = 3;
  EXPECT_EQ(never.Human(), "never");
  EXPECT_EQ(never.Json(), R"({"never":true})");
}

// Lines written to a pipe in the given pieces, as LineReader hands them out.
Words ReadLines(const std::vector<std::string>& pieces) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed"};
  // A pipe holds a limited amount, so writing the long input from the reading thread would block
  // before anything was read.
  std::thread writer([&] {
    for (const auto& p : pieces) {
      size_t done = 0;
      while (done < p.size()) {
        // write may take just part of a piece, so the loop goes on from what was taken.
        const ssize_t n = write(fds[1], p.data() + done, p.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    // Closing the write end is what gives the reader its end of input; without it the last Fill
    // would wait forever.
    close(fds[1]);
  });
  Words lines;
  LineReader reader(fds[0]);
  for (;;) {
    // Lines already buffered are drained before open() is asked, so a last line without a newline
    // still comes out after the input ends.
    if (auto line = reader.Next()) {
      lines.emplace_back(*line);
      continue;
    }
    if (!reader.open()) break;
    reader.Fill();
  }
  // The thread uses fds and pieces by reference, so it must finish before they go away.
  writer.join();
  close(fds[0]);
  return lines;
}

TEST(StubLineReaderTest, LinesWholeHoweverTheyArrive) {
  EXPECT_EQ(ReadLines({}), Words{});
  // An empty line is kept, a carriage return stays part of its line, and the unfinished "c" counts
  // as a line.
  EXPECT_EQ(ReadLines({"a\n\nb\r\n", "c"}), (Words{"a", "", "b\r", "c"}));
  EXPECT_EQ(ReadLines({"par", "t", "ed\nne", "xt\n"}), (Words{"parted", "next"}));
  EXPECT_EQ(ReadLines({"\n"}), Words{""});

  // Lines longer than one read, in pieces that cut them anywhere, with short ones between.
  const std::string long_line(300 * 1024 + 7, 'x');
  const std::string input = long_line + "\nshort\n" + long_line + "y\n" + long_line;
  std::vector<std::string> pieces;
  // Piece sizes run 1000, 3001, 9004, 27013, 11039 and so on, so the cuts fall at irregular
  // places. The position moves on by the size just used before the next one is worked out, which
  // leaves no gap or overlap.
  for (size_t at = 0, size = 1000; at < input.size(); at += size, size = size * 3 % 70001 + 1) {
    pieces.push_back(input.substr(at, size));
  }
  EXPECT_EQ(ReadLines(pieces), (Words{long_line, "short", long_line + "y", long_line}));
}

}  // namespace
}  // namespace tarnwick::stub
