// tarnwick-metrics: prints a running worker's metrics as OpenMetrics text.
// It reads the properties of the worker's metrics interface with one
// GetAll, so what it prints is one moment of the worker; a timer running it
// feeds the node exporter's textfile collector (see --output).
#include <errno.h>
#include <systemd/sd-bus.h>

#include <iostream>
#include <memory>
#include <string>

#include "ipc/metrics.h"
#include "tarnwick/ipc/interfaces.h"
#include "tools/bus_choice.h"
#include "tools/errno_text.h"
#include "tools/metrics_reply.h"
#include "tools/openmetrics.h"
#include "tools/whole_file.h"

namespace {

using tarnwick::Error;
using tarnwick::metrics::Value;
using tarnwick::metrics::Values;
using tarnwick::tools::ErrnoText;

const char kUsage[] =
    "Usage: tarnwick-metrics [OPTION...]\n"
    "\n"
    "Prints the metrics of a running Tarnwick worker in the OpenMetrics text\n"
    "format: counters since the worker started, gauges, and histograms of the\n"
    "time from a message's BEGIN to its END and from a Transmit call to its\n"
    "answer. Every sample is labelled with the worker's directive.\n"
    "\n"
    "Options:\n" TARNWICK_BUS_OPTIONS_HELP
    "  --output FILE      write FILE instead of standard output, whole or not at\n"
    "                     all, as the node exporter's textfile collector needs:\n"
    "                     a new file of mode 0644 beside it, renamed over it\n"
    "  --timeout SECONDS  how long to wait for the worker's answer (default 5)\n"
    "  -h, --help         this text\n"
    "\n"
    "Without a bus option, the bus is found as the worker finds it:\n"
    "$DBUS_SESSION_BUS_ADDRESS when set, else the system bus. There the\n"
    "worker's policy lets only root and members of the group tarnwick-dispatch\n"
    "read the metrics; the bus refuses anyone else (AccessDenied).\n"
    "\n"
    "Exit status: 0 when the metrics were printed, 1 when they could not be\n"
    "read, were not valid OpenMetrics values, or could not be written, 2 for a\n"
    "bad argument.\n";

constexpr char kProgram[] = "tarnwick-metrics: ";

// sd_bus_flush_close_unref writes out queued messages and closes the connection before it drops
// the reference; a plain unref does not promise that. The pointer's destructor runs this on each
// return path of main once `bus` is set.
struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

}  // namespace

// The command line is judged completely before the bus is touched, so exit status 2 means that no
// connection was tried. After that come four stages: connect, call GetAll, read and check the
// reply, then print. A failure in one of them ends with status 1 and one message on standard
// error.
int main(int argc, char** argv) {
  tarnwick::tools::BusChoice choice;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    std::string bad;
    // Inside this switch, `continue` goes on to the next argument, while `break` leaves only the
    // switch and so reaches the "unknown argument" message below. An option without its value ends
    // there, and so does an --output that is the last argument.
    switch (tarnwick::tools::TakeBusOption(argc, argv, &i, &choice, &bad)) {
      case tarnwick::tools::OptionOutcome::kTaken:
        continue;
      case tarnwick::tools::OptionOutcome::kBad:
        std::cerr << kProgram << bad << "\n";
        return 2;
      case tarnwick::tools::OptionOutcome::kNotOurs:
        if (a == "--output" && i + 1 < argc) {
          output = argv[++i];
          continue;
        }
        break;
      case tarnwick::tools::OptionOutcome::kMissingValue:
        break;
    }
    std::cerr << kProgram << "unknown argument: " << a << "\n" << kUsage;
    return 2;
  }
  const std::string& directive = choice.directive;
  const std::string& timeout_text = choice.timeout_text;
  const uint64_t timeout_usec = choice.timeout_usec;
  // The directive becomes part of both the bus name and the object path below, so it is checked
  // before either is built, and a wrong one counts as a bad argument.
  if (Error e = tarnwick::ipc::CheckDirective(directive)) {
    std::cerr << kProgram << e.Text() << "\n";
    return 2;
  }
  const std::string address = choice.Address();

  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  // Ownership is taken before `r` is looked at: when sd_bus_new fails, `raw` is still null and the
  // pointer holds nothing. In the chain below each step runs only if the one before succeeded, so
  // `r` keeps the code of the first failure.
  BusPtr bus(raw);
  if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
  // This makes sd-bus send the Hello call that a message bus expects of a new client. It has to be
  // set before sd_bus_start; without it the connection would be treated as one to a direct peer.
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  // The connection may still be authenticating when this returns, so a refusal can also show up in
  // sd_bus_call and is then reported as metrics that cannot be read.
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) {
    std::cerr << kProgram << "cannot connect to the bus at " << address << ": " << ErrnoText(r)
              << "\n";
    return 1;
  }

  const std::string name = tarnwick::ipc::WorkerBusName(directive);
  const std::string path = std::string(tarnwick::ipc::kWorkerObjectPathPrefix) + "/" + directive;
  sd_bus_message* call_raw = nullptr;
  r = sd_bus_message_new_method_call(raw, &call_raw, name.c_str(), path.c_str(),
                                     tarnwick::ipc::kPropertiesInterface.data(), "GetAll");
  MessagePtr call(call_raw);
  if (r >= 0) r = sd_bus_message_append(call_raw, "s", tarnwick::ipc::kMetricsInterface.data());
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply_raw = nullptr;
  // The timeout is in microseconds, and sd-bus takes 0 as its own default timeout, not as "do not
  // wait".
  if (r >= 0) r = sd_bus_call(raw, call_raw, timeout_usec, &error, &reply_raw);
  MessagePtr reply(reply_raw);
  // Tested ahead of the general failure so that the message can give the limit as the user typed
  // it.
  if (r == -ETIMEDOUT || sd_bus_error_has_name(&error, SD_BUS_ERROR_TIMEOUT)) {
    std::cerr << kProgram << "cannot read the metrics of " << name << ": no answer within "
              << timeout_text << " s (--timeout)\n";
    sd_bus_error_free(&error);
    return 1;
  }
  if (r < 0) {
    // `error` is filled only by the call itself. When building the message failed, its name and
    // message are null and the errno text stands in. Both strings belong to `error`, so it is
    // freed only after they are printed.
    std::cerr << kProgram << "cannot read the metrics of " << name << ": "
              << (error.name != nullptr ? std::string(error.name) + ": " : "")
              << (error.message != nullptr ? error.message : ErrnoText(r)) << "\n";
    sd_bus_error_free(&error);
    return 1;
  }
  Values values;
  Error e = tarnwick::metrics::ReadValues(reply.get(), &values);
  // Values that could not be read completely are not checked: the first error is the one reported.
  // Both steps come before any output, so a refused reply leaves an existing output file as it
  // was.
  if (!e) e = tarnwick::metrics::CheckValues(values);
  if (e) {
    std::cerr << kProgram << "cannot use the metrics of " << name << ": " << e.Text() << "\n";
    return 1;
  }

  const std::string text = tarnwick::metrics::RenderOpenMetrics(values, directive);
  // An empty name stands for standard output, so --output "" prints there too.
  if (output.empty()) {
    // The flush has to come before the test of the stream: a full disk behind a redirection may
    // only show when the buffer is written out.
    std::cout << text << std::flush;
    if (!std::cout) {
      std::cerr << kProgram << "cannot write the metrics: " << ErrnoText(errno) << "\n";
      return 1;
    }
    return 0;
  }
  std::string write_error;
  if (!tarnwick::tools::WriteWhole(output, text, &write_error)) {
    std::cerr << kProgram << write_error << "\n";
    return 1;
  }
  return 0;
}
