#include "tarnwick/base/format.h"
#include "base/format_internal.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tarnwick {

namespace {

// "0 ", "1 ", ... "255 ": each byte's text with its separator, built once.
struct ByteTexts {
  char text[256][4];
  uint8_t len[256];
  ByteTexts() {
    for (int b = 0; b < 256; ++b) {
      len[b] = static_cast<uint8_t>(std::snprintf(text[b], sizeof text[b], "%d", b));
    }
  }
};

template <typename It>
void AppendByteRange(std::string& out, It begin, It end) {
  static const ByteTexts kTexts;
  const size_t start = out.size();
  const size_t n = static_cast<size_t>(end - begin);
  // The exact length first: the printout of megabytes of data is written
  // once, into memory of its own size (a bound of four characters a byte
  // would have the string zero and fault in four times as much). A few
  // more for the last text's three-byte copy and for a short mark a caller
  // may add (" ..."), so that neither moves the text.
  size_t len = 2 + (n > 0 ? n - 1 : 0);
  for (It it = begin; it != end; ++it) len += kTexts.len[static_cast<uint8_t>(*it)];
  out.resize(start + len + 8);
  char* p = out.data() + start;
  *p++ = '[';
  for (It it = begin; it != end; ++it) {
    if (it != begin) *p++ = ' ';
    const auto b = static_cast<uint8_t>(*it);
    std::memcpy(p, kTexts.text[b], 3);
    p += kTexts.len[b];
  }
  *p++ = ']';
  out.resize(static_cast<size_t>(p - out.data()));
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xf]);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not a valid, shortest-form encoding of a scalar value.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len;
  uint32_t v;
  uint32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, v = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, v = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3f);
  }
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return len;
}

// Characters that would break a line or hide text if printed as they are:
// C0 and C1 controls, DEL, and the invisible separators and format marks.
bool IsPrintable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
  if (cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) return false;
  if (cp >= 0x200b && cp <= 0x200f) return false;
  if (cp >= 0x202a && cp <= 0x202e) return false;
  if (cp >= 0x2060 && cp <= 0x206f) return false;
  if (cp >= 0xfff9 && cp <= 0xfffb) return false;
  if ((cp & 0xfffe) == 0xfffe) return false;  // noncharacters U+xxFFFE/F
  return true;
}

}  // namespace

std::string FormatBytes(const Bytes& data) {
  std::string out;
  AppendByteRange(out, data.begin(), data.end());
  return out;
}

std::string FormatBytes(std::string_view data) {
  std::string out;
  AppendByteRange(out, data.begin(), data.end());
  return out;
}

void AppendFormattedBytes(std::string& out, std::string_view data) {
  AppendByteRange(out, data.begin(), data.end());
}

std::string FormatStringMap(const StringMap& m) {
  std::string out = "StringMap{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += Quote(k);
    out.push_back(':');
    out += Quote(v);
  }
  out.push_back('}');
  return out;
}

std::string Shortened(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t keep = max;
  // Not inside a UTF-8 sequence: back to the byte that starts it.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out(text.substr(0, keep));
  out += "... (" + std::to_string(text.size() - keep) + " bytes left out)";
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(s, i, &cp);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += "\\x";
          AppendHex(out, cp, 2);
        } else if (cp <= 0xffff) {
          out += "\\u";
          AppendHex(out, cp, 4);
        } else {
          out += "\\U";
          AppendHex(out, cp, 8);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

bool IsPlainAscii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
#ifdef __SSE2__
  // Sixteen bytes at a time: a byte with its high bit set, or a zero byte
  // (made all ones by the comparison), sets a bit of the mask.
  const __m128i zero = _mm_setzero_si128();
  int mask = 0;
  for (; n >= 16; p += 16, n -= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    mask |= _mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, zero)));
  }
  if (mask != 0) return false;
#endif
  // Eight bytes at a time: a high bit set, or a zero byte, in any of them.
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  uint64_t bad = 0;
  auto check = [&](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, 8);
    bad |= (w | ((w - kOnes) & ~w)) & kHighs;
  };
  for (; n >= 8; p += 8, n -= 8) check(p);
  if (n > 0 && s.size() >= 8) {
    // The last few bytes: the string's last eight, some looked at again.
    check(s.data() + s.size() - 8);
    n = 0;
  }
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<unsigned char>(*p);
    bad |= (c == 0 || c >= 0x80) ? 1 : 0;
  }
  return bad == 0;
}

}  // namespace tarnwick
