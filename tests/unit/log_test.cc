#include "log/log.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::log {
namespace {

// Captures what the logger writes, in an anonymous file (a pipe would fill up).
class Capture {
 public:
  Capture() : fd_(memfd_create("log", MFD_CLOEXEC)), old_(SetOutputFd(fd_)) {}
  ~Capture() {
    SetOutputFd(old_);
    close(fd_);
  }
  std::string Take() {
    SetOutputFd(old_);
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
  int old_;
};

TEST(ParseLevel, MatchesAfterUpperCasing) {
  struct Case {
    const char* text;
    Level want;
  };
  for (const Case& c :
       {Case{"error", Level::kError}, Case{"WARN", Level::kWarn}, Case{"Info", Level::kInfo},
        Case{"debug", Level::kDebug}, Case{"tRaCe", Level::kTrace}}) {
    auto [level, err] = ParseLevel(c.text);
    EXPECT_FALSE(err) << c.text;
    EXPECT_EQ(level, c.want) << c.text;
  }
  for (const char* bad : {"", "verbose", "Verbose", "warning", " info", "info "}) {
    auto [level, err] = ParseLevel(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Text(), std::string("invalid level value: ") + bad);
  }
}

TEST(Logger, LineFormatAndThreshold) {
  SetLevel(Level::kInfo);
  Capture cap;
  Info("shown");
  Debug("hidden");
  Err("already ends\n");
  Trace("hidden too");
  const std::string out = cap.Take();
  SetLevel(Level::kError);
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_TRUE(std::regex_search(lines[0], line));
  EXPECT_EQ(lines[0].substr(20), "shown");
  EXPECT_EQ(lines[1].substr(20), "already ends");
  EXPECT_EQ(start, out.size());  // nothing after the last newline
}

TEST(Logger, ThresholdDefaultsToError) {
  EXPECT_EQ(GetLevel(), Level::kError);
  EXPECT_TRUE(Enabled(Level::kError));
  EXPECT_FALSE(Enabled(Level::kWarn));
}

TEST(Logger, LinesFromManyThreadsNeverMix) {
  SetLevel(Level::kInfo);
  Capture cap;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) Info(std::to_string(t) + payload);
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = cap.Take();
  SetLevel(Level::kError);
  size_t count = 0;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string l = out.substr(start, nl - start);
    ASSERT_EQ(l.size(), 20u + 1 + payload.size()) << l;
    EXPECT_EQ(l.substr(21), payload);
    ++count;
  }
  EXPECT_EQ(count, 400u);
}

TEST(LoggerDeathTest, FatalWritesWhateverTheThresholdAndExits1) {
  SetLevel(Level::kError);
  EXPECT_EXIT(
      Fatal("error: cannot connect: boom"), testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} error: cannot connect: boom\n$");
}

}  // namespace
}  // namespace tarnwick::log

namespace tarnwick::log {
namespace {

// Ids and metadata come from the bus: whatever they hold, a line stays a line.
TEST(Logger, ControlCharactersAreEscaped) {
  struct Case {
    std::string message, want;
  };
  const Case cases[] = {
      {"id = a\nb", "id = a\\x0ab"},
      {"id = a\r\nforged 2024/01/01 00:00:00 line\n",
       "id = a\\x0d\\x0aforged 2024/01/01 00:00:00 line"},
      {std::string("nul \0 del \x7f esc \x1b[2J", 20), "nul \\x00 del \\x7f esc \\x1b[2J"},
      {"tab\tstays, unicode stays: caf\xc3\xa9 \xf0\x9f\x98\x80",
       "tab\tstays, unicode stays: caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\n", ""},
      {"two\n\n", "two\\x0a"},
  };
  for (const Case& c : cases) {
    const std::string line = FormatLine(c.message);
    EXPECT_EQ(line.substr(20), c.want + "\n") << c.want;
  }
}

}  // namespace
}  // namespace tarnwick::log
