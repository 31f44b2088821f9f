// The process-wide levelled logger. Lines go to standard error as
//   2024/05/01 13:45:30 message
// in local time, with no level word; a newline is added unless the message
// ends in one. Each line is written whole, so lines from different threads
// never mix. Thread-safe.
//
// Build costly messages only when they will be written:
//   if (log::Enabled(log::Level::kTrace)) log::Trace("data = " + FormatBytes(d));
#pragma once

#include <string_view>

#include "base/error.h"

namespace tarnwick::log {

// From the most to the least important.
enum class Level : int { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3, kTrace = 4 };

// Parses a level name, matched after upper-casing: ERROR, WARN, INFO, DEBUG,
// TRACE. Anything else fails with "invalid level value: <text as given>".
Result<Level> ParseLevel(std::string_view text);

// The threshold: a line of level L is written when L <= threshold. Error until set.
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

void Write(Level level, std::string_view message);
inline void Err(std::string_view m) { Write(Level::kError, m); }
inline void Warn(std::string_view m) { Write(Level::kWarn, m); }
inline void Info(std::string_view m) { Write(Level::kInfo, m); }
inline void Debug(std::string_view m) { Write(Level::kDebug, m); }
inline void Trace(std::string_view m) { Write(Level::kTrace, m); }

// Writes the line whatever the threshold and ends the process at once with
// status 1, without running destructors (other threads may still be working).
[[noreturn]] void Fatal(std::string_view message);

// Formats one line as it would be written (exposed for tests).
std::string FormatLine(std::string_view message);

// Redirects output to another descriptor (tests); returns the previous one.
int SetOutputFd(int fd);

}  // namespace tarnwick::log
