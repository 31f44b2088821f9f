// The logger's inner pieces that its tests and the library's own test
// fixtures reach: not installed, not for programs.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick/log/log.h"

namespace tarnwick::log {

// Formats one line as it would be written: the local date and time, then
// `prefix` and the message, with a newline added unless it ends in one.
std::string FormatLine(std::string_view message);
std::string FormatLine(std::string_view message, std::string_view prefix);

// Whether `fd` is the stream JOURNAL_STREAM names.
bool IsJournalStream(int fd);

// Redirects output to another descriptor; returns the previous one.
// Whether the new output is the journal is looked at again.
// Lines logged before the call go to the previous descriptor: the call first
// waits (a few seconds at most) until they are written, so the caller may
// read or close that descriptor afterwards.
int SetOutputFd(int fd);

}  // namespace tarnwick::log
