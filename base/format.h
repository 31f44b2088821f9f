// The printing rules of log lines and command-line messages:
//   FormatBytes      bytes as decimal values in brackets: "[104 105]", "[]"
//   FormatStringMap  a map in source-like form, keys ascending:
//                    StringMap{"a":"1", "b":"2"}
//   Quote            a string in double quotes with backslash escapes
#pragma once

#include <string>
#include <string_view>

#include "base/types.h"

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

// True when `s` holds only ASCII characters other than NUL: text that is
// valid UTF-8 and a valid D-Bus string as it stands. Fast on long texts.
bool IsPlainAscii(std::string_view s);

}  // namespace tarnwick
