#include <gtest/gtest.h>

#include "tarnwick/worker/worker.h"
#include "worker/object_path.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <set>

namespace tarnwick::worker {
namespace {

TEST(CleanPath, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c :
       {Case{"/com/orvane/Tarnwick1/Worker1/echo", "/com/orvane/Tarnwick1/Worker1/echo"},
        Case{"/a//b", "/a/b"}, Case{"/a/./b/", "/a/b"}, Case{"/a/b/../c", "/a/c"},
        Case{"/../a", "/a"}, Case{"/a/..", "/"}, Case{"/", "/"}, Case{"//", "/"},
        Case{"a/../..", ".."}, Case{"", "."}}) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

Result<std::unique_ptr<Worker>> NewBlockingWorker(const std::string& directive) {
  auto noop = [](Worker&, const std::string&, const std::string&, const std::string&,
                 const StringMap&, const Bytes&) { return Error(); };
  return NewWorker(directive, false, {}, nullptr, noop, nullptr);
}

// Directives that form a valid bus name and object path, up to the longest
// the bus name allows, and what they form.
TEST(NewWorker, DirectiveNamesPathAndBusName) {
  const std::string longest(ipc::kMaxDirectiveSize, 'w');
  ASSERT_EQ(ipc::kMaxDirectiveSize, 226u);  // 255 minus "com.orvane.Tarnwick1.Worker1."
  for (const std::string& d : {std::string("echo"), std::string("upper"), std::string("_"),
                               std::string("_9"), std::string("A9_z"), longest}) {
    auto [w, err] = NewBlockingWorker(d);
    ASSERT_FALSE(err) << d << ": " << err.Text();
    EXPECT_EQ(w->ObjectPath(), "/com/orvane/Tarnwick1/Worker1/" + d);
    EXPECT_EQ(w->BusName(), "com.orvane.Tarnwick1.Worker1." + d);
    EXPECT_EQ(w->Directive(), d);
  }
  // Both async and blocking forms apply the same rules.
  auto [w, err] = NewWorker("9lives", false, {}, AsyncCancelRxFunc(), AsyncRxFunc(), nullptr);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(err.Text(),
            "invalid directive '9lives': starts with a digit, which an element of a "
            "bus name must not");
}

// Each refused directive with the whole text: which rule it breaks. The "-"
// rule comes first and keeps its short text, whatever else is wrong.
TEST(NewWorker, RefusesDirectivesThatCannotFormTheNames) {
  const std::string kChars =
      " is not allowed; elements of bus names and object paths are made of A-Z, a-z, 0-9 and _";
  struct Case {
    std::string directive;
    std::string want;
  };
  const Case cases[] = {
      // The "-" rule, also before the others.
      {"echo-1", "invalid directive 'echo-1'"},
      {"-", "invalid directive '-'"},
      {"9-lives", "invalid directive '9-lives'"},
      {"re-verse x", "invalid directive 're-verse x'"},
      // The cases found failing only in Connect.
      {"re verse", "invalid directive 're verse': \" \"" + kChars},
      {"",
       "invalid directive '': empty; it must be the last element of the worker's bus name "
       "and object path"},
      {"9lives",
       "invalid directive '9lives': starts with a digit, which an element of a bus "
       "name must not"},
      // A "." or "/" splits one of the names into more elements; cleaning the
      // path does not make them acceptable.
      {"a.b", "invalid directive 'a.b': \".\"" + kChars},
      {".", "invalid directive '.': \".\"" + kChars},
      {"..", "invalid directive '..': \".\"" + kChars},
      {"a/b", "invalid directive 'a/b': \"/\"" + kChars},
      {"a//b/../c/", "invalid directive 'a//b/../c/': \"/\"" + kChars},
      {"/echo", "invalid directive '/echo': \"/\"" + kChars},
      // Other characters, shown quoted: the first one found.
      {"tab\there", "invalid directive 'tab\there': \"\\t\"" + kChars},
      {std::string("nul\0", 4),
       "invalid directive '" + std::string("nul\0", 4) + "': \"\\x00\"" + kChars},
      {"caf\xc3\xa9", "invalid directive 'caf\xc3\xa9': \"\\xc3\"" + kChars},
      {"a:b", "invalid directive 'a:b': \":\"" + kChars},
      {"7 up", "invalid directive '7 up': \" \"" + kChars},
      // One byte too long for the bus name.
      {std::string(227, 'w'), "invalid directive '" + std::string(227, 'w') +
                                  "': 227 bytes long; at most 226 keep the bus name within 255"},
  };
  for (const Case& c : cases) {
    auto [w, err] = NewBlockingWorker(c.directive);
    EXPECT_EQ(w, nullptr) << c.directive;
    EXPECT_EQ(err.Code(), ErrorCode::kInvalidArgument) << c.directive;
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(NewUUID, Version4TextForm) {
  std::set<std::string> seen;
  // Enough ids to use up the random bytes fetched at once several times.
  constexpr int kIds = 1000;
  for (int i = 0; i < kIds; ++i) {
    auto [id, err] = NewUUID();
    ASSERT_FALSE(err);
    ASSERT_EQ(id.size(), 36u);
    for (size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-');
      } else {
        EXPECT_TRUE(isxdigit(id[k]) && !isupper(id[k])) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kIds));
}

// Random bytes fetched ahead are not shared with a forked child: the child's
// next ids and the parent's differ.
TEST(NewUUID, ForkedChildDrawsItsOwn) {
  ASSERT_FALSE(NewUUID().err);  // the parent has bytes in hand
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string ids;
    for (int i = 0; i < 4; ++i) ids += NewUUID().value;
    const bool written = write(fds[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::string parent;
  for (int i = 0; i < 4; ++i) parent += NewUUID().value;
  std::string from_child(parent.size(), '\0');
  size_t got = 0;
  while (got < from_child.size()) {
    const ssize_t n = read(fds[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, parent.size());
  for (size_t k = 0; k < parent.size(); k += 36) {
    for (size_t j = 0; j < parent.size(); j += 36) {
      EXPECT_NE(parent.substr(k, 36), from_child.substr(j, 36));
    }
  }
}

}  // namespace
}  // namespace tarnwick::worker
