#include "flags.h"

#include <limits>
#include <string>
#include <utility>

#include "tarnwick/base/format.h"

namespace tarnwick::echo {

namespace {

// The value of digit character c, or 99 for anything else.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return {true, {}};
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return {false, {}};
  }
  return {false, Error::WithCode(ErrorCode::kInvalidArgument, std::string(kParseError))};
}

// Command-line text as shown in an error message: as it is when it prints as
// one plain line, quoted with escapes otherwise (a line break, a control
// character, bytes that are not UTF-8, a quote or backslash), so that the
// message stays one line whatever was typed.
std::string Shown(std::string_view text) {
  std::string quoted = Quote(text);
  // Every escape is longer than what it stands for.
  if (quoted.size() == text.size() + 2) return std::string(text);
  return quoted;
}

}  // namespace

Result<int64_t> ParseByteSize(std::string_view s) {
  int shift = 0;
  if (!s.empty()) {
    switch (s.back()) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
      case 'T':
        shift = 40;
        break;
      default:
        break;
    }
    if (shift > 0) s.remove_suffix(1);
  }
  auto [n, err] = ParseInt64(s);
  if (err) return {0, err};
  const int64_t limit = std::numeric_limits<int64_t>::max() >> shift;
  if (n > limit || n < -limit) {
    return {0, Error::WithCode(ErrorCode::kInvalidArgument, std::string(kRangeError))};
  }
  return {n * (int64_t{1} << shift), Error()};
}

Result<int64_t> ParseInt64(std::string_view s) {
  const auto fail = [](std::string_view why) {
    return Result<int64_t>{0, Error::WithCode(ErrorCode::kInvalidArgument, std::string(why))};
  };

  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }

  // A base prefix counts as a digit for the underscore rule, so "0x_1F" and
  // "0_7" are fine. "0x", "0o" and "0b" need digits of their own; the leading
  // "0" of plain octal is itself a digit.
  int base = 10;
  bool explicit_prefix = false;
  if (s.size() >= 2 && s[0] == '0') {
    explicit_prefix = true;
    switch (Lower(s[1])) {
      case 'x':
        base = 16;
        break;
      case 'o':
        base = 8;
        break;
      case 'b':
        base = 2;
        break;
      default:
        base = 8;
        explicit_prefix = false;
        break;
    }
    s.remove_prefix(explicit_prefix ? 2 : 1);
  }
  const bool had_prefix = base != 10;

  // Syntax first, so that a bad character wins over a value out of range.
  bool after_digit = had_prefix;
  bool saw_digit = false;
  for (char c : s) {
    if (c == '_') {
      if (!after_digit) return fail(kParseError);
      after_digit = false;
      continue;
    }
    if (DigitValue(c) >= base) return fail(kParseError);
    after_digit = true;
    saw_digit = true;
  }
  if (!after_digit || (explicit_prefix && !saw_digit)) return fail(kParseError);

  // The magnitude may reach 2^63 only for a negative number.
  const uint64_t limit = (uint64_t{1} << 63) - (neg ? 0 : 1);
  const auto ubase = static_cast<uint64_t>(base);
  uint64_t magnitude = 0;
  for (char c : s) {
    if (c == '_') continue;
    const auto d = static_cast<uint64_t>(DigitValue(c));
    if (magnitude > (limit - d) / ubase) return fail(kRangeError);
    magnitude = magnitude * ubase + d;
  }
  // Unsigned negation read back as two's complement also covers the minimum.
  return {static_cast<int64_t>(neg ? uint64_t{0} - magnitude : magnitude), {}};
}

void FlagSet::Define(std::string name, Target target, std::string default_text, std::string usage) {
  flags_.insert_or_assign(std::move(name), Flag{target, std::move(default_text), std::move(usage)});
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  std::string shown = def.empty() ? std::string() : Quote(def);
  *target = std::move(def);
  Define(std::move(name), target, std::move(shown), std::move(usage));
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  Define(std::move(name), target, def ? "true" : "", std::move(usage));
}

void FlagSet::Duration(std::string name, echo::Duration* target, echo::Duration def,
                       std::string usage) {
  *target = def;
  Define(std::move(name), target, def.count() == 0 ? "" : FormatDuration(def), std::move(usage));
}

void FlagSet::Int64(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  Define(std::move(name), target, def == 0 ? "" : std::to_string(def), std::move(usage));
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  const auto fail = [](std::string text) { return ParseResult{Outcome::kError, std::move(text)}; };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--": the end of the options
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + Shown(arg));
    }

    bool has_value = false;
    std::string value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      has_value = true;
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }

    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return {Outcome::kHelp, {}};
      std::string dashed = "-";  // built in place: GCC 12 misreports "-" + string (-Wrestrict)
      dashed += name;
      return fail("flag provided but not defined: " + Shown(dashed));
    }
    const Flag& flag = it->second;

    if (bool* const* target = std::get_if<bool*>(&flag.target)) {
      // A boolean never takes the next argument as its value.
      if (!has_value) {
        **target = true;
        continue;
      }
      const Result<bool> r = ParseBool(value);
      if (r.err) {
        return fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) + ": " +
                    r.err.Text());
      }
      **target = r.value;
      continue;
    }

    // Any other kind takes the next argument whatever it looks like.
    if (!has_value) {
      if (i + 1 == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    Error err;
    if (auto* target = std::get_if<std::string*>(&flag.target)) {
      **target = value;
    } else if (auto* target = std::get_if<int64_t*>(&flag.target)) {
      const Result<int64_t> r = ParseInt64(value);
      if (!r.err) **target = r.value;
      err = r.err;
    } else if (auto* target = std::get_if<echo::Duration*>(&flag.target)) {
      // The caller learns only that the text is not a duration.
      const Result<echo::Duration> r = ParseDuration(value);
      if (r.err)
        err = Error::WithCode(ErrorCode::kInvalidArgument, std::string(kParseError));
      else
        **target = r.value;
    }
    if (err) {
      return fail("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                  err.Text());
    }
  }
  return {Outcome::kOk, {}};
}

std::string FlagSet::Usage(std::string_view program_name) const {
  std::string out = "Usage of ";
  out += program_name;
  out += ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -";
    out += name;
    if (std::holds_alternative<std::string*>(flag.target)) out += " string";
    if (std::holds_alternative<int64_t*>(flag.target)) out += " int";
    if (std::holds_alternative<echo::Duration*>(flag.target)) out += " duration";
    out += "\n    \t";
    // Later lines of a multi-line usage text keep the same indent.
    for (char c : flag.usage) {
      out.push_back(c);
      if (c == '\n') out += "    \t";
    }
    if (!flag.default_text.empty()) {
      out += " (default ";
      out += flag.default_text;
      out += ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace tarnwick::echo
