/*
 * Validates UTF-8 one sequence at a time: the lead byte sets the length and the second byte's
 * range, and IsUtf8 advances by each returned length.
 */
#include "tools/stub/utf8.h"

namespace tarnwick::stub {

size_t Utf8SequenceAt(std::string_view s, size_t i, size_t* bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
  if (b0 < 0x80) return 1;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    // e0 9f bf would be U+07FF, which fits in two bytes.
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    // Past the end b is 0, below either minimum, so a cut-off e2 82 fails with *bad = 2.
    const auto b = i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) {
      *bad = k;
      return 0;
    }
  }
  return len;
}

bool IsUtf8(std::string_view s) {
  size_t bad = 0;
  for (size_t i = 0, len; i < s.size(); i += len) {
    len = Utf8SequenceAt(s, i, &bad);
    if (len == 0) return false;
  }
  return true;
}

}  // namespace tarnwick::stub
