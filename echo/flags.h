// Command-line options: a small option set that reads "-name", "--name",
// "-name=value" and "-name value" arguments into variables, and prints the
// help text. Also the integer syntax the int options accept.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "duration.h"
#include "tarnwick/base/error.h"

namespace tarnwick::echo {

// The reasons a value is refused, as the error texts of ParseInt64 and as the
// tail of Parse's "invalid value" messages. ParseInt64 fails with exactly one
// of them; booleans and durations only ever fail with kParseError.
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kRangeError = "value out of range";

// Parses a signed 64-bit integer: an optional sign, then decimal digits, or
// hexadecimal after "0x"/"0X", octal after "0o"/"0O" or a leading "0" ("017"
// is 15), binary after "0b"/"0B". A single "_" may stand between digits and
// right after a base prefix ("1_000", "0x_1F"). Bad syntax fails with
// kParseError; well-formed numbers outside the range fail with
// kRangeError. Syntax is checked first, so "99999999999999999999x" is a
// syntax error.
Result<int64_t> ParseInt64(std::string_view s);

// Parses an amount of memory: a number as ParseInt64 reads it, then
// optionally K, M, G or T for KiB, MiB, GiB or TiB ("256M", "1G", "65536").
// Fails as ParseInt64 does, and with kRangeError when the bytes do not fit.
Result<int64_t> ParseByteSize(std::string_view s);

// A set of named options. Each definition stores its default into the
// target at once; Parse then overwrites targets from the arguments. Targets
// must outlive the set. Names must be non-empty and hold no "=" nor start
// with "-"; defining a name again replaces the earlier definition.
class FlagSet {
 public:
  // An option that takes a value, "-name value" or "-name=value".
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Int64(std::string name, int64_t* target, int64_t def, std::string usage);
  void Duration(std::string name, echo::Duration* target, echo::Duration def, std::string usage);
  // An option that is true when given alone ("-name"); a value can only be
  // attached with "=": 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
  void Bool(std::string name, bool* target, bool def, std::string usage);

  enum class Outcome {
    kOk,     // options read; the remaining arguments were left alone
    kHelp,   // "-h" or "-help" was given (and not defined as an option)
    kError,  // see ParseResult::error
  };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;  // one line without newline, for kError only
  };

  // Reads options from `args` (the arguments after the program name), left
  // to right, until the first argument that is not an option ("-" alone or
  // any text not starting with "-") or after a lone "--". Stops at the first
  // error; targets set by earlier arguments keep their new values.
  ParseResult Parse(const std::vector<std::string>& args);

  // The help text: "Usage of <program_name>:" and then every option in name
  // order, with its value kind, usage text and non-zero default.
  std::string Usage(std::string_view program_name) const;

 private:
  using Target = std::variant<std::string*, bool*, echo::Duration*, int64_t*>;
  struct Flag {
    Target target;
    std::string default_text;  // as shown in the help text; empty for the zero value
    std::string usage;
  };

  void Define(std::string name, Target target, std::string default_text, std::string usage);

  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace tarnwick::echo
