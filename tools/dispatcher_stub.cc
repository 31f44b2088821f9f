// dispatcher-stub: a stand-in dispatcher for demos, for smoke-testing a
// deployed worker and for scripted tests of one. It owns the dispatcher's bus
// name, answers every Transmit as its rules say, prints what the worker does
// (its events, its Transmit calls and its feature changes) for a person or as
// JSON lines for a script, and sends the worker the commands it reads from
// standard input, one per line. Its exit status tells a script whether every
// command did what it asked.
//
// One thread does everything: it handles the bus one message at a time, so
// every line is printed in the order its message is on the wire (a worker's
// BEGIN before the reply to the Dispatch that caused it).
//
// The pieces, one concern a file, are in tools/stub/: the command language
// (commands), the output forms (output, utf8), the answer rules (answers), the
// worker program run as a child (child), standard input as lines
// (line_reader), and the dispatcher on the bus (stub), which stands on the
// client side's bus connection (client/).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection.h"
#include "tools/stub/child.h"
#include "tools/stub/commands.h"
#include "tools/stub/line_reader.h"
#include "tools/stub/output.h"
#include "tools/stub/stub.h"

namespace {

using tarnwick::client::Connection;
using Clock = Connection::Clock;
using namespace tarnwick::stub;

const char kUsage[] =
    "Usage: dispatcher-stub [OPTION...] [-- PROGRAM [ARG...]]\n"
    "\n"
    "Owns com.orvane.Tarnwick1.Dispatcher1, answers the worker's Transmit calls,\n"
    "prints what the worker does, and runs the commands read from standard input.\n"
    "With PROGRAM, runs it (the worker) once the dispatcher is ready, and stops it\n"
    "with SIGTERM at the end.\n"
    "\n"
    "Options:\n"
    "  --address ADDRESS  the bus; default $DBUS_SESSION_BUS_ADDRESS, else\n"
    "                     $DBUS_SYSTEM_BUS_ADDRESS, else the system bus\n"
    "  --directive NAME   the worker's directive (default echo)\n"
    "  --code N           answer Transmit with code N (default 200)\n"
    "  --json             print one JSON object per line (see OUTPUT)\n"
    "  -e, --exit-on-error  stop at the first command that fails\n"
    "  -h, --help         this text\n"
    "\n"
    "Commands, one per line. Words are split as a shell splits them: \"double\"\n"
    "or 'single' quotes keep spaces; outside single quotes a backslash escapes\n"
    "the next character, and \\n \\t \\r \\0 \\xHH stand for a newline, a tab, a\n"
    "carriage return, a NUL and any byte. Empty lines and lines starting with #\n"
    "are skipped.\n"
    "  dispatch [--hex] [--response-to R] ID [DATA [KEY=VALUE...]]\n"
    "                      call the worker's Dispatch; --hex: DATA is hex digits\n"
    "                      (spaces and colons between bytes allowed)\n"
    "  cancel ID CANCEL_ID call the worker's Cancel\n"
    "  event CODE          send the dispatcher's Event signal to the worker\n"
    "  get                 read the worker's properties\n"
    "  wait started|stopped [SECONDS]  wait for the worker's STARTED / STOPPED\n"
    "  wait end ID [SECONDS]           wait for the worker's END of ID\n"
    "  wait transmits N [SECONDS]      wait until N Transmit calls arrived in all\n"
    "                      (a wait gives up after SECONDS, default 30)\n"
    "  answer [response_to=ID] [--once] code N [delay SECONDS]\n"
    "  answer [response_to=ID] [--once] error NAME [TEXT] [delay SECONDS]\n"
    "  answer [response_to=ID] [--once] never\n"
    "                      how to answer Transmit calls from now on: with code N\n"
    "                      (and empty metadata and data), with the D-Bus error\n"
    "                      NAME, or not at all; after a delay if given. The newest\n"
    "                      rule that matches a call answers it; response_to=ID\n"
    "                      matches only calls answering message ID; --once rules\n"
    "                      answer one call and are gone. Calls no rule matches get\n"
    "                      --code.\n"
    "  answer reset        drop every rule\n"
    "  sleep SECONDS       pause (the bus is still handled)\n"
    "  note TEXT           print TEXT (as it is, unsplit), in order with the rest\n"
    "  ! COMMAND           COMMAND's call must be answered with an error (a\n"
    "                      refusal); it fails if the call succeeds\n"
    "  quit                end (also at the end of input)\n"
    "\n"
    "A command fails when it is malformed, its call is answered with an error,\n"
    "a wait runs out, or the bus connection is lost; the failure is printed\n"
    "(\"!! line N: ...\", or a \"failed\" object) and the run goes on unless -e.\n"
    "\n"
    "Exit status: 0 when every command succeeded and PROGRAM (if any) exited\n"
    "with 0; 1 when a command failed (each is named on standard error) or\n"
    "PROGRAM did not exit with 0; 2 for a wrong command line; 1 when the bus\n"
    "cannot be used at all.\n"
    "\n"
    "OUTPUT with --json: one object per line, each with \"type\" and \"time\" (seconds\n"
    "since the start). Members are only ever added, never renamed or removed.\n"
    "Strings are UTF-8: control characters are escaped (\\n \\t \\r \\u00XX), and\n"
    "bytes that are not UTF-8 (in a note, a command, a program's name) become\n"
    "U+FFFD, one for each maximal subpart, as the Unicode standard recommends.\n"
    "  ready     address, worker\n"
    "  transmit  sender, addr, id, response_to, metadata {}, data_hex, data (only\n"
    "            when the bytes are UTF-8), answer {code, delay} | {error, text,\n"
    "            delay} | {never: true}\n"
    "  event     code, name, id, response_to, data {}  (the worker's Event)\n"
    "  changed   properties {}  (the worker's PropertiesChanged)\n"
    "  reply     call (Dispatch, Cancel, GetAll), id, ok, error, text, properties\n"
    "  sent      call (Event), code, ok\n"
    "  note      text\n"
    "  failed    line, command, reason\n"
    "  exit      program, status\n";

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  for (const char* var : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
    const char* v = std::getenv(var);
    if (address.empty() && v != nullptr && *v != '\0') address = v;
  }
  if (address.empty()) address = "unix:path=/var/run/dbus/system_bus_socket";
  std::string directive = "echo";
  int32_t code = 200;
  bool json = false;
  bool exit_on_error = false;
  char** program = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      if (i + 1 < argc) program = argv + i + 1;
      break;
    }
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--json") {
      json = true;
    } else if (a == "-e" || a == "--exit-on-error") {
      exit_on_error = true;
    } else if ((a == "--address" || a == "--directive" || a == "--code") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--address") address = v;
      if (a == "--directive") directive = v;
      if (a == "--code") {
        int64_t n = 0;
        if (!ParseInt(v, INT32_MIN, INT32_MAX, &n)) {
          std::cerr << "dispatcher-stub: --code " << v << " is not a 32-bit integer\n";
          return 2;
        }
        code = static_cast<int32_t>(n);
      }
    } else {
      std::cerr << "dispatcher-stub: unknown argument: " << a << "\n" << kUsage;
      return 2;
    }
  }

  Connection::SetupError failed;
  auto bus = Connection::ToBus(address, &failed);
  if (bus == nullptr) {
    std::cerr << "dispatcher-stub: "
              << (std::strcmp(failed.call, "sd_bus_add_filter") == 0
                      ? "cannot add the message filter"
                      : "cannot connect to " + address)
              << ": " << std::strerror(-failed.error) << "\n";
    return 1;
  }
  Output out(json);
  Stub stub(*bus, out, directive, code);
  // Single-threaded, so the blocking calls are safe here: nothing else reads this connection
  // meanwhile.
  const std::string rule = "type='signal',path='" + stub.worker_path() + "'";
  std::string error;
  if (int r = bus->RequestName(kDispatcherName); r < 0) {
    error = "cannot own " + std::string(kDispatcherName) + ": " + std::strerror(-r);
  } else if (r = bus->AddMatch(rule); r < 0) {
    error = "cannot add the match " + rule + ": " + std::strerror(-r);
  }
  if (!error.empty()) {
    std::cerr << "dispatcher-stub: " << error << "\n";
    return 1;
  }
  out.Line("dispatcher ready on " + address + ", talking to " + stub.worker_name(), "ready",
           ",\"address\":" + Json(address) + ",\"worker\":" + Json(stub.worker_name()));

  Child child;
  if (program != nullptr && !child.Start(program)) {
    std::cerr << "dispatcher-stub: cannot start " << program[0] << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }

  // Every failure, for the summary on standard error.
  std::vector<std::string> failures;
  size_t line_number = 0;
  auto run = [&](std::string_view line) {
    ++line_number;
    const std::string why = stub.Run(line);
    if (why.empty()) return true;
    out.Line("!! line " + std::to_string(line_number) + ": " + why, "failed",
             ",\"line\":" + std::to_string(line_number) + ",\"command\":" + Json(line) +
                 ",\"reason\":" + Json(why));
    failures.push_back("line " + std::to_string(line_number) + " (" + std::string(line) +
                       "): " + why);
    return false;
  };

  // Commands run one after another; while one waits, and while no command
  // is there to run, the bus is handled.
  LineReader input(STDIN_FILENO);
  while (bus->connected()) {
    const std::optional<std::string_view> next = input.Next();
    if (!next) {
      if (!input.open()) break;
      if (!bus->Pump({}, Clock::time_point::max(), STDIN_FILENO) && bus->connected()) {
        input.Fill();
      }
      continue;
    }
    std::string_view line = *next;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line.substr(first) == "quit") break;
    if (!run(line) && exit_on_error) break;
  }
  if (!bus->connected()) {
    out.Line("!! the bus connection is lost", "failed",
             ",\"line\":" + std::to_string(line_number) +
                 ",\"command\":\"\",\"reason\":\"the bus connection is lost\"");
    failures.push_back("the bus connection is lost");
  }
  if (program != nullptr) {
    const int status = child.Stop(*bus);
    out.Line("== " + child.name() + " exited with status " + std::to_string(status), "exit",
             ",\"program\":" + Json(child.name()) + ",\"status\":" + std::to_string(status));
    if (status != 0)
      failures.push_back(child.name() + " exited with status " + std::to_string(status));
  }
  // Let the last signals be printed.
  bus->Pump({}, Clock::now() + std::chrono::milliseconds(200));
  bus->Flush();
  for (const std::string& f : failures) std::cerr << "dispatcher-stub: failed: " << f << "\n";
  return failures.empty() ? 0 : 1;
}
