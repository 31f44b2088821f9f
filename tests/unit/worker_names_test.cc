#include <gtest/gtest.h>

#include "worker/worker.h"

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

TEST(NewWorker, DirectiveNamesPathAndBusName) {
  auto noop = [](Worker&, const std::string&, const std::string&, const std::string&,
                 const StringMap&, const Bytes&) { return Error(); };
  {
    auto [w, err] = NewWorker("echo", false, {}, nullptr, noop, nullptr);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(w->ObjectPath(), "/com/orvane/Tarnwick1/Worker1/echo");
    EXPECT_EQ(w->BusName(), "com.orvane.Tarnwick1.Worker1.echo");
  }
  {
    auto [w, err] = NewWorker("echo-1", false, {}, nullptr, noop, nullptr);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(err.Text(), "invalid directive 'echo-1'");
  }
  {
    auto [w, err] = NewWorker("a//b/../c/", false, {}, nullptr, noop, nullptr);
    ASSERT_FALSE(err);
    EXPECT_EQ(w->ObjectPath(), "/com/orvane/Tarnwick1/Worker1/a/c");
    EXPECT_EQ(w->BusName(), "com.orvane.Tarnwick1.Worker1.a//b/../c/");
  }
}

TEST(NewUUID, Version4TextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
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
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tarnwick::worker
