/*
 * Turns tarnwickctl's arguments into an Invocation, or into one line of error text.
 * ParseCommandLine walks argv once, offering each argument first to the shared bus options, then
 * taking it as the command, and after that as an option or plain word of that command. Plain words
 * are only collected during the walk; how many the command may have is checked at the end,
 * together with the directive. The usage text and the table of command words sit beside it and
 * have to agree with what the parser accepts.
 */
#include "tools/ctl/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "ipc/jobs.h"
#include "tarnwick/ipc/interfaces.h"

namespace tarnwick::ctl {

// The bus options' help is a macro that expands to string literals, which the compiler joins with
// their neighbours; it could not be a variable here.
const char kUsage[] =
    "Usage: tarnwickctl [OPTION...] COMMAND [ARGUMENT...]\n"
    "\n"
    "Controls a running Tarnwick worker: lists its running jobs, keeps it from\n"
    "taking new messages and lets it take them again, cancels one job, prints\n"
    "its metrics, reads and sets its log level, and reports its state.\n"
    "\n"
    "Commands:\n"
    "  jobs [--json] [--limit N]\n"
    "        every running job, oldest first, as a table; --json: one JSON\n"
    "        document with every field in full; --limit N: ask for at most N\n"
    "        jobs a page (the listing still holds every job)\n"
    "  quiet\n"
    "        refuse new Dispatch calls (com.orvane.Tarnwick1.Worker1.Quiet)\n"
    "        until resume; running jobs go on to their end\n"
    "  resume\n"
    "        take new Dispatch calls again\n"
    "  cancel ID\n"
    "        cancel the newest running job of the message id ID\n"
    "  metrics [--output FILE]\n"
    "        the metrics as OpenMetrics text, as tarnwick-metrics prints them;\n"
    "        --output FILE: written whole, as tarnwick-metrics --output does\n"
    "  log-level [LEVEL]\n"
    "        print the log level, or set it to LEVEL (systemd's names: emerg,\n"
    "        alert, crit, err, warning, notice, info, debug; also trace)\n"
    "  status\n"
    "        the worker's name, process, state, jobs, memory, calls and log\n"
    "        level\n"
    "\n"
    "Options:\n" TARNWICK_BUS_OPTIONS_HELP
    "  --timeout SECONDS  how long to wait for each answer (default 5)\n"
    "  -h, --help         this text\n"
    "\n"
    "Without a bus option, the bus is found as the worker finds it:\n"
    "$DBUS_SESSION_BUS_ADDRESS when set, else the system bus. There the\n"
    "worker's policy lets root and the group tarnwick-dispatch list the jobs\n"
    "and read the metrics and the log level; only root may quiet, resume,\n"
    "cancel or set the log level.\n"
    "\n"
    "Exit status: 0 on success, 1 when the worker refused or failed (its error\n"
    "is printed) or did not answer in time, 2 for a bad command line, 3 when\n"
    "the bus could not be reached, 4 when no worker of the directive is on\n"
    "the bus.\n";

namespace {

struct Name {
  const char* word;
  Command command;
};
// kHelp has no row because it is reached through -h or --help and not through a command word.
constexpr Name kCommands[] = {
    {"jobs", Command::kJobs},     {"quiet", Command::kQuiet},     {"resume", Command::kResume},
    {"cancel", Command::kCancel}, {"metrics", Command::kMetrics}, {"log-level", Command::kLogLevel},
    {"status", Command::kStatus},
};

// N for --limit: 1 to ipc::kMaxPageJobs, decimal.
bool ParseLimit(const std::string& text, uint32_t* out) {
  // Ten digits are at most 9999999999, which fits easily in 64 bits, so the sum below cannot
  // overflow before the range check. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v < 1 || v > ipc::kMaxPageJobs) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::optional<Invocation> ParseCommandLine(int argc, char** argv, std::string* error) {
  Invocation inv;
  bool have_command = false;
  bool only_words = false;  // after "--": an id may start with "-"
  std::string command_word;
  std::vector<std::string> words;  // the command's arguments that are not options
  // Stores the message and returns nullopt, so that a caller can report and leave in one return
  // statement.
  auto fail = [error](std::string text) {
    *error = std::move(text);
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Once "--" has been seen, nothing is read as an option any more, not even -h or a bus option.
    // It is recognised only after the command; before it, "--" is an unknown option.
    if (only_words) {
      words.push_back(a);
      continue;
    }
    if (a == "-h" || a == "--help") {
      inv.command = Command::kHelp;
      // Help wins at once: later arguments are not read, and the directive and word counts are not
      // checked. An error in an earlier argument has already been returned by then.
      return inv;
    }
    std::string bad;
    // Asking for the shared options first is what lets them stand on either side of the command.
    // When one takes a value, i already points at that value and the loop's ++i steps past it.
    switch (tools::TakeBusOption(argc, argv, &i, &inv.bus, &bad)) {
      case tools::OptionOutcome::kTaken:
        continue;
      case tools::OptionOutcome::kBad:
        return fail(bad);
      case tools::OptionOutcome::kMissingValue:
        return fail(a + " needs a value");
      case tools::OptionOutcome::kNotOurs:
        break;
    }
    // The first argument that is not a shared option has to be the command, so a command's own
    // option placed before it is reported as unknown.
    if (!have_command) {
      if (a.starts_with("-")) return fail("unknown option: " + a);
      bool known = false;
      for (const Name& n : kCommands) {
        if (a == n.word) {
          inv.command = n.command;
          known = true;
        }
      }
      if (!known) return fail("unknown command: " + a);
      have_command = true;
      command_word = a;
      continue;
    }
    // Options are matched together with the command they belong to. "quiet --json" therefore falls
    // through to the unknown option error instead of being silently ignored.
    const bool jobs = inv.command == Command::kJobs;
    if (a == "--") {
      only_words = true;
    } else if (jobs && a == "--json") {
      inv.json = true;
    } else if ((jobs && a == "--limit") || (inv.command == Command::kMetrics && a == "--output")) {
      if (i + 1 >= argc) return fail(a + " needs a value");
      const std::string v = argv[++i];
      if (a == "--output") {
        if (v.empty()) return fail("--output needs a file name");
        inv.output = v;
      } else if (!ParseLimit(v, &inv.limit)) {
        return fail("--limit " + v + ": expected a number of jobs from 1 to " +
                    std::to_string(ipc::kMaxPageJobs));
      }
    } else if (a.starts_with("-") && a != "-") {
      // A lone "-" does not come here; it is kept as a plain word.
      return fail("unknown option of " + command_word + ": " + a);
    } else {
      words.push_back(a);
    }
  }
  if (!have_command) return fail("no command given");
  // Checked after the loop because --directive may stand anywhere and the last one given counts.
  if (Error e = ipc::CheckDirective(inv.bus.directive)) return fail(e.Text());

  const size_t want = inv.command == Command::kCancel ? 1 : 0;
  const size_t most = inv.command == Command::kCancel || inv.command == Command::kLogLevel ? 1 : 0;
  if (words.size() < want) return fail("cancel needs the message id of a job");
  // words[most] is the first word too many: "cancel a b" has most 1 and names b, "jobs x" has most
  // 0 and names x.
  if (words.size() > most) return fail("unexpected argument: " + words[most]);
  if (inv.command == Command::kCancel) inv.id = words[0];
  // Without a word the level stays unset, which makes the command print the level instead of
  // setting it.
  if (inv.command == Command::kLogLevel && !words.empty()) inv.level = words[0];
  return inv;
}

}  // namespace tarnwick::ctl
