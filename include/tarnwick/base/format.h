// The printing rules of log lines and command-line messages:
//   FormatBytes      bytes as decimal values in brackets: "[104 105]", "[]"
//   FormatStringMap  a map in source-like form, keys ascending:
//                    StringMap{"a":"1", "b":"2"}
//   Quote            a string in double quotes with backslash escapes
//   Shortened        outside text cut to a size a log line can carry
#pragma once

#include <string>
#include <string_view>

#include "tarnwick/base/types.h"

namespace tarnwick {

std::string FormatBytes(const Bytes& data);
std::string FormatBytes(std::string_view data);
// Appends what FormatBytes(data) returns to `out`, without a second copy of
// a long text.
void AppendFormattedBytes(std::string& out, std::string_view data);

std::string FormatStringMap(const StringMap& m);

// Quotes `s`: printable characters stand as they are, '"' and '\\' are
// escaped, control characters use \a \b \f \n \r \t \v or \xNN / \uNNNN, and
// bytes that are not valid UTF-8 become \xNN, so the result is always one
// line of valid UTF-8.
std::string Quote(std::string_view s);

// Text that a caller controls (an id, metadata, data), as a log line shows
// it: whole up to `max` bytes, else its first bytes, cut at a character's
// start, and "... (N bytes left out)". A peer must not be able to write
// megabytes into the log with one call.
inline constexpr size_t kLoggedTextMax = 4096;
std::string Shortened(std::string_view text, size_t max = kLoggedTextMax);

}  // namespace tarnwick
