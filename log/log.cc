#include "tarnwick/log/log.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <new>
#include <string>

#include "internal/sync/mutex.h"
#include "internal/thread_annotations.h"
#include "log/job_context.h"
#include "log/log_internal.h"
#include "tarnwick/base/format.h"

namespace tarnwick::log {

namespace {

// How many bytes of lines may wait for the output. The queue only exists so
// that a slow or stuck output (a log collector that stopped reading) never
// holds up a thread that serves the bus; it must not turn into unbounded
// memory instead. 4 MiB holds tens of thousands of ordinary lines, enough
// for a trace-level burst of thousands of messages while a collector that
// merely pauses catches up, and less than one large payload costs the worker.
constexpr size_t kMaxQueuedBytes = 4u << 20;
// Counted per line on top of its text (the queue's own bookkeeping), so that
// a flood of short lines is bounded by the same figure.
constexpr size_t kLineOverhead = 64;
// How long the end of the process (Fatal, exit) and SetOutputFd wait for a
// stuck output before they go on without it.
constexpr auto kEndWait = std::chrono::seconds(2);
// The writer only calls write, poll and sd_journal_sendv (which keeps a few
// iovecs a field on the stack).
constexpr size_t kWriterStack = 256 * 1024;

// Where the journal takes entries of its native protocol (sd_journal_sendv
// sends there).
constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

std::atomic<int> g_level{static_cast<int>(Level::kError)};
std::atomic<int> g_fd{STDERR_FILENO};

// What the output is to the journal. Looked at once per output (at the
// first line, and again when the output changes): the environment and the
// descriptor do not change under a running program, and a journal whose
// socket went away later is met by each line's fallback to the stream.
enum JournalMode : int {
  kUnknown = -1,  // not yet looked at
  kNone = 0,      // not the journal: lines as they always were
  kStream = 1,    // the journal's stream: lines with their priority prefix
  kNative = 2,    // the stream, and the journal's socket for entries with fields
};
std::atomic<int> g_journal{kUnknown};
// A test's stand-in for sd_journal_sendv, or null.
std::atomic<JournalSender> g_sender{nullptr};

// The priority prefix the journal reads off the start of a line (syslog's
// numbers, as systemd's own services write them to standard error).
std::string_view PriorityPrefix(Level level) {
  switch (level) {
    case Level::kError:
      return "<3>";
    case Level::kWarn:
      return "<4>";
    case Level::kInfo:
      return "<6>";
    case Level::kDebug:
    case Level::kTrace:
      break;
  }
  return "<7>";
}

JournalMode LookUpJournal(int fd) {
  if (!IsJournalStream(fd)) return kNone;
  if (g_sender.load(std::memory_order_relaxed) != nullptr) return kNative;
  // The journal's own stream is a socket it accepted; a file or pipe that
  // JOURNAL_STREAM happens to name gets the prefixed lines, as it always did.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return kStream;
  return stat(kJournalSocket, &st) == 0 && S_ISSOCK(st.st_mode) ? kNative : kStream;
}

int Mode() {
  int mode = g_journal.load(std::memory_order_relaxed);
  if (mode == kUnknown) {
    mode = LookUpJournal(g_fd.load(std::memory_order_relaxed));
    g_journal.store(mode, std::memory_order_relaxed);
  }
  return mode;
}

// Appends `text` with its control characters written as \xNN escapes.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

bool WritesToJournal() { return Mode() != kNone; }

bool UsesNativeJournal() { return Mode() == kNative; }

void AppendJournalField(std::string& fields, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  fields += name;
  fields += '=';
  if (value.size() > kLoggedTextMax) {
    AppendEscaped(fields, Shortened(value));
  } else {
    AppendEscaped(fields, value);
  }
  fields += '\n';
}

void SetJournalSender(JournalSender send) { g_sender.store(send, std::memory_order_relaxed); }

namespace {

struct Line {
  int fd = -1;  // the output when the line was logged
  // The line as written to `fd`: with the priority prefix when the output
  // is the journal, else exactly as FormatLine makes it.
  std::string text;
  // For the journal's native protocol, the entry's fields besides MESSAGE,
  // each "NAME=value\n"; empty for a line that only goes to `fd`. The
  // entry's MESSAGE is `text` without its prefix and newline: what the
  // journal stores for the same line read from its stream.
  std::string fields;
};

// What a line counts against the queue's bound.
size_t Cost(const Line& l) { return l.text.size() + l.fields.size() + kLineOverhead; }

// The line `message` makes at `level` for the output as it is now: with
// the native entry's fields, MESSAGE_ID `id` (when not empty) and the
// fields of `job` (when not null), when the journal takes them.
Line MakeLine(Level level, std::string_view message, std::string_view id, const JobContext* job) {
  Line l;
  const int mode = Mode();
  l.text = mode == kNone ? FormatLine(message) : FormatLine(message, PriorityPrefix(level));
  if (mode == kNative) {
    l.fields.reserve(64 + id.size() + (job != nullptr ? job->JournalFields().size() : 0));
    l.fields += "PRIORITY=";
    l.fields += PriorityPrefix(level).substr(1, 1);
    l.fields += '\n';
    AppendJournalField(l.fields, "SYSLOG_IDENTIFIER", program_invocation_short_name);
    AppendJournalField(l.fields, "MESSAGE_ID", id);
    if (job != nullptr) l.fields += job->JournalFields();
  }
  return l;
}

// The queue between the threads that log and the writer thread. One for the
// process, never destroyed; every thread uses it under `mu`.
struct Queue {
  sync::Mutex mu;
  std::condition_variable wake;     // for the writer: lines were queued
  std::condition_variable written;  // for Flush: the writer wrote a batch
  std::deque<Line> lines GUARDED_BY(mu);
  size_t bytes GUARDED_BY(mu) = 0;       // of the queued lines and of those being written
  uint64_t queued GUARDED_BY(mu) = 0;    // lines accepted so far
  uint64_t done GUARDED_BY(mu) = 0;      // of those, handed to write (written, or failed)
  uint64_t dropped GUARDED_BY(mu) = 0;   // lines refused since the last notice
  bool dropping GUARDED_BY(mu) = false;  // refusing until the queue is down to half
  bool writer GUARDED_BY(mu) = false;    // a writer thread runs in this process
  bool idle GUARDED_BY(mu) = false;      // it waits on `wake`
};

Queue& Q();
void BeforeFork();
void AfterForkInParent();
void AfterForkInChild();
void FlushAtExit();

// Never destroyed: threads may still log while the process exits.
Queue& Q() {
  static Queue* q = [] {
    auto* created = new Queue;
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
    std::atexit(FlushAtExit);
    return created;
  }();
  return *q;
}

// Writes the whole text, waiting as long as the output needs; only the writer
// thread (or a process about to end) calls this.
void WriteAll(int fd, const char* p, size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking output
        pollfd pfd{fd, POLLOUT, 0};
        if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
        if ((pfd.revents & POLLNVAL) != 0) return;
        continue;
      }
      return;  // nowhere to report a failing log stream
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Whether the journal's socket is there. sd_journal_sendv does nothing and
// reports success when it is not (a journal that is not running), which
// would lose the line without a trace: the writer looks before each batch.
bool JournalSocketThere() {
  if (g_sender.load(std::memory_order_relaxed) != nullptr) return true;
  struct stat st {};
  return stat(kJournalSocket, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Sends a line's entry to the journal; false when the journal did not take
// it. Only the writer thread (or a process about to end) calls this.
bool SendEntry(const Line& l) {
  constexpr int kMaxFields = 16;
  try {
    std::string_view body = l.text;
    if (body.size() >= 4 && body[0] == '<') body = body.substr(3, body.size() - 4);
    std::string message;
    message.reserve(8 + body.size());
    message += "MESSAGE=";
    message += body;
    iovec fields[kMaxFields];
    int n = 0;
    fields[n++] = iovec{message.data(), message.size()};
    std::string_view rest = l.fields;
    while (!rest.empty() && n < kMaxFields) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      fields[n++] = iovec{const_cast<char*>(rest.data()), end};
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    const JournalSender test_sender = g_sender.load(std::memory_order_relaxed);
    return (test_sender != nullptr ? test_sender(fields, n) : sd_journal_sendv(fields, n)) >= 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Writes a batch in order. Short lines for the same output are joined into
// writes of at most PIPE_BUF bytes: fewer system calls, and each write still
// reaches a pipe shared with other processes in one piece. A line with an
// entry for the journal goes there; one the journal does not take, or all
// of them while its socket is not there, go to the output instead, each in
// its place: none is lost, and none overtakes another.
void WriteBatch(const std::deque<Line>& batch) {
  std::string chunk;
  int chunk_fd = -1;
  int journal = -1;  // whether the journal's socket is there: not looked at yet
  for (const Line& l : batch) {
    if (!l.fields.empty()) {
      if (!chunk.empty()) {
        WriteAll(chunk_fd, chunk.data(), chunk.size());
        chunk.clear();
      }
      if (journal < 0) journal = JournalSocketThere() ? 1 : 0;
      if (journal == 1 && SendEntry(l)) continue;
    }
    if (!chunk.empty() && (l.fd != chunk_fd || chunk.size() + l.text.size() > PIPE_BUF)) {
      WriteAll(chunk_fd, chunk.data(), chunk.size());
      chunk.clear();
    }
    if (l.text.size() > PIPE_BUF) {
      WriteAll(l.fd, l.text.data(), l.text.size());
      continue;
    }
    chunk_fd = l.fd;
    chunk += l.text;
  }
  if (!chunk.empty()) WriteAll(chunk_fd, chunk.data(), chunk.size());
}

void* WriterMain(void*) {
  Queue& q = Q();
  sync::MutexLock lock(q.mu);
  for (;;) {
    while (q.lines.empty()) {
      q.idle = true;
      lock.Wait(q.wake);
      q.idle = false;
    }
    std::deque<Line> batch;
    batch.swap(q.lines);
    lock.unlock();
    WriteBatch(batch);
    size_t bytes = 0;
    for (const Line& l : batch) bytes += Cost(l);
    const size_t n = batch.size();
    batch.clear();
    lock.lock();
    q.bytes -= bytes;
    q.done += n;
    q.written.notify_all();
  }
  return nullptr;
}

// fork() keeps only the calling thread: the child has no writer, and the
// lines still queued are the parent's to write. The lock is held across the
// fork so that the child does not inherit it locked by a thread it lacks.
// The lock is taken in one handler and let go in another, which the
// analysis cannot follow.
void BeforeFork() NO_THREAD_SAFETY_ANALYSIS { Q().mu.lock(); }
void AfterForkInParent() NO_THREAD_SAFETY_ANALYSIS { Q().mu.unlock(); }
void AfterForkInChild() NO_THREAD_SAFETY_ANALYSIS {
  Queue& q = Q();
  q.lines.clear();
  q.bytes = 0;
  q.done = q.queued;
  q.dropped = 0;
  q.dropping = false;
  q.writer = false;
  q.idle = false;
  // The parent's writer may have been waiting on a condition variable; its
  // state would count a waiter that does not exist here.
  new (&q.wake) std::condition_variable;
  new (&q.written) std::condition_variable;
  q.mu.unlock();
}

void FlushAtExit() { Flush(std::chrono::steady_clock::now() + kEndWait); }

bool StartWriterLocked(Queue& q) REQUIRES(q.mu) {
  if (q.writer) return true;
  // The writer must never take the process's signals (SIGTERM and SIGINT go
  // to the thread that waits for them): it starts with all of them blocked.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWriterStack);
  // It lives as long as the process; nothing waits for it to end.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, WriterMain, nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // Named before anyone can look for it (ps, tests).
  if (rc == 0) pthread_setname_np(thread, "log-writer");
  q.writer = rc == 0;
  return q.writer;
}

void PushLocked(Queue& q, int fd, Line line) REQUIRES(q.mu) {
  line.fd = fd;
  q.bytes += Cost(line);
  q.lines.push_back(std::move(line));
  ++q.queued;
}

// Puts the notice of dropped lines where they went missing.
void NoteDroppedLocked(Queue& q, int fd) REQUIRES(q.mu) {
  if (q.dropped == 0) return;
  PushLocked(q, fd,
             MakeLine(Level::kWarn,
                      "log: " + std::to_string(q.dropped) +
                          " lines dropped: the log output did not keep up",
                      {}, nullptr));
  q.dropped = 0;
}

// Queues one formatted line; `always` bypasses the bound (a fatal line).
void Enqueue(Line line, bool always) {
  Queue& q = Q();
  const int fd = g_fd.load(std::memory_order_relaxed);
  sync::MutexLock lock(q.mu);
  // Once full, the queue takes lines again only when it is down to half, so
  // that a slow output gets one notice per stall and not one per line. A
  // line bigger than the whole bound still goes when nothing else waits.
  const size_t limit = q.dropping ? kMaxQueuedBytes / 2 : kMaxQueuedBytes;
  if (!always && q.bytes != 0 && q.bytes + Cost(line) > limit) {
    q.dropping = true;
    ++q.dropped;
    return;
  }
  q.dropping = false;
  NoteDroppedLocked(q, fd);
  PushLocked(q, fd, std::move(line));
  // Without a writer the lines wait; the next line tries again.
  if (StartWriterLocked(q) && q.idle) q.wake.notify_one();
}

void CountDropped() {
  Queue& q = Q();
  sync::MutexLock lock(q.mu);
  ++q.dropped;
}

}  // namespace

Result<Level> ParseLevel(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"ERROR", Level::kError}, {"WARN", Level::kWarn},   {"INFO", Level::kInfo},
      {"DEBUG", Level::kDebug}, {"TRACE", Level::kTrace},
  };
  for (const auto& [name, level] : kNames) {
    if (upper == name) return {level, {}};
  }
  return {Level::kError, Error::WithCode(ErrorCode::kInvalidArgument,
                                         "invalid level value: " + std::string(text))};
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

bool Enabled(Level level) {
  return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

std::string FormatLine(std::string_view message) { return FormatLine(message, {}); }

bool IsJournalStream(int fd) {
  // systemd sets JOURNAL_STREAM to "<device>:<inode>" of the stream it
  // connects to the journal, both in decimal. A descriptor that is that
  // stream is the journal; a child that inherited the variable but whose
  // standard error went elsewhere (a terminal, a pipe) is not.
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr || *env == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long dev = std::strtoull(env, &end, 10);
  if (errno != 0 || end == env || *end != ':') return false;
  const char* ino_text = end + 1;
  const unsigned long long ino = std::strtoull(ino_text, &end, 10);
  if (errno != 0 || end == ino_text || *end != '\0') return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string FormatLine(std::string_view message, std::string_view prefix) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Text from the bus (ids, metadata) lands in log lines: control characters
  // are written as \xNN escapes, so every line stays one line.
  std::string_view body = message;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::string line;
  line.reserve(prefix.size() + 20 + body.size() + 1);
  line += prefix;
  line += stamp;
  AppendEscaped(line, body);
  line.push_back('\n');
  return line;
}

namespace {

void WriteWith(Level level, std::string_view message, std::string_view id) {
  if (!Enabled(level)) return;
  try {
    Enqueue(MakeLine(level, message, id, JobScope::Current()), /*always=*/false);
  } catch (const std::bad_alloc&) {
    // A line that cannot get memory is one more dropped line, not a reason
    // for the thread that logged it to fail.
    CountDropped();
  }
}

}  // namespace

void Write(Level level, std::string_view message) { WriteWith(level, message, {}); }

void Write(Level level, std::string_view message, MessageId id) {
  WriteWith(level, message, id.hex);
}

void JournalOnly(Level level, std::string_view message, MessageId id) {
  if (UsesNativeJournal()) WriteWith(level, message, id.hex);
}

bool StartWriter() {
  Queue& q = Q();
  sync::MutexLock lock(q.mu);
  return StartWriterLocked(q);
}

bool Flush(std::chrono::steady_clock::time_point deadline) {
  Queue& q = Q();
  sync::MutexLock lock(q.mu);
  NoteDroppedLocked(q, g_fd.load(std::memory_order_relaxed));
  if (q.done == q.queued) return true;
  if (!StartWriterLocked(q)) return false;
  if (q.idle) q.wake.notify_one();
  const uint64_t target = q.queued;
  return lock.WaitUntil(q.written, deadline, [&]() REQUIRES(q.mu) { return q.done >= target; });
}

void Fatal(std::string_view message) { Fatal(message, MessageId{}); }

void Fatal(std::string_view message, MessageId id) {
  Enqueue(MakeLine(Level::kError, message, id.hex, JobScope::Current()), /*always=*/true);
  if (!Flush(std::chrono::steady_clock::now() + kEndWait)) {
    // Without a writer (no thread could be made) the lines are written here;
    // with one, a stuck output has had its time.
    Queue& q = Q();
    sync::MutexLock lock(q.mu);
    if (!q.writer) WriteBatch(q.lines);
  }
  _exit(1);
}

int SetOutputFd(int fd) {
  Flush(std::chrono::steady_clock::now() + kEndWait);
  const int previous = g_fd.exchange(fd);
  g_journal.store(LookUpJournal(fd), std::memory_order_relaxed);
  return previous;
}

}  // namespace tarnwick::log
