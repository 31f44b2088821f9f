/*
 * Decides how an incoming call is answered and describes that answer as text and as JSON. Command
 * parses a command's words into a Rule and appends it to a list; For searches that list from the
 * newest end, removes a one-shot rule it has used, and falls back to the default answer. A rule
 * enters the list only once all its words have been accepted.
 */
#include "tools/stub/answers.h"

#include <cstdio>
#include <iterator>
#include <utility>

#include "tarnwick/base/format.h"
#include "tools/stub/commands.h"
#include "tools/stub/output.h"

namespace tarnwick::stub {

std::string Answer::Human() const {
  std::string out = kind == kNever  ? "never"
                    : kind == kCode ? "code " + std::to_string(code)
                                    : "error " + error_name + " " + Quote(error_text);
  // to_string writes six decimals, so a delay of 0.2 is "0.200000" and its first five characters
  // give "0.200"; 12.5 comes out as "12.50".
  if (delay > 0 && kind != kNever) out += " after " + std::to_string(delay).substr(0, 5) + "s";
  return out;
}

std::string Answer::Json() const {
  char delay_text[32];
  std::snprintf(delay_text, sizeof delay_text, "%.3f", delay);
  if (kind == kNever) return "{\"never\":true}";
  if (kind == kCode) {
    return "{\"code\":" + std::to_string(code) + ",\"delay\":" + delay_text + "}";
  }
  return "{\"error\":" + stub::Json(error_name) + ",\"text\":" + stub::Json(error_text) +
         ",\"delay\":" + delay_text + "}";
}

Answer AnswerRules::For(const std::string& response_to) {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->response_to && *it->response_to != response_to) continue;
    // The answer is copied first because the erase below destroys the rule that `it` refers to.
    const Answer answer = it->answer;
    // A reverse iterator's base() is one element past the one it refers to; stepping on once and
    // then taking base() gives the forward iterator to this very rule.
    if (it->once) rules_.erase(std::next(it).base());
    return answer;
  }
  return default_answer_;
}

std::string AnswerRules::Command(std::vector<std::string> args) {
  const std::string usage =
      "answer [response_to=ID] [--once] code N [delay S] | error NAME [TEXT] [delay S] | never "
      "| reset";
  if (args.size() == 1 && args[0] == "reset") {
    rules_.clear();
    return "";
  }
  Rule rule;
  while (!args.empty()) {
    if (args[0].rfind("response_to=", 0) == 0) {
      rule.response_to = args[0].substr(12);
    } else if (args[0] == "--once") {
      rule.once = true;
    } else {
      break;
    }
    args.erase(args.begin());
  }
  if (args.empty()) return "usage: " + usage;
  // A trailing "delay S".
  if (args.size() >= 3 && args[args.size() - 2] == "delay") {
    if (!ParseSeconds(args.back(), &rule.answer.delay)) {
      return "answer: delay " + Quote(args.back()) + " is not a number of seconds";
    }
    // Cutting the pair off here lets the branches below count words as if no delay was given:
    // `code 503 delay 0.2` leaves two words.
    args.resize(args.size() - 2);
  }
  if (args[0] == "code" && args.size() == 2) {
    int64_t code = 0;
    if (!ParseInt(args[1], INT32_MIN, INT32_MAX, &code)) {
      return "answer: code " + Quote(args[1]) + " is not a 32-bit integer";
    }
    rule.answer.code = static_cast<int32_t>(code);
  } else if (args[0] == "error" && (args.size() == 2 || args.size() == 3)) {
    if (!IsErrorName(args[1])) {
      return "answer: " + Quote(args[1]) +
             " is not a D-Bus error name (like org.example.Error.Busy)";
    }
    if (args.size() == 3 && !IsText(args[2])) {
      return "answer: the error's text must be text (UTF-8 without NUL)";
    }
    rule.answer.kind = Answer::kError;
    rule.answer.error_name = args[1];
    rule.answer.error_text = args.size() == 3 ? args[2] : "";
  } else if (args[0] == "never" && args.size() == 1) {
    if (rule.answer.delay > 0) return "answer: never takes no delay";
    rule.answer.kind = Answer::kNever;
  } else {
    return "usage: " + usage;
  }
  rules_.push_back(std::move(rule));
  return "";
}

}  // namespace tarnwick::stub
