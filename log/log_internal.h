// The logger's inner pieces that its tests and the library's own test
// fixtures reach: not installed, not for programs.
#pragma once

#include <sys/uio.h>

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

// Whether lines go to the journal by its native protocol now: the output is
// the journal's stream and the journal's socket is there (or a test's
// sender stands in for it, see SetJournalSender).
bool UsesNativeJournal();

// Appends "NAME=value\n" to an entry's fields, with the value shortened and
// its control characters escaped as a line's text is (so that no value
// holds a newline). An empty value adds nothing.
void AppendJournalField(std::string& fields, std::string_view name, std::string_view value);

// What sends an entry to the journal: sd_journal_sendv's form, 0 or a
// negative errno. A test sets its own, which then counts as a reachable
// journal whenever the output is the journal's stream; null restores
// sd_journal_sendv and the check for the journal's socket. Takes effect
// for the output set next (SetOutputFd).
using JournalSender = int (*)(const struct iovec* fields, int n);
void SetJournalSender(JournalSender send);

}  // namespace tarnwick::log
