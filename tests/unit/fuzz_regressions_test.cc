// Inputs the fuzz targets in fuzz/ once found mishandled, kept as plain unit
// tests so that they stay fixed in every build, with or without clang.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "echo/flags.h"

namespace tarnwick::echo {
namespace {

using Outcome = FlagSet::Outcome;

// Parse's error text is documented as one line: main prints it ahead of the
// help text, so an argument that carries a line break could otherwise
// forge extra lines on standard error. Command-line text that would not
// print as one plain line is shown quoted, with escapes; ordinary arguments
// keep the unquoted form.
TEST(FuzzRegressionsTest, ErrorNamingAnArgumentStaysOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Found by flags_fuzzer: an unknown option name holding newlines (and
      // a byte that is not UTF-8) was copied into the message as it was.
      {{"-l\x93op\n\n\n", "-5"}, R"(flag provided but not defined: "-l\x93op\n\n\n")"},
      {{"--nope\n"}, R"(flag provided but not defined: "-nope\n")"},
      {{"-nope\r"}, R"(flag provided but not defined: "-nope\r")"},
      {{"-nope=\n"}, "flag provided but not defined: -nope"},  // the value is not shown
      {{"-\xe2\x80\xa8"}, R"(flag provided but not defined: "-\u2028")"},
      // The same for the whole argument in a syntax error.
      {{"---\nx"}, R"(bad flag syntax: "---\nx")"},
      {{"-=\n"}, R"(bad flag syntax: "-=\n")"},
      {{"--=\x1b[2J"}, R"(bad flag syntax: "--=\x1b[2J")"},
      // Printable text other than ASCII needs no quotes.
      {{"-caf\xc3\xa9"}, "flag provided but not defined: -caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string level;
    int64_t loop = 0;
    FlagSet flags;
    flags.String("log-level", &level, "error", "");
    flags.Int64("loop", &loop, 1, "");
    const FlagSet::ParseResult r = flags.Parse(c.args);
    EXPECT_EQ(r.outcome, Outcome::kError);
    EXPECT_EQ(r.error.find_first_of("\r\n"), std::string::npos) << r.error;
    EXPECT_EQ(r.error, c.error);
  }
}

}  // namespace
}  // namespace tarnwick::echo
