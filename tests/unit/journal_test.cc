// The logger's entries for the journal's native protocol, against a stand-in
// for the journal's socket (tests/journal_capture.h), and the trace context
// a job's entries carry.
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/job_context.h"
#include "log/log_internal.h"
#include "tarnwick/log/log.h"
#include "tarnwick/log/message_ids.h"
#include "tests/journal_capture.h"
#include "tests/output_lines.h"

namespace tarnwick::log {
namespace {

using tarnwick::testing::JournalCapture;
using tarnwick::testing::JournalEntry;

constexpr char kTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kParent[] = "00f067aa0ba902b7";

std::string Header(const std::string& version, const std::string& trace = kTrace,
                   const std::string& parent = kParent, const std::string& flags = "01") {
  return version + "-" + trace + "-" + parent + "-" + flags;
}

// What W3C Trace Context lets through, and what it has ignored.
TEST(TraceParent, ParsesOnlyTheW3CForm) {
  struct Case {
    const char* name;
    std::string header;
    std::string want;  // the header kept, empty when ignored
  };
  const std::string v00 = Header("00");
  const Case cases[] = {
      {"version 00", v00, v00},
      {"flags unsampled", Header("00", kTrace, kParent, "00"), Header("00", kTrace, kParent, "00")},
      {"flags bits not defined yet", Header("00", kTrace, kParent, "ff"),
       Header("00", kTrace, kParent, "ff")},
      {"uppercase trace id", Header("00", "4BF92F3577B34DA6A3CE929D0E0E4736"), ""},
      {"uppercase parent id", Header("00", kTrace, "00F067AA0BA902B7"), ""},
      {"uppercase flags", Header("00", kTrace, kParent, "0A"), ""},
      {"uppercase version", Header("0A"), ""},
      {"trace id all zeros", Header("00", std::string(32, '0')), ""},
      {"parent id all zeros", Header("00", kTrace, std::string(16, '0')), ""},
      {"trace id short", Header("00", std::string(kTrace).substr(1)), ""},
      {"trace id long", Header("00", std::string(kTrace) + "a"), ""},
      {"parent id short", Header("00", kTrace, std::string(kParent).substr(1)), ""},
      {"parent id long", Header("00", kTrace, std::string(kParent) + "a"), ""},
      {"flags one digit", Header("00", kTrace, kParent, "1"), ""},
      {"version one digit", Header("0"), ""},
      {"version ff", Header("ff"), ""},
      {"version 00 with more", v00 + "-what", ""},
      {"version 00 with a trailing space", v00 + " ", ""},
      {"later version", Header("01"), Header("01")},
      {"later version with more fields", Header("cc") + "-what-the-future-holds", Header("cc")},
      {"later version, more without a dash", Header("cc") + "x", ""},
      {"later version, ids still checked", Header("cc", std::string(32, '0')) + "-x", ""},
      {"not hex", Header("00", "4bf92f3577b34da6a3ce929d0e0e473g"), ""},
      {"dashes moved", "00-" + std::string(kTrace).substr(0, 31) + "-a" + kParent + "-01", ""},
      {"underscores for dashes", "00_" + std::string(kTrace) + "_" + kParent + "_01", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    const TraceParent tp = TraceParent::Parse(c.header);
    EXPECT_EQ(tp.Header(), c.want) << c.name;
    EXPECT_EQ(static_cast<bool>(tp), !c.want.empty()) << c.name;
    EXPECT_EQ(tp.TraceId(), c.want.empty() ? "" : kTrace) << c.name;
  }
}

// Lines logged while a JournalCapture stands in for the journal's socket.
class JournalEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = memfd_create("journal-stream", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    SetLevel(Level::kTrace);
    capture_ = std::make_unique<JournalCapture>(fd_);
  }
  void TearDown() override {
    capture_.reset();
    SetLevel(Level::kError);
    close(fd_);
  }
  // What went to the output instead of the journal.
  std::vector<std::string> StreamLines() {
    Flush(std::chrono::seconds(20));
    std::string rest;
    std::vector<std::string> lines = testing::OutputLines(fd_, &rest);
    EXPECT_EQ(rest, "") << "a line without its newline";
    return lines;
  }

  int fd_ = -1;
  std::unique_ptr<JournalCapture> capture_;
};

// Each line is one entry: MESSAGE is the stream's line without its priority
// prefix (what the journal stored for it), PRIORITY what the prefix said;
// nothing goes to the stream beside it.
TEST_F(JournalEntries, EachLineIsAnEntryWithTheStreamLinesText) {
  ASSERT_TRUE(UsesNativeJournal());
  Err("e");
  Warn("w");
  Info("i");
  Debug("d\nforged");
  Trace("t");
  Err("refusing", kRefusedAtBound);
  const std::vector<JournalEntry> entries = capture_->Entries();
  ASSERT_EQ(entries.size(), 6u);
  const char* priorities[] = {"3", "4", "6", "7", "7", "3"};
  const char* texts[] = {"e", "w", "i", "d\\x0aforged", "t", "refusing"};
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} $)");
  for (size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    SCOPED_TRACE(texts[i]);
    EXPECT_TRUE(std::regex_match(e.Field("MESSAGE").substr(0, 20), stamp)) << e.Field("MESSAGE");
    EXPECT_EQ(e.Text(), texts[i]);
    EXPECT_EQ(e.Field("PRIORITY"), priorities[i]);
    EXPECT_EQ(e.Field("SYSLOG_IDENTIFIER"), program_invocation_short_name);
    EXPECT_FALSE(e.Has("TARNWICK_MESSAGE_ID")) << "a line about no job";
    EXPECT_EQ(e.fields.size(), i == 5 ? 4u : 3u);
  }
  EXPECT_EQ(entries[5].Field("MESSAGE_ID"), "ebf5fc7efc5a49c488263076091cf363");
  EXPECT_TRUE(StreamLines().empty());
}

// A job's lines carry its fields, whichever thread logs them while its
// scope lasts, and only those lines; its outside text is bounded and stays
// one line.
TEST_F(JournalEntries, LinesInAJobsScopeCarryItsFields) {
  const std::string long_id(5000, 'x');
  const std::string traceparent = Header("00");
  const JobContext job("echo", "id\n1", "r1", traceparent);
  const JobContext other("echo", long_id, "", "00-not-a-trace");
  Info("before");
  {
    JobScope scope(&job);
    Info("in the job");
    std::thread([] { Info("another thread"); }).join();
    {
      JobScope inner(&other);
      Info("in the other job");
    }
    Info("in the job again");
  }
  Info("after");
  const std::vector<JournalEntry> entries = capture_->Entries();
  ASSERT_EQ(entries.size(), 6u);
  for (size_t i : {0u, 2u, 5u}) {
    EXPECT_FALSE(entries[i].Has("TARNWICK_MESSAGE_ID")) << entries[i].Text();
    EXPECT_FALSE(entries[i].Has("TRACEPARENT")) << entries[i].Text();
  }
  for (size_t i : {1u, 4u}) {
    const JournalEntry& e = entries[i];
    SCOPED_TRACE(e.Text());
    EXPECT_EQ(e.Field("TARNWICK_DIRECTIVE"), "echo");
    EXPECT_EQ(e.Field("TARNWICK_MESSAGE_ID"), "id\\x0a1");
    EXPECT_EQ(e.Field("TARNWICK_RESPONSE_ID"), "r1");
    EXPECT_EQ(e.Field("TRACEPARENT"), traceparent);
    EXPECT_EQ(e.Field("TRACE_ID"), kTrace);
  }
  const JournalEntry& e = entries[3];
  EXPECT_EQ(e.Text(), "in the other job");
  EXPECT_EQ(e.Field("TARNWICK_MESSAGE_ID"), long_id.substr(0, 4096) + "... (904 bytes left out)");
  EXPECT_FALSE(e.Has("TARNWICK_RESPONSE_ID")) << "an empty value is left out";
  EXPECT_FALSE(e.Has("TRACEPARENT")) << "an invalid traceparent is ignored";
  EXPECT_FALSE(e.Has("TRACE_ID"));
  EXPECT_EQ(JobScope::Current(), nullptr);
}

// An entry the journal refuses goes to the stream as its line, prefix and
// all, in its place: every line arrives once, and each thread's lines in
// the order it logged them.
TEST_F(JournalEntries, RefusedEntriesComeOnTheStreamInTheirPlace) {
  std::vector<std::string> tried;  // by the writer thread alone
  capture_->Refuse([&](const JournalEntry& e) {
    tried.push_back(e.Text());
    return std::stoi(e.Text().substr(2)) % 3 == 0;
  });
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Warn(std::to_string(t) + " " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<JournalEntry> entries = capture_->Entries();
  const std::vector<std::string> stream = StreamLines();
  ASSERT_EQ(tried.size(), size_t{kThreads * kLines});
  int next[kThreads] = {};
  std::vector<std::string> accepted, refused;
  for (const std::string& text : tried) {
    const int t = text[0] - '0';
    const int i = std::stoi(text.substr(2));
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    (i % 3 == 0 ? refused : accepted).push_back(text);
  }
  ASSERT_EQ(entries.size(), accepted.size());
  for (size_t k = 0; k < entries.size(); ++k) EXPECT_EQ(entries[k].Text(), accepted[k]);
  ASSERT_EQ(stream.size(), refused.size());
  for (size_t k = 0; k < stream.size(); ++k) {
    ASSERT_GE(stream[k].size(), 23u) << stream[k];
    EXPECT_EQ(stream[k].substr(0, 3), "<4>");
    EXPECT_EQ(stream[k].substr(23), refused[k]);
  }
}

// An entry for the journal alone: there with its id; anywhere else, not
// even on the journal's stream, nothing.
TEST_F(JournalEntries, JournalOnlyEntriesNeverReachTheStream) {
  SetLevel(Level::kInfo);
  JournalOnly(Level::kError, "ended by the dispatcher", kDispatcherStop);
  JournalOnly(Level::kDebug, "below the threshold", kDispatcherStop);
  std::vector<JournalEntry> entries = capture_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Text(), "ended by the dispatcher");
  EXPECT_EQ(entries[0].Field("MESSAGE_ID"), "25ef36c69b8a431a86f84c22787755a7");
  EXPECT_EQ(entries[0].Field("PRIORITY"), "3");
  capture_.reset();  // the prefixed stream, as without the journal's socket
  struct stat st {};
  ASSERT_EQ(fstat(fd_, &st), 0);
  setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(),
         1);
  const int old = SetOutputFd(fd_);
  ASSERT_TRUE(WritesToJournal());
  ASSERT_FALSE(UsesNativeJournal());
  JournalOnly(Level::kError, "not on the stream", kDispatcherStop);
  Err("on the stream", kRefusedAtBound);
  SetOutputFd(old);
  unsetenv("JOURNAL_STREAM");
  const std::vector<std::string> lines = StreamLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 3), "<3>");
  EXPECT_EQ(lines[0].substr(23), "on the stream");
}

// Off the journal a job's context makes no copy of its text, and its lines
// are the plain ones; the trace context is read all the same.
TEST(JobContext, OffTheJournalHoldsNoFields) {
  const int fd = memfd_create("plain", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int old = SetOutputFd(fd);
  ASSERT_FALSE(WritesToJournal());
  const JobContext job("echo", std::string(100, 'i'), "r", Header("00"));
  SetOutputFd(old);
  close(fd);
  EXPECT_TRUE(job.JournalFields().empty());
  EXPECT_EQ(job.Trace().Header(), Header("00"));
}

// Every catalogued id has its entry in the catalog the package installs,
// with a subject and a text, and the catalog explains nothing else: an id
// mistyped on either side would leave an event unexplained.
TEST(Catalog, ExplainsEachCatalogedIdOnce) {
  const MessageId ids[] = {kRefusedAtBound,          kJobsCutAtStop,  kBusNotReading,
                           kCallsOnFormerDispatcher, kDispatcherStop, kStartupFailed};
  struct Entry {
    std::map<std::string, std::string> header;
    std::string text;
    int count = 0;
  };
  std::map<std::string, Entry> entries;
  std::ifstream in(TARNWICK_CATALOG_PATH);
  ASSERT_TRUE(in) << TARNWICK_CATALOG_PATH;
  Entry* current = nullptr;
  bool in_text = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-- ", 0) == 0) {
      current = &entries[line.substr(3)];
      ++current->count;
      in_text = false;
    } else if (current == nullptr || line.rfind("#", 0) == 0) {
      continue;
    } else if (!in_text && line.empty()) {
      in_text = true;
    } else if (!in_text) {
      const size_t colon = line.find(": ");
      ASSERT_NE(colon, std::string::npos) << line;
      current->header[line.substr(0, colon)] = line.substr(colon + 2);
    } else {
      current->text += line + "\n";
    }
  }
  const std::regex id128("^[0-9a-f]{32}$");
  for (const MessageId& id : ids) {
    const std::string hex(id.hex);
    SCOPED_TRACE(hex);
    EXPECT_TRUE(std::regex_match(hex, id128));
    ASSERT_EQ(entries.count(hex), 1u) << "not in the catalog";
    Entry& e = entries[hex];
    EXPECT_EQ(e.count, 1);
    EXPECT_FALSE(e.header["Subject"].empty());
    EXPECT_EQ(e.header["Defined-By"], "tarnwick");
    EXPECT_GT(e.text.size(), 100u);
  }
  EXPECT_EQ(entries.size(), std::size(ids)) << "the catalog has ids the code does not log";
}

}  // namespace
}  // namespace tarnwick::log
