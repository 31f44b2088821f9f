// The printing of outside bytes and text, base/format.h, on arbitrary input:
//  - Quote gives one line of valid UTF-8 in double quotes, with no raw
//    control or line-breaking character, and decoding its escapes gives the
//    input back byte for byte;
//  - FormatBytes, both overloads, gives the decimal byte values in brackets.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/base/format.h"

namespace {

// One decoded UTF-8 character: its code point and length, or nothing for a
// byte sequence that is not the shortest encoding of a scalar value.
struct Char {
  uint32_t cp;
  size_t len;
};

std::optional<Char> DecodeOne(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xc0) == 0x80; };
  if (b(0) < 0x80) return Char{b(0), 1};
  if (b(0) >= 0xc2 && b(0) <= 0xdf && cont(1)) {
    return Char{(uint32_t{b(0)} & 0x1f) << 6 | (b(1) & 0x3f), 2};
  }
  if (b(0) >= 0xe0 && b(0) <= 0xef && cont(1) && cont(2)) {
    const uint32_t cp =
        (uint32_t{b(0)} & 0x0f) << 12 | (uint32_t{b(1)} & 0x3f) << 6 | (b(2) & 0x3f);
    if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    return Char{cp, 3};
  }
  if (b(0) >= 0xf0 && b(0) <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    const uint32_t cp = (uint32_t{b(0)} & 0x07) << 18 | (uint32_t{b(1)} & 0x3f) << 12 |
                        (uint32_t{b(2)} & 0x3f) << 6 | (b(3) & 0x3f);
    if (cp < 0x10000 || cp > 0x10ffff) return std::nullopt;
    return Char{cp, 4};
  }
  return std::nullopt;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::optional<uint32_t> Hex(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[i + k];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;  // Quote writes lower-case hex digits only
    }
    v = v << 4 | d;
  }
  return v;
}

[[noreturn]] void Fail(std::string_view input, std::string_view quoted, const char* what) {
  std::fprintf(stderr, "Quote: %s\n  input (%zu bytes): [%.*s]\n  output: [%.*s]\n", what,
               input.size(), static_cast<int>(input.size()), input.data(),
               static_cast<int>(quoted.size()), quoted.data());
  std::abort();
}

// Undoes the escapes of a quoted text; nothing for anything Quote never
// writes (an unescaped quote inside, an unknown escape, a \u that names a
// surrogate or a code point beyond U+10FFFF).
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  size_t i = 0;
  while (i < q.size()) {
    const char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'x': {
        const auto v = Hex(q, i, 2);
        if (!v) return std::nullopt;
        out.push_back(static_cast<char>(*v));
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        const size_t n = e == 'u' ? 4 : 8;
        const auto v = Hex(q, i, n);
        if (!v || *v > 0x10ffff || (*v >= 0xd800 && *v <= 0xdfff)) return std::nullopt;
        AppendUtf8(out, *v);
        i += n;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Characters that end or break a line, or control a terminal, when written
// raw: C0 controls, DEL, C1 controls, and the Unicode line and paragraph
// separators.
bool BreaksLine(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = tarnwick::Quote(input);

  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    Fail(input, quoted, "not in double quotes");
  }
  for (size_t i = 0; i < quoted.size();) {
    const auto ch = DecodeOne(quoted, i);
    if (!ch) Fail(input, quoted, "output is not valid UTF-8");
    if (BreaksLine(ch->cp)) Fail(input, quoted, "raw control character in the output");
    i += ch->len;
  }

  const auto back = Unquote(quoted);
  if (!back) Fail(input, quoted, "output does not decode");
  if (*back != input) Fail(input, quoted, "decoding does not give the input back");

  // Plain printable ASCII needs no escapes: the quotes are all that is added.
  bool plain = true;
  for (char c : input) plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  if (plain && quoted != "\"" + input + "\"") Fail(input, quoted, "escaped a plain character");

  std::string bytes = "[";
  for (size_t i = 0; i < input.size(); ++i) {
    if (i > 0) bytes += ' ';
    bytes += std::to_string(static_cast<unsigned char>(input[i]));
  }
  bytes += ']';
  const std::string from_view = tarnwick::FormatBytes(std::string_view(input));
  if (from_view != bytes) Fail(input, from_view, "FormatBytes(string_view) differs from [b b ...]");
  const std::string from_vector =
      tarnwick::FormatBytes(tarnwick::Bytes(input.begin(), input.end()));
  if (from_vector != bytes) Fail(input, from_vector, "FormatBytes(Bytes) differs from [b b ...]");
  return 0;
}
