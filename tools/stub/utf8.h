// UTF-8 as the Unicode standard defines it (its table 3-7): what dispatcher-stub checks a
// command's words against and mends in its JSON output.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::stub {

// The length of the well-formed UTF-8 sequence that starts at s[i] (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when there is none; then *bad is the length of the
// maximal subpart there, the bytes one U+FFFD stands for (1 to 3).
size_t Utf8SequenceAt(std::string_view s, size_t i, size_t* bad);
// Whether all of `s` is well-formed UTF-8.
bool IsUtf8(std::string_view s);

}  // namespace tarnwick::stub
