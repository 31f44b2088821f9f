// The process-wide levelled logger. Lines go to standard error as
//   2024/05/01 13:45:30 message
// in local time, with no level word; a newline is added unless the message
// ends in one. Each line is written whole, so lines from different threads
// never mix. Thread-safe.
//
// When the output is the journal's stream (JOURNAL_STREAM names its device
// and inode, as systemd sets it for a service), each line starts with its
// priority as the journal reads it: <3> error, <4> warn, <6> info, <7> debug
// and trace; the journal takes the prefix off and files the line at that
// priority. On any other output the lines have no prefix.
//
// When that stream is a socket (the journal's own: not a file or pipe that
// JOURNAL_STREAM happens to name) and the journal's socket
// /run/systemd/journal/socket is there, each line goes to the journal as an
// entry of its native protocol (sd_journal_sendv) instead:
// MESSAGE is what the journal stores for the stream's line (the date and
// time, then the message), with PRIORITY, SYSLOG_IDENTIFIER (the program's
// name), MESSAGE_ID for a catalogued event (see message_ids.h), and, for a
// line logged while the library runs a job's code, the job's
// TARNWICK_DIRECTIVE, TARNWICK_MESSAGE_ID and TARNWICK_RESPONSE_ID (shortened
// as the lines shorten outside text) and, when its Dispatch came with a
// valid W3C traceparent, TRACEPARENT and TRACE_ID. An entry the journal does
// not take goes to the stream as its line instead, in its place.
//
// Logging never blocks the caller on the output: a line is formatted by the
// caller and put whole into a bounded in-memory queue, which a writer thread
// of the logger's own (started by the first line, with every signal blocked)
// writes out in order. When the output does not keep up (a log collector
// that stopped reading) and the queue is full, lines are dropped and
// counted; once the writer has caught up, a line
//   log: N lines dropped: the log output did not keep up
// takes their place. Fatal and Flush wait, for a bounded time, until what
// was queued before them is written; so does the process's normal exit.
// Code that ends the process with _exit after logging calls Flush first.
//
// Build costly messages only when they will be written:
//   if (log::Enabled(log::Level::kTrace)) log::Trace("data = " + FormatBytes(d));
#pragma once

#include <chrono>
#include <string_view>

#include "tarnwick/base/error.h"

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

// A catalogued event's MESSAGE_ID: 32 lowercase hex digits, fixed for good,
// which `journalctl -x` explains from the catalog (see message_ids.h).
struct MessageId {
  std::string_view hex;
};

void Write(Level level, std::string_view message);
// A line that reports a catalogued event: the same line, whose journal
// entry carries MESSAGE_ID `id`.
void Write(Level level, std::string_view message, MessageId id);
inline void Err(std::string_view m) { Write(Level::kError, m); }
inline void Err(std::string_view m, MessageId id) { Write(Level::kError, m, id); }
inline void Warn(std::string_view m) { Write(Level::kWarn, m); }
inline void Info(std::string_view m) { Write(Level::kInfo, m); }
inline void Debug(std::string_view m) { Write(Level::kDebug, m); }
inline void Trace(std::string_view m) { Write(Level::kTrace, m); }

// Writes the line whatever the threshold, after every line queued before it
// (waiting a few seconds at most for a stuck output), and ends the process
// with status 1 without running destructors (other threads may still be
// working).
[[noreturn]] void Fatal(std::string_view message);
[[noreturn]] void Fatal(std::string_view message, MessageId id);

// An entry for the journal alone, for an event that has no line of its own
// on standard error: written, when `level` passes the threshold, only while
// lines go to the journal as entries; elsewhere (the journal's stream
// included) nothing is written.
void JournalOnly(Level level, std::string_view message, MessageId id);

// Waits until every line queued before the call has been written, or until
// `deadline`; true when all were written. Call it before ending the process
// with _exit, so that the last lines are not lost.
bool Flush(std::chrono::steady_clock::time_point deadline);
inline bool Flush(std::chrono::milliseconds timeout) {
  return Flush(std::chrono::steady_clock::now() + timeout);
}

// Starts the writer thread now instead of at the first line. A program calls
// it at start-up, so that logging needs no new thread later, when threads may
// be scarce. False when no thread could be made; lines then wait in the queue
// and each new line tries again.
bool StartWriter();

// Whether lines go to the journal now (its stream, with their priority
// prefix, or its native protocol).
bool WritesToJournal();

}  // namespace tarnwick::log
