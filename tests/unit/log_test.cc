#include "tarnwick/log/log.h"
#include "log/log_internal.h"
#include "tests/output_lines.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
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
    return tarnwick::testing::OutputText(fd_);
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
    EXPECT_EQ(err.Code(), ErrorCode::kInvalidArgument) << bad;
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

// Lines written to `fd` while JOURNAL_STREAM holds `journal_stream` (unset
// when null), one of each level; the previous output and variable come back.
std::vector<std::string> LinesWithJournalStream(int fd, const char* journal_stream) {
  const char* saved = std::getenv("JOURNAL_STREAM");
  const std::string saved_value = saved != nullptr ? saved : "";
  if (journal_stream != nullptr) {
    setenv("JOURNAL_STREAM", journal_stream, 1);
  } else {
    unsetenv("JOURNAL_STREAM");
  }
  const Level saved_level = GetLevel();
  SetLevel(Level::kTrace);
  const int old = SetOutputFd(fd);
  Err("e");
  Warn("w");
  Info("i");
  Debug("d");
  Trace("t");
  SetOutputFd(old);
  SetLevel(saved_level);
  if (saved != nullptr) {
    setenv("JOURNAL_STREAM", saved_value.c_str(), 1);
  } else {
    unsetenv("JOURNAL_STREAM");
  }
  return tarnwick::testing::OutputLines(fd);
}

// The journal files a line by the priority at its start; anywhere else the
// line is exactly what it always was.
TEST(Logger, PriorityPrefixOnlyWhenTheOutputIsTheJournalStream) {
  struct Case {
    const char* name;
    // JOURNAL_STREAM from the output's device and inode.
    std::string (*stream)(const struct stat&);
    bool journal;
  };
  const Case cases[] = {
      {"matches the output",
       [](const struct stat& st) {
         return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
       },
       true},
      {"another inode",
       [](const struct stat& st) {
         return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
       },
       false},
      {"another device",
       [](const struct stat& st) {
         return std::to_string(st.st_dev + 1) + ":" + std::to_string(st.st_ino);
       },
       false},
      {"trailing text",
       [](const struct stat& st) {
         return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "x";
       },
       false},
      {"empty", [](const struct stat&) { return std::string(); }, false},
      {"unset", nullptr, false},
  };
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = memfd_create("journal", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    const std::string stream = c.stream != nullptr ? c.stream(st) : "";
    const std::vector<std::string> lines =
        LinesWithJournalStream(fd, c.stream != nullptr ? stream.c_str() : nullptr);
    close(fd);
    ASSERT_EQ(lines.size(), 5u);
    const char* prefixes[] = {"<3>", "<4>", "<6>", "<7>", "<7>"};
    const char* messages[] = {"e", "w", "i", "d", "t"};
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string rest = lines[i];
      if (c.journal) {
        ASSERT_EQ(rest.substr(0, 3), prefixes[i]) << rest;
        rest = rest.substr(3);
      }
      // Without the prefix: today's line, byte for byte.
      ASSERT_GE(rest.size(), 20u) << rest;
      EXPECT_TRUE(std::regex_match(rest.substr(0, 20), stamp)) << rest;
      EXPECT_EQ(rest.substr(20), messages[i]) << rest;
    }
  }
}

// The prefix describes the stream the line goes to: a program that changes its
// output (or whose standard error is not the journal's) is looked at again.
TEST(Logger, JournalStreamIsCheckedAgainstTheDescriptor) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  struct stat st {};
  ASSERT_EQ(fstat(p[1], &st), 0);
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  setenv("JOURNAL_STREAM", stream.c_str(), 1);
  EXPECT_TRUE(IsJournalStream(p[1]));
  EXPECT_TRUE(IsJournalStream(p[0]));  // both ends of a pipe are one inode
  const int other = memfd_create("other", MFD_CLOEXEC);
  EXPECT_FALSE(IsJournalStream(other));
  EXPECT_FALSE(IsJournalStream(-1));
  unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(IsJournalStream(p[1]));
  close(other);
  close(p[0]);
  close(p[1]);
}

TEST(Logger, ThresholdDefaultsToError) {
  EXPECT_EQ(GetLevel(), Level::kError);
  EXPECT_TRUE(Enabled(Level::kError));
  EXPECT_FALSE(Enabled(Level::kWarn));
}

// Lines are whole, and each thread's lines keep the order it logged them in.
TEST(Logger, LinesFromManyThreadsNeverMixAndKeepTheirOrder) {
  SetLevel(Level::kInfo);
  Capture cap;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) Info(std::to_string(t) + payload + std::to_string(i % 10));
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = cap.Take();
  SetLevel(Level::kError);
  size_t count = 0;
  size_t start = 0;
  int next[8] = {};
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string l = out.substr(start, nl - start);
    ASSERT_EQ(l.size(), 20u + 1 + payload.size() + 1) << l;
    EXPECT_EQ(l.substr(21, payload.size()), payload);
    const int t = l[20] - '0';
    ASSERT_TRUE(t >= 0 && t < 8) << l;
    EXPECT_EQ(l.back() - '0', next[t] % 10) << "thread " << t << " out of order";
    ++next[t];
    ++count;
  }
  EXPECT_EQ(count, 400u);
}

// A pipe that the test drains only when it chooses to: a log collector that
// stopped reading.
class StuckPipe {
 public:
  StuckPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~StuckPipe() {
    Close();
    if (reader_.valid()) reader_.wait();
    if (read_ >= 0) close(read_);
  }
  int fd() const { return write_; }
  bool ok() const { return write_ >= 0; }

  // Starts reading everything up to end of file.
  void Drain() {
    reader_ = std::async(std::launch::async, [fd = read_] {
      std::string out;
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
      return out;
    });
  }
  // Closes the write end and returns what was read (after Drain).
  std::string Take() {
    Close();
    return reader_.get();
  }

 private:
  void Close() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }

  int read_ = -1;
  int write_ = -1;
  std::future<std::string> reader_;
};

std::vector<std::string> SplitLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Logging into an output that nobody reads returns at once: the lines that
// do not fit into the queue are dropped and counted, and once the output is
// read again a notice tells exactly how many went missing at that place,
// in the normal line format; later lines come through again.
TEST(Logger, StuckOutputDropsAndCountsInsteadOfBlocking) {
  StuckPipe out;
  ASSERT_TRUE(out.ok());
  SetLevel(Level::kInfo);
  const int old = SetOutputFd(out.fd());
  // Far more than the queue and the pipe hold together.
  constexpr int kLines = 20000;
  const std::string pad(1000, '.');
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) Info("n " + std::to_string(i) + " " + pad);
  });
  const bool returned = logging.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!returned) out.Drain();  // let the blocked logger go, then fail
  ASSERT_TRUE(returned) << "logging blocked on an output that nobody reads";
  EXPECT_FALSE(Flush(std::chrono::milliseconds(100))) << "a stuck output cannot have been flushed";

  out.Drain();
  ASSERT_TRUE(Flush(std::chrono::seconds(60)));
  for (int i = 0; i < 3; ++i) Info("after " + std::to_string(i));
  SetOutputFd(old);
  SetLevel(Level::kError);
  const std::vector<std::string> lines = SplitLines(out.Take());

  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} $)");
  const std::regex notice(R"(^log: (\d+) lines dropped: the log output did not keep up$)");
  int expected = 0;  // the number of the next line logged
  int kept = 0, notices = 0;
  size_t i = 0;
  for (; i < lines.size() && lines[i].rfind(" after ", 19) != 19; ++i) {
    const std::string& l = lines[i];
    ASSERT_GE(l.size(), 20u) << l;
    ASSERT_TRUE(std::regex_match(l.substr(0, 20), stamp)) << l;
    const std::string msg = l.substr(20);
    std::smatch m;
    if (std::regex_match(msg, m, notice)) {
      ++notices;
      expected += std::stoi(m[1]);
      continue;
    }
    ASSERT_EQ(msg.rfind("n ", 0), 0u) << msg;
    EXPECT_EQ(std::stoi(msg.substr(2)), expected) << "a line went missing without notice";
    EXPECT_EQ(msg.substr(msg.size() - pad.size()), pad);
    ++expected;
    ++kept;
  }
  EXPECT_EQ(expected, kLines) << "every line is either written or counted";
  EXPECT_GE(notices, 1);
  // The queue is bounded: most lines were dropped, not held in memory.
  EXPECT_LT(kept, kLines / 2);
  ASSERT_EQ(lines.size() - i, 3u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(lines[i + k].substr(20), "after " + std::to_string(k));
}

// The writer thread blocks every signal, so SIGTERM and SIGINT go to the
// thread that waits for them and never end the process by default action.
TEST(Logger, WriterThreadBlocksTheProcessSignals) {
  ASSERT_TRUE(StartWriter());
  // The thread names itself once it runs: look until it has.
  std::string blocked;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (blocked.empty() && std::chrono::steady_clock::now() < until) {
    DIR* tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    while (dirent* e = readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      const std::string dir = std::string("/proc/self/task/") + e->d_name;
      std::string comm;
      std::getline(std::ifstream(dir + "/comm"), comm);
      if (comm != "log-writer") continue;
      std::ifstream status(dir + "/status");
      for (std::string l; std::getline(status, l);) {
        if (l.rfind("SigBlk:", 0) == 0) blocked = l.substr(7);
      }
    }
    closedir(tasks);
    if (blocked.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(blocked.empty()) << "no log-writer thread";
  const unsigned long long mask = std::stoull(blocked, nullptr, 16);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE, SIGCHLD}) {
    EXPECT_NE(mask & (1ull << (sig - 1)), 0u) << "signal " << sig << " not blocked";
  }
}

TEST(LoggerDeathTest, FatalWritesWhateverTheThresholdAndExits1) {
  SetLevel(Level::kError);
  EXPECT_EXIT(
      Fatal("error: cannot connect: boom"), ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} error: cannot connect: boom\n$");
}

// ThreadSanitizer does not let a child forked from a process with threads
// start threads of its own; there the child is a fresh run of the test
// program instead.
void UseFreshProcessUnderThreadSanitizer() {
#ifdef __SANITIZE_THREAD__
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
}

// The fatal line comes after every line queued before it, none lost. Where
// the child is forked, it comes from a process whose writer already runs, so
// this also shows that a forked child gets a writer of its own.
TEST(LoggerDeathTest, FatalComesAfterEverythingQueuedBeforeIt) {
  UseFreshProcessUnderThreadSanitizer();
  ASSERT_TRUE(StartWriter());
  EXPECT_EXIT(
      {
        SetLevel(Level::kInfo);
        for (int i = 0; i < 2000; ++i) Info("line " + std::to_string(i));
        Fatal("error: the end");
      },
      ::testing::ExitedWithCode(1),
      "^[0-9/]+ [0-9:]+ line 0\n[0-9/]+ [0-9:]+ line 1\n(.*\n)?[0-9/]+ [0-9:]+ line 1999\n"
      "[0-9/]+ [0-9:]+ error: the end\n$");
}

// A stuck output delays the end of the process, but only for a while.
TEST(LoggerDeathTest, FatalEndsEvenWhenTheOutputIsStuck) {
  UseFreshProcessUnderThreadSanitizer();
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK) != 0) _exit(3);
        const std::string fill(4096, 'x');
        while (write(fds[1], fill.data(), fill.size()) > 0) {
        }
        fcntl(fds[1], F_SETFL, 0);
        SetOutputFd(fds[1]);
        Fatal("error: nobody reads this");
      },
      ::testing::ExitedWithCode(1), "");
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
