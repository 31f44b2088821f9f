// dispatcher-stub's answer rules: how each Transmit call of the worker is answered, as the
// "answer" commands set it (see the usage text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::stub {

// How one Transmit is answered: with (code, {}, []), with a D-Bus error, or not at all; after
// `delay` seconds.
struct Answer {
  enum Kind { kCode, kError, kNever } kind = kCode;
  int32_t code = 200;
  std::string error_name, error_text;
  double delay = 0;

  // "code 503 after 0.200s", "error NAME \"text\"", "never".
  std::string Human() const;
  // {"code":503,"delay":0.200}, {"error":NAME,"text":...,"delay":...}, {"never":true}.
  std::string Json() const;
};

// One "answer" command: for calls answering `response_to` (any call when unset); `once`: it
// answers one call and is gone.
struct Rule {
  std::optional<std::string> response_to;
  bool once = false;
  Answer answer;
};

// The rules in force. The newest rule that matches a call answers it; a call no rule matches
// gets the default answer (code `default_code`, at once).
class AnswerRules {
 public:
  explicit AnswerRules(int32_t default_code) { default_answer_.code = default_code; }

  const Answer& default_answer() const { return default_answer_; }
  // Runs an "answer" command (its words after "answer"): a new rule, or "reset", which drops
  // them all. An empty text, else what is wrong with it (then nothing changed).
  std::string Command(std::vector<std::string> args);
  // The answer to a call answering `response_to`; a --once rule that answers it is used up.
  Answer For(const std::string& response_to);

 private:
  Answer default_answer_;
  std::vector<Rule> rules_;
};

}  // namespace tarnwick::stub
