// ParseInt64 against a plain reference reading of the integer syntax: the
// same inputs are accepted, with the same value, and refused inputs fail
// with the same reason.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "echo/flags.h"

namespace {

using tarnwick::Result;
using tarnwick::echo::kParseError;
using tarnwick::echo::kRangeError;
using tarnwick::echo::ParseInt64;

enum class Kind { kOk, kSyntax, kRange };

struct Expected {
  Kind kind = Kind::kSyntax;
  int64_t value = 0;
};

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `s` is one or more digits of `base`, groups of them joined by
// single underscores: "1", "1_2", never "", "_1", "1_", "1__2".
bool DigitGroups(std::string_view s, int base) {
  if (s.empty()) return false;
  bool prev_digit = false;
  for (char c : s) {
    if (c == '_') {
      if (!prev_digit) return false;
      prev_digit = false;
      continue;
    }
    const int d = Digit(c);
    if (d < 0 || d >= base) return false;
    prev_digit = true;
  }
  return prev_digit;
}

// The integer syntax read step by step: sign; then "0x"/"0o"/"0b" (either
// case) followed by an optional "_" and digit groups, or a "0" that starts an
// octal number of two or more digits, or a decimal number. The magnitude is
// summed in 128 bits and capped, so it never wraps.
Expected Reference(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  std::string_view digits = s;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    digits = s.substr(2);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    digits = s.substr(2);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    digits = s.substr(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;  // the leading zero is itself one of the digits
  }
  if (digits.size() != s.size() && !digits.empty() && digits.front() == '_') {
    digits.remove_prefix(1);  // "0x_1F": one underscore after a prefix
  }
  if (!DigitGroups(digits, base)) return {Kind::kSyntax, 0};

  const __int128 cap = static_cast<__int128>(1) << 64;
  __int128 magnitude = 0;
  for (char c : digits) {
    if (c == '_') continue;
    magnitude = magnitude * base + Digit(c);
    if (magnitude > cap) magnitude = cap;
  }
  const __int128 value = neg ? -magnitude : magnitude;
  if (value < INT64_MIN || value > INT64_MAX) return {Kind::kRange, 0};
  return {Kind::kOk, static_cast<int64_t>(value)};
}

[[noreturn]] void Fail(std::string_view input, const char* what, const Result<int64_t>& got,
                       const Expected& want) {
  std::fprintf(stderr,
               "ParseInt64 mismatch (%s)\n  input (%zu bytes): [%.*s]\n  got: value=%lld "
               "error=[%s]\n  want: kind=%d value=%lld\n",
               what, input.size(), static_cast<int>(input.size()), input.data(),
               static_cast<long long>(got.value), got.err.Text().c_str(),
               static_cast<int>(want.kind), static_cast<long long>(want.value));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Result<int64_t> got = ParseInt64(text);
  const Expected want = Reference(text);
  switch (want.kind) {
    case Kind::kOk:
      if (got.err) Fail(text, "refused a valid number", got, want);
      if (got.value != want.value) Fail(text, "wrong value", got, want);
      // The decimal form of the value reads back to it.
      if (const Result<int64_t> again = ParseInt64(std::to_string(got.value));
          again.err || again.value != got.value) {
        Fail(text, "decimal form does not read back", again, want);
      }
      break;
    case Kind::kSyntax:
      if (!got.err || got.err.Text() != kParseError) Fail(text, "want a syntax error", got, want);
      break;
    case Kind::kRange:
      if (!got.err || got.err.Text() != kRangeError) Fail(text, "want a range error", got, want);
      break;
  }
  return 0;
}
