#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace tarnwick::log {

namespace {

std::atomic<int> g_level{static_cast<int>(Level::kError)};
std::atomic<int> g_fd{STDERR_FILENO};
// Serialises writes: a write to a pipe may be split when it is large, and the
// rest of the line must follow before another thread's line.
std::mutex g_write_mu;

void WriteAll(int fd, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_write_mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log stream
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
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
  return {Level::kError, Error::New("invalid level value: " + std::string(text))};
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

bool Enabled(Level level) {
  return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

std::string FormatLine(std::string_view message) {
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
  line.reserve(20 + body.size() + 1);
  line += stamp;
  for (char c : body) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      line += "\\x";
      line.push_back(kHex[b >> 4]);
      line.push_back(kHex[b & 0xf]);
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');
  return line;
}

void Write(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  WriteAll(g_fd.load(std::memory_order_relaxed), FormatLine(message));
}

void Fatal(std::string_view message) {
  WriteAll(g_fd.load(std::memory_order_relaxed), FormatLine(message));
  _exit(1);
}

int SetOutputFd(int fd) { return g_fd.exchange(fd); }

}  // namespace tarnwick::log
