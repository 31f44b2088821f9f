// The option grammar with the echo program's own options, on argument
// vectors made by splitting the input at NUL bytes:
//  - the outcome carries an error text exactly when it is kError, and that
//    text is one non-empty line, free of control characters, in one of the
//    known forms;
//  - accepted values, printed back as "-name=value" arguments, parse to the
//    same values;
//  - after an accepted vector, a "--" and anything behind it change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/format.h"
#include "echo/flags.h"
#include "echo/options.h"

namespace {

using tarnwick::Quote;
using tarnwick::echo::CommandLine;
using tarnwick::echo::FlagSet;
using tarnwick::echo::FormatDuration;
using tarnwick::echo::Options;
using Outcome = FlagSet::Outcome;

bool SameValues(const Options& a, const Options& b) {
  return a.log_level == b.log_level && a.remote_content == b.remote_content &&
         a.echo.sleep == b.echo.sleep && a.echo.loop == b.echo.loop;
}

std::string Show(const Options& o) {
  return "log-level=" + Quote(o.log_level) +
         " remote-content=" + (o.remote_content ? "true" : "false") +
         " sleep=" + std::to_string(o.echo.sleep.count()) +
         "ns loop=" + std::to_string(o.echo.loop);
}

std::string ShowArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + Quote(args[i]);
  return out + "]";
}

[[noreturn]] void Fail(const char* what, const std::vector<std::string>& args,
                       const std::string& detail) {
  std::fprintf(stderr, "FlagSet::Parse: %s\n  args: %s\n  %s\n", what, ShowArgs(args).c_str(),
               detail.c_str());
  std::abort();
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The error texts Parse writes, by their fixed beginnings.
bool KnownErrorForm(std::string_view e) {
  for (std::string_view p :
       {"bad flag syntax: ", "flag provided but not defined: ", "flag needs an argument: -",
        "invalid value ", "invalid boolean value "}) {
    if (StartsWith(e, p)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (;;) {
      const size_t nul = in.find('\0', start);
      args.emplace_back(in.substr(start, nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }

  CommandLine command_line;
  const FlagSet::ParseResult r = command_line.Parse(args);
  const Options& o = command_line.options();

  if (r.outcome != Outcome::kError) {
    if (!r.error.empty()) Fail("error text without kError", args, r.error);
  } else {
    if (r.error.empty()) Fail("kError without a message", args, "");
    // One line, and no other control character either: arguments named in
    // the message must be quoted when they hold any.
    for (char c : r.error) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        Fail("line break or control character in the error message", args, Quote(r.error));
      }
    }
    if (!KnownErrorForm(r.error)) Fail("error message in an unknown form", args, Quote(r.error));
  }
  if (r.outcome != Outcome::kOk) return 0;

  // The accepted values printed back read to the same values.
  const std::vector<std::string> printed = {
      "-log-level=" + o.log_level,
      std::string("-remote-content=") + (o.remote_content ? "true" : "false"),
      "-sleep=" + FormatDuration(o.echo.sleep),
      "-loop=" + std::to_string(o.echo.loop),
  };
  CommandLine again;
  const FlagSet::ParseResult r2 = again.Parse(printed);
  if (r2.outcome != Outcome::kOk) Fail("printed values do not parse", printed, r2.error);
  if (!SameValues(again.options(), o)) {
    Fail("printed values parse to others", args, Show(o) + " became " + Show(again.options()));
  }

  // Reading ended where it did; a "--" and more options after it are never read.
  std::vector<std::string> longer = args;
  longer.insert(longer.end(), {"--", "-loop=7", "-remote-content", "-nope"});
  CommandLine extended;
  const FlagSet::ParseResult r3 = extended.Parse(longer);
  if (r3.outcome != Outcome::kOk || !SameValues(extended.options(), o)) {
    Fail("arguments after the end of the options were read", longer,
         Show(o) + " became " + Show(extended.options()) + " " + r3.error);
  }
  return 0;
}
