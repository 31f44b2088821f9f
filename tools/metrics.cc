// tarnwick-metrics: prints a running worker's metrics as OpenMetrics text.
// It reads the properties of the worker's metrics interface with one
// GetAll, so what it prints is one moment of the worker; a timer running it
// feeds the node exporter's textfile collector (see --output).
#include <errno.h>
#include <stdio.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "tarnwick/ipc/interfaces.h"
#include "ipc/metrics.h"
#include "tools/openmetrics.h"

namespace {

using tarnwick::metrics::Value;
using tarnwick::metrics::Values;

const char kUsage[] =
    "Usage: tarnwick-metrics [OPTION...]\n"
    "\n"
    "Prints the metrics of a running Tarnwick worker in the OpenMetrics text\n"
    "format: counters since the worker started, gauges, and histograms of the\n"
    "time from a message's BEGIN to its END and from a Transmit call to its\n"
    "answer. Every sample is labelled with the worker's directive.\n"
    "\n"
    "Options:\n"
    "  --directive NAME   the worker's directive (default echo)\n"
    "  --address ADDRESS  the bus at ADDRESS\n"
    "  --session          the session bus ($DBUS_SESSION_BUS_ADDRESS)\n"
    "  --system           the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the\n"
    "                     standard socket)\n"
    "  --output FILE      write FILE instead of standard output, whole or not at\n"
    "                     all (through FILE.tmp, renamed), as the node exporter's\n"
    "                     textfile collector needs\n"
    "  -h, --help         this text\n"
    "\n"
    "Without a bus option, the bus is found as the worker finds it:\n"
    "$DBUS_SESSION_BUS_ADDRESS when set, else the system bus. There the\n"
    "worker's policy lets only root and members of the group tarnwick-dispatch\n"
    "read the metrics; the bus refuses anyone else (AccessDenied).\n"
    "\n"
    "Exit status: 0 when the metrics were printed, 1 when they could not be\n"
    "read or written, 2 for a bad argument.\n";

constexpr char kProgram[] = "tarnwick-metrics: ";
constexpr char kSystemBus[] = "unix:path=/var/run/dbus/system_bus_socket";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string ErrnoText(int r) { return std::strerror(r < 0 ? -r : r); }

struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Reads a histogram, "(a(dt)dt)", at the message's position.
int ReadHistogram(sd_bus_message* m, Value* out) {
  int r = sd_bus_message_enter_container(m, 'r', "a(dt)dt");
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(dt)");
  while (r >= 0) {
    double bound = 0;
    uint64_t count = 0;
    r = sd_bus_message_read(m, "(dt)", &bound, &count);
    if (r <= 0) break;
    out->buckets.emplace_back(bound, count);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r >= 0) r = sd_bus_message_read(m, "dt", &out->sum, &out->count);
  if (r >= 0) r = sd_bus_message_exit_container(m);
  return r;
}

// Reads GetAll's a{sv}: the counters and gauges ("t") and the histograms;
// a value of another type (a newer worker's) is skipped.
int ReadValues(sd_bus_message* m, Values* out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r >= 0) {
    r = sd_bus_message_enter_container(m, 'e', "sv");
    if (r <= 0) break;
    const char* name = nullptr;
    const char* contents = nullptr;
    r = sd_bus_message_read(m, "s", &name);
    if (r >= 0) r = sd_bus_message_peek_type(m, nullptr, &contents);
    if (r < 0) break;
    Value v;
    const std::string_view type = contents != nullptr ? contents : "";
    if (type == tarnwick::ipc::kCounterSignature) {
      r = sd_bus_message_read(m, "v", "t", &v.number);
      if (r >= 0) (*out)[name] = v;
    } else if (type == tarnwick::ipc::kHistogramSignature) {
      r = sd_bus_message_enter_container(m, 'v', contents);
      if (r >= 0) r = ReadHistogram(m, &v);
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r >= 0) (*out)[name] = std::move(v);
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  return r;
}

// Writes `text` to `path` whole: to path.tmp first, then renamed over it.
bool WriteWhole(const std::string& path, const std::string& text, std::string* error) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) {
    *error = "cannot write " + tmp + ": " + ErrnoText(errno);
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int write_errno = errno;
  if (std::fclose(f) != 0 || !written) {
    *error = "cannot write " + tmp + ": " + ErrnoText(written ? errno : write_errno);
    std::remove(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + tmp + " to " + path + ": " + ErrnoText(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address, directive = "echo", output;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--session") {
      address = Env("DBUS_SESSION_BUS_ADDRESS");
      if (address.empty()) {
        std::cerr << kProgram << "--session: DBUS_SESSION_BUS_ADDRESS is not set\n";
        return 2;
      }
    } else if (a == "--system") {
      address = Env("DBUS_SYSTEM_BUS_ADDRESS");
      if (address.empty()) address = kSystemBus;
    } else if ((a == "--address" || a == "--directive" || a == "--output") && i + 1 < argc) {
      const std::string v = argv[++i];
      (a == "--address" ? address : a == "--directive" ? directive : output) = v;
    } else {
      std::cerr << kProgram << "unknown argument: " << a << "\n" << kUsage;
      return 2;
    }
  }
  if (tarnwick::Error e = tarnwick::ipc::CheckDirective(directive)) {
    std::cerr << kProgram << e.Text() << "\n";
    return 2;
  }
  if (address.empty()) address = Env("DBUS_SESSION_BUS_ADDRESS");
  if (address.empty()) address = Env("DBUS_SYSTEM_BUS_ADDRESS");
  if (address.empty()) address = kSystemBus;

  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  BusPtr bus(raw);
  if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) {
    std::cerr << kProgram << "cannot connect to the bus at " << address << ": " << ErrnoText(r)
              << "\n";
    return 1;
  }

  const std::string name = tarnwick::ipc::WorkerBusName(directive);
  const std::string path = std::string(tarnwick::ipc::kWorkerObjectPathPrefix) + "/" + directive;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply_raw = nullptr;
  r = sd_bus_call_method(raw, name.c_str(), path.c_str(),
                         tarnwick::ipc::kPropertiesInterface.data(), "GetAll", &error, &reply_raw,
                         "s", tarnwick::ipc::kMetricsInterface.data());
  MessagePtr reply(reply_raw);
  if (r < 0) {
    std::cerr << kProgram << "cannot read the metrics of " << name << ": "
              << (error.name != nullptr ? std::string(error.name) + ": " : "")
              << (error.message != nullptr ? error.message : ErrnoText(r)) << "\n";
    sd_bus_error_free(&error);
    return 1;
  }
  Values values;
  r = ReadValues(reply.get(), &values);
  if (r < 0) {
    std::cerr << kProgram << "cannot read the metrics of " << name
              << ": the reply does not fit: " << ErrnoText(r) << "\n";
    return 1;
  }

  const std::string text = tarnwick::metrics::RenderOpenMetrics(values, directive);
  if (output.empty()) {
    std::cout << text << std::flush;
    if (!std::cout) {
      std::cerr << kProgram << "cannot write the metrics: " << ErrnoText(errno) << "\n";
      return 1;
    }
    return 0;
  }
  std::string write_error;
  if (!WriteWhole(output, text, &write_error)) {
    std::cerr << kProgram << write_error << "\n";
    return 1;
  }
  return 0;
}
