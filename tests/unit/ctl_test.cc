// tarnwickctl's pieces without a bus: its command line, the jobs listing put
// together from pages, and what it prints of a listing and of a status.
#include <gmock/gmock.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "ipc/jobs.h"
#include "tools/ctl/command_line.h"
#include "tools/ctl/jobs.h"
#include "tools/ctl/jobs_text.h"
#include "tools/ctl/status.h"

namespace tarnwick::ctl {
namespace {

using ::testing::HasSubstr;

// 2027-01-04T10:11:12Z in microseconds since the epoch.
constexpr uint64_t kAt = 1799057472ull * 1'000'000;

// Turns a list of words into the argc and argv that main would get: the program name goes in
// front, and a null pointer ends the array without being counted. The pointers refer to the
// strings in args, which is this function's own copy and ends on return, so an Invocation must not
// keep any of them.
std::optional<Invocation> Parse(std::vector<std::string> args, std::string* error) {
  args.insert(args.begin(), "tarnwickctl");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ParseCommandLine(static_cast<int>(args.size()), argv.data(), error);
}

TEST(CtlCommandLineTest, ReadsCommandsAndTheirOptions) {
  std::string error;
  // Options are taken on both sides of the command word: --directive stands before jobs here and
  // --timeout after it. The timeout is read as a decimal number of seconds and kept in
  // microseconds, so 0.5 becomes 500'000.
  auto inv =
      Parse({"--directive", "mail", "jobs", "--json", "--limit", "3", "--timeout", "0.5"}, &error);
  ASSERT_TRUE(inv) << error;
  EXPECT_EQ(inv->command, Command::kJobs);
  EXPECT_EQ(inv->bus.directive, "mail");
  EXPECT_TRUE(inv->json);
  EXPECT_EQ(inv->limit, 3u);
  EXPECT_EQ(inv->bus.timeout_usec, 500'000u);

  // The largest page size is itself allowed; one more is refused in the next test.
  inv = Parse({"jobs", "--limit", std::to_string(ipc::kMaxPageJobs)}, &error);
  ASSERT_TRUE(inv) << error;
  EXPECT_EQ(inv->limit, ipc::kMaxPageJobs);

  // A bare -- ends the options, so an id that begins with a dash is taken as the argument of
  // cancel and not as an unknown option.
  inv = Parse({"cancel", "--address", "unix:path=/x", "--", "-odd-id"}, &error);
  ASSERT_TRUE(inv) << error;
  EXPECT_EQ(inv->command, Command::kCancel);
  EXPECT_EQ(inv->id, "-odd-id");
  EXPECT_EQ(inv->bus.address, "unix:path=/x");

  inv = Parse({"log-level"}, &error);
  ASSERT_TRUE(inv) << error;
  // No level given leaves the field unset, which is how asking for the level is told apart from
  // setting it.
  EXPECT_FALSE(inv->level);
  inv = Parse({"log-level", "debug"}, &error);
  ASSERT_TRUE(inv) << error;
  EXPECT_EQ(inv->level, "debug");

  inv = Parse({"metrics", "--output", "/tmp/echo.prom"}, &error);
  ASSERT_TRUE(inv) << error;
  EXPECT_EQ(inv->output, "/tmp/echo.prom");
  // Neither option was given, so these are the defaults: the directive is echo, and a limit of 0
  // stands for no choice. A typed --limit 0 is refused, so the two can't be confused.
  EXPECT_EQ(inv->bus.directive, "echo");
  EXPECT_EQ(inv->limit, 0u);  // the worker's own page size

  inv = Parse({"status", "--help"}, &error);
  ASSERT_TRUE(inv) << error;
  // --help after a command wins over it: the result is kHelp and no longer the status that was
  // typed.
  EXPECT_EQ(inv->command, Command::kHelp);
}

// Each refused line is paired with the start of its message. Whether an option is known depends on
// the command before it: --json is fine after jobs, but refused after quiet and also when it
// stands before any command.
TEST(CtlCommandLineTest, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string most = std::to_string(ipc::kMaxPageJobs);
  const std::string beyond = std::to_string(ipc::kMaxPageJobs + 1);
  const std::string limits = ": expected a number of jobs from 1 to " + most;
  // The limit cases sit on both sides of the range 1 to kMaxPageJobs. 4294967297 is 2^32 + 1,
  // which would become an acceptable 1 if it were cut to 32 bits before the range check.
  const Case cases[] = {
      {{}, "no command given"},
      {{"--json"}, "unknown option: --json"},
      {{"frobnicate"}, "unknown command: frobnicate"},
      {{"quiet", "--json"}, "unknown option of quiet: --json"},
      {{"status", "--output", "f"}, "unknown option of status: --output"},
      {{"quiet", "now"}, "unexpected argument: now"},
      {{"cancel"}, "cancel needs the message id of a job"},
      {{"cancel", "a", "b"}, "unexpected argument: b"},
      {{"log-level", "debug", "info"}, "unexpected argument: info"},
      {{"jobs", "--limit"}, "--limit needs a value"},
      {{"jobs", "--limit", "0"}, "--limit 0" + limits},
      {{"jobs", "--limit", beyond}, "--limit " + beyond + limits},
      {{"jobs", "--limit", "-1"}, "--limit -1" + limits},
      {{"jobs", "--limit", "4294967297"}, "--limit 4294967297" + limits},
      {{"metrics", "--output", ""}, "--output needs a file name"},
      {{"status", "--timeout", "0"},
       "--timeout 0: expected seconds, a number above 0 and at most 1000000"},
      {{"status", "--timeout", "5s"},
       "--timeout 5s: expected seconds, a number above 0 and at most 1000000"},
      {{"status", "--directive"}, "--directive needs a value"},
      {{"--directive", "no.dots", "status"}, "invalid directive 'no.dots'"},
  };
  for (const Case& c : cases) {
    // A fresh string for each case, so that a message left by an earlier one can't satisfy the
    // check.
    std::string error;
    EXPECT_FALSE(Parse(c.args, &error)) << ::testing::PrintToString(c.args);
    // Only the beginning has to match, which leaves room for a message to go on with further
    // detail.
    EXPECT_THAT(error, ::testing::StartsWith(c.error)) << ::testing::PrintToString(c.args);
  }
}

// A fetch that serves `pages` by cursor and records the cursors asked for.
struct Pages {
  std::map<uint64_t, JobsPage> pages;
  std::vector<uint64_t> asked;
  // The returned function holds a pointer to this object, so the Pages must stay alive and in
  // place for as long as the fetch is used.
  PageFetch Fetch() {
    return [this](uint64_t cursor, JobsPage* page) {
      // Recorded before the lookup, so a cursor with no page counts as asked for too.
      asked.push_back(cursor);
      auto it = pages.find(cursor);
      if (it == pages.end()) return Error::New("no page at " + std::to_string(cursor));
      *page = it->second;
      return Error();
    };
  }
};

// An entry with just enough set to be recognised in a listing; the other fields keep their
// defaults.
JobEntry Job(const std::string& id) {
  JobEntry j;
  j.kind = "dispatch";
  j.id = id;
  j.state = "asleep";
  return j;
}

TEST(CtlListingTest, FollowsThePagesUntilNextIsZero) {
  // Each page is written as its jobs, the cursor of the next page and the count of running jobs at
  // that time. A next cursor of 0 ends the listing.
  Pages p;
  // An opaque cursor: not a count, not rising.
  p.pages[0] = {{Job("a"), Job("b")}, 90, 5};
  p.pages[90] = {{}, 17, 5};  // an empty page in the middle is no end
  p.pages[17] = {{Job("c")}, 0, 4};
  JobsListing listing;
  Error e = ListAll(p.Fetch(), &listing);
  ASSERT_FALSE(e) << e.Text();
  // The walk starts at cursor 0 and then asks for exactly what each page named, in that order and
  // once each.
  EXPECT_EQ(p.asked, (std::vector<uint64_t>{0, 90, 17}));
  ASSERT_EQ(listing.jobs.size(), 3u);
  EXPECT_EQ(listing.jobs[0].id, "a");
  EXPECT_EQ(listing.jobs[2].id, "c");
  EXPECT_EQ(listing.total, 4u);  // the newest count
}

TEST(CtlListingTest, StopsAtACursorSeenBeforeAndAtAFailedPage) {
  Pages loop;
  loop.pages[0] = {{Job("a")}, 5, 2};
  // This page names itself as the next one. Without a check on cursors already seen, ListAll would
  // fetch it for ever.
  loop.pages[5] = {{Job("b")}, 5, 2};
  JobsListing listing;
  Error e = ListAll(loop.Fetch(), &listing);
  EXPECT_EQ(e.Text(), "the listing goes back to the cursor 5, which it gave before");
  // The repeat is noticed before it is fetched again: 0 and 5 were asked for, and there is no
  // third call.
  EXPECT_EQ(loop.asked.size(), 2u);

  Pages failing;
  // Cursor 8 has no page, so the second fetch fails, and its error text is expected to come out of
  // ListAll unchanged.
  failing.pages[0] = {{Job("a")}, 8, 2};
  e = ListAll(failing.Fetch(), &listing);
  EXPECT_EQ(e.Text(), "no page at 8");
}

TEST(CtlJobsTextTest, PiecesOfTheTable) {
  struct AgeCase {
    uint64_t usec;
    const char* text;
  };
  // Ages are cut, not rounded: 999'999 microseconds is still 999ms and 59'999'999 is 59.9s, so a
  // value never shows as the next unit early. From a minute on, two units are shown, the smaller
  // padded to two digits: 245 seconds is 4 * 60 + 5, or 4m05s.
  for (const AgeCase& c : {AgeCase{0, "0ms"}, AgeCase{999'999, "999ms"}, AgeCase{1'000'000, "1.0s"},
                           AgeCase{12'345'678, "12.3s"}, AgeCase{59'999'999, "59.9s"},
                           AgeCase{60'000'000, "1m00s"}, AgeCase{245'000'000, "4m05s"},
                           AgeCase{3'600'000'000, "1h00m"}, AgeCase{7'380'000'000, "2h03m"},
                           AgeCase{86'400'000'000 * 3 + 3'600'000'000 * 4, "3d04h"}}) {
    EXPECT_EQ(Age(c.usec), c.text) << c.usec;
  }
  struct SizeCase {
    uint64_t bytes;
    const char* text;
  };
  // Sizes are rounded to one decimal, unlike ages. 1048575 bytes is one short of a MiB and would
  // round to 1024.0 KiB, so it has to move up a unit and show as 1.0 MiB. The largest 64-bit value
  // checks that the units reach far enough.
  for (const SizeCase& c :
       {SizeCase{0, "0 B"}, SizeCase{1023, "1023 B"}, SizeCase{1024, "1.0 KiB"},
        SizeCase{1536, "1.5 KiB"}, SizeCase{1048575, "1.0 MiB"},
        SizeCase{256ull << 20, "256.0 MiB"}, SizeCase{~uint64_t{0}, "16.0 EiB"}}) {
    EXPECT_EQ(Size(c.bytes), c.text) << c.bytes;
  }
  EXPECT_EQ(Rfc3339(kAt + 42), "2027-01-04T10:11:12.000042Z");
  EXPECT_EQ(Rfc3339(1'000'000), "1970-01-01T00:00:01.000000Z");

  struct IdCase {
    std::string id;
    std::string shown;
  };
  // An id may take 16 columns; a longer one keeps 13 characters and gets three dots. Quoting and
  // escaping come before the cut: the tab case counts its opening quote and both characters of the
  // escape among the 13, and loses its closing quote.
  for (const IdCase& c : {
           IdCase{"short", "short"},
           IdCase{"exactly-16-chars", "exactly-16-chars"},
           IdCase{"3f2a9c1e-0b7d-4e55-9a1c-5d2e8f6b7a90", "3f2a9c1e-0b7d..."},
           // Cut between characters, never inside one.
           IdCase{"ééééééééééééééééé", "ééééééééééééé..."},
           IdCase{"two words", "\"two words\""},
           IdCase{"line\nbreak", "\"line\\nbreak\""},
           IdCase{"tab\tand a long tail", "\"tab\\tand a l..."},
       }) {
    EXPECT_EQ(TableId(c.id), c.shown) << c.id;
  }
}

// Pins the time zone to UTC for each test, since the clock times expected in the table would
// otherwise depend on the machine, and puts the old setting back for the tests that follow.
class CtlJobsPrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (tz != nullptr) old_tz_ = tz;
    // Kept apart from the text, since a TZ that was set but empty differs from one that was not
    // set.
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed variable now.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Two jobs: an echo asleep with an awkward id, and a cancel's own job.
  static JobsListing Listing() {
    JobsListing l;
    // One more than the two entries below, so that the listed and the running counts can be told
    // apart in the output.
    l.total = 3;
    JobEntry a;
    a.kind = "dispatch";
    a.id = "3f2a9c1e-0b7d-4e55-9a1c-5d2e8f6b7a90";
    // A quote, a backslash, a newline and a control byte: each needs its own escape in the JSON,
    // and the table must stay on one line.
    a.response_to = "q\"uote\\back\nline\x01";
    a.state = "asleep";
    a.started = kAt;
    a.age = 65'000'000;
    a.since = kAt + 5'000'000;
    a.until = kAt + 3'600'000'000;
    a.bytes = 2048;
    a.transmits = 12;
    JobEntry b;
    b.kind = "cancel";
    b.id = "c1";
    b.state = "running";
    // This job leaves since and until at 0, which the table prints as a dash and the JSON as null
    // beside the raw 0.
    b.started = kAt + 1;
    b.age = 500;
    b.bytes = 100;
    l.jobs = {a, b};
    return l;
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(CtlJobsPrintTest, TableShortensAndAligns) {
  EXPECT_EQ(
      JobsTable(Listing()),
      R"(KIND      ID                RESPONSE TO       STATE      AGE  SINCE     UNTIL       BYTES  TRANSMITS
dispatch  3f2a9c1e-0b7d...  "q\"uote\\bac...  asleep   1m05s  10:11:17  11:11:12  2.0 KiB         12
cancel    c1                -                 running    0ms  -         -           100 B          0
2 jobs listed; 3 running now
)");
  // With a total of 0 the text may say that nothing runs; an empty list with a total above 0 must
  // not.
  EXPECT_EQ(JobsTable({}), "no jobs running\n");
  JobsListing none_listed;
  none_listed.total = 2;  // they began after the last page
  EXPECT_EQ(JobsTable(none_listed), "no jobs listed; 2 running now\n");
}

TEST_F(CtlJobsPrintTest, JsonHoldsEveryFieldInFull) {
  // Nothing is shortened here, unlike in the table: the full id is kept, and each time appears
  // both as raw microseconds and as text.
  EXPECT_EQ(JobsJson(Listing()),
            "{\"total\":3,\"jobs\":["
            "{\"kind\":\"dispatch\",\"id\":\"3f2a9c1e-0b7d-4e55-9a1c-5d2e8f6b7a90\","
            "\"response_to\":\"q\\\"uote\\\\back\\nline\\u0001\",\"state\":\"asleep\","
            "\"started_usec\":1799057472000000,\"started\":\"2027-01-04T10:11:12.000000Z\","
            "\"age_usec\":65000000,"
            "\"since_usec\":1799057477000000,\"since\":\"2027-01-04T10:11:17.000000Z\","
            "\"until_usec\":1799061072000000,\"until\":\"2027-01-04T11:11:12.000000Z\","
            "\"bytes\":2048,\"transmits\":12},"
            "{\"kind\":\"cancel\",\"id\":\"c1\",\"response_to\":\"\",\"state\":\"running\","
            "\"started_usec\":1799057472000001,\"started\":\"2027-01-04T10:11:12.000001Z\","
            "\"age_usec\":500,\"since_usec\":0,\"since\":null,\"until_usec\":0,\"until\":null,"
            "\"bytes\":100,\"transmits\":0}]}\n");
  EXPECT_EQ(JobsJson({}), "{\"total\":0,\"jobs\":[]}\n");
}

TEST(CtlStatusTest, ReportsQuietAndWhatIsMissing) {
  StatusReport r;
  r.name = "com.orvane.Tarnwick1.Worker1.echo";
  r.unique_name = ":1.7";
  r.pid = 4242;
  r.log_level = "info";
  for (const auto& [name, v] : std::map<std::string, uint64_t>{{"Quiet", 1},
                                                               {"JobsRunning", 2},
                                                               {"JobsMax", 100},
                                                               {"JobMemoryBytes", 3072},
                                                               {"JobMemoryMaxBytes", 256ull << 20},
                                                               {"CallsInFlight", 5},
                                                               {"CallsQueued", 1}}) {
    // Only the number is set, the part of a value that these lines of the report are made from.
    r.values[name].number = v;
  }
  EXPECT_EQ(FormatStatus(r),
            "worker:     com.orvane.Tarnwick1.Worker1.echo (:1.7, pid 4242)\n"
            "state:      quiet (new messages are refused until resumed)\n"
            "jobs:       2 running, at most 100\n"
            "job memory: 3.0 KiB held, at most 256.0 MiB\n"
            "calls:      5 in flight, 1 queued\n"
            "log level:  info\n");
  // A Quiet of 0 means serving, while a missing Quiet shows as a question mark below: absent must
  // not be read as 0.
  r.values["Quiet"].number = 0;
  EXPECT_THAT(FormatStatus(r), HasSubstr("state:      serving\n"));
  // An older worker without some of them.
  r.values.erase("Quiet");
  r.values.erase("CallsQueued");
  // A pid of 0 counts as unknown, and the report then leaves it out of the brackets.
  r.pid = 0;
  r.log_level.clear();
  const std::string text = FormatStatus(r);
  EXPECT_THAT(text, HasSubstr("(:1.7)\n"));
  EXPECT_THAT(text, HasSubstr("state:      ?\n"));
  // Each number is looked up by itself, so one missing value doesn't hide its neighbour on the
  // same line.
  EXPECT_THAT(text, HasSubstr("5 in flight, ? queued\n"));
  EXPECT_THAT(text, HasSubstr("log level:  ?\n"));
}

}  // namespace
}  // namespace tarnwick::ctl
