/*
 * Turns the text of a command line into words and typed values, and rejects what does not fit.
 * ParseLine sorts a line into nothing, a note or a command and leaves the word splitting to Split;
 * the other functions check or convert single words once a command knows what each should be.
 * Failures are reported by return value, and Split and ParseHex may leave partial results in their
 * output then.
 */
#include "tools/stub/commands.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "tarnwick/base/format.h"
#include "tools/stub/utf8.h"

namespace tarnwick::stub {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ParseLine(std::string_view line, CommandLine* out) {
  *out = CommandLine();
  // Comments and notes are taken as they are, not split into words (a note may hold an
  // apostrophe).
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos || line[first] == '#') return "";
  if (line.compare(first, 4, "note") == 0 &&
      (line.size() == first + 4 || line[first + 4] == ' ' || line[first + 4] == '\t')) {
    out->kind = CommandLine::kNote;
    // One separator after the word is dropped and the rest kept: two blanks before the text leave
    // one in the note. The view points into `line`, so the caller's buffer must outlive its use.
    out->note = line.size() > first + 5 ? line.substr(first + 5) : "";
    return "";
  }
  std::string error;
  if (!Split(line, &out->words, &error)) return error;
  if (out->words.empty()) return "";
  // The mark must be a word of its own; `!get` stays one word and is taken as a command name.
  if (out->words[0] == "!") {
    out->expect_error = true;
    out->words.erase(out->words.begin());
    const auto& words = out->words;
    if (words.empty() || (words[0] != "dispatch" && words[0] != "cancel" && words[0] != "get")) {
      return "! goes before dispatch, cancel or get";
    }
  }
  out->kind = CommandLine::kWords;
  return "";
}

bool Split(std::string_view line, std::vector<std::string>* words, std::string* error) {
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) return true;
    std::string word;
    char quote = 0;
    while (i < n) {
      const char c = line[i];
      // A blank ends the word only outside quotes, and a closing quote does not end it, so a"b c"d
      // is the single word `ab cd`.
      if (quote == 0 && (c == ' ' || c == '\t')) break;
      if (quote == '\'') {
        if (c == '\'') {
          quote = 0;
        } else {
          word += c;
        }
        ++i;
        continue;
      }
      if (c == '\\') {
        if (i + 1 >= n) {
          *error = "a backslash ends the line";
          return false;
        }
        const char e = line[i + 1];
        // Steps past the backslash and its letter, so for \x41 `i` is now at the 4; the digits
        // give 4 * 16 + 1 = 65, an `A`.
        i += 2;
        switch (e) {
          case 'n':
            word += '\n';
            break;
          case 't':
            word += '\t';
            break;
          case 'r':
            word += '\r';
            break;
          case '0':
            word += '\0';
            break;
          case 'x': {
            const int hi = i < n ? HexDigit(line[i]) : -1;
            const int lo = i + 1 < n ? HexDigit(line[i + 1]) : -1;
            if (hi < 0 || lo < 0) {
              *error = "\\x needs two hex digits";
              return false;
            }
            word += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
          }
          default:
            word += e;
        }
        continue;
      }
      if (c == '"' || c == '\'') {
        if (quote == 0) {
          quote = c;
        } else if (quote == c) {
          quote = 0;
        } else {
          word += c;
        }
        ++i;
        continue;
      }
      word += c;
      ++i;
    }
    if (quote != 0) {
      *error = std::string("unterminated ") + (quote == '"' ? "double" : "single") + " quote";
      return false;
    }
    // Reached for a bare "" as well, which yields an empty word instead of none.
    words->push_back(std::move(word));
  }
}

bool ParseHex(const std::string& text, Bytes* out, std::string* error) {
  int hi = -1;
  for (const char c : text) {
    if (c == ' ' || c == ':') {
      // A separator between the two digits of a byte stops the loop with `hi` still set, which the
      // check below reports: `a b` fails, `0a:ff` gives 10 and 255.
      if (hi >= 0) break;
      continue;
    }
    const int d = HexDigit(c);
    if (d < 0) {
      *error = "not a hex digit in --hex data: " + Quote(std::string(1, c));
      return false;
    }
    if (hi < 0) {
      hi = d;
    } else {
      out->push_back(static_cast<uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  if (hi >= 0) {
    *error = "--hex data has an odd number of digits (or a lone digit between separators)";
    return false;
  }
  return true;
}

bool ParseSeconds(const std::string& text, double* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // strtod leaves `end` at the terminator for an empty text, hence the separate test; !(v >= 0)
  // also rejects NaN, which v < 0 would let through.
  if (text.empty() || *end != '\0' || errno != 0 || !(v >= 0) || v > 1e6) return false;
  *out = v;
  return true;
}

bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  char* end = nullptr;
  errno = 0;
  // Base 0 picks the base from the prefix: 0x10 is 16 and 010 is 8.
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max) return false;
  *out = v;
  return true;
}

bool IsErrorName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  size_t elements = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string element = name.substr(start, dot == std::string::npos ? dot : dot - start);
    if (element.empty() || (element[0] >= '0' && element[0] <= '9')) return false;
    for (const char c : element) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    ++elements;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return elements >= 2;
}

bool IsText(std::string_view s) { return IsUtf8(s) && s.find('\0') == std::string_view::npos; }

}  // namespace tarnwick::stub
