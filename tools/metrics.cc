// tarnwick-metrics: prints a running worker's metrics as OpenMetrics text.
// It reads the properties of the worker's metrics interface with one
// GetAll, so what it prints is one moment of the worker; a timer running it
// feeds the node exporter's textfile collector (see --output).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "ipc/metrics.h"
#include "tarnwick/ipc/interfaces.h"
#include "tools/openmetrics.h"

namespace {

using tarnwick::Error;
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
constexpr char kSystemBus[] = "unix:path=/var/run/dbus/system_bus_socket";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string ErrnoText(int r) { return std::strerror(r < 0 ? -r : r); }

// --timeout's seconds as microseconds for sd_bus_call: above 0 (sd-bus takes
// 0 for its own 25 s) and at most kMaxTimeout; false for anything else.
constexpr double kMaxTimeout = 1e6;
bool ParseTimeout(const std::string& text, uint64_t* usec) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !(v > 0) || v > kMaxTimeout) return false;
  *usec = std::max<uint64_t>(1, static_cast<uint64_t>(v * 1e6));
  return true;
}

struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Reads a histogram, "(a(dt)dt)", at the message's position. Stops at
// more than kMaxBuckets buckets, leaving the message half read: the reply
// is refused whole then, and reading millions of them would only cost time.
Error ReadHistogram(sd_bus_message* m, Value* out) {
  int r = sd_bus_message_enter_container(m, 'r', "a(dt)dt");
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(dt)");
  while (r >= 0) {
    double bound = 0;
    uint64_t count = 0;
    r = sd_bus_message_read(m, "(dt)", &bound, &count);
    if (r <= 0) break;
    if (out->buckets.size() == tarnwick::metrics::kMaxBuckets) {
      return Error::New("more than " + std::to_string(tarnwick::metrics::kMaxBuckets) + " buckets");
    }
    out->buckets.emplace_back(bound, count);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r >= 0) r = sd_bus_message_read(m, "dt", &out->sum, &out->count);
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r < 0) return Error::New("the histogram does not fit: " + ErrnoText(r));
  return Error();
}

// Reads GetAll's a{sv}: the metrics of ipc::kMetrics, each of the type the
// table gives it; a property the table does not know (a newer worker's) is
// skipped, whatever its type.
Error ReadValues(sd_bus_message* m, Values* out) {
  auto unfit = [](int r) { return Error::New("the reply does not fit: " + ErrnoText(r)); };
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r >= 0) {
    r = sd_bus_message_enter_container(m, 'e', "sv");
    if (r <= 0) break;
    const char* name = nullptr;
    const char* contents = nullptr;
    r = sd_bus_message_read(m, "s", &name);
    if (r >= 0) r = sd_bus_message_peek_type(m, nullptr, &contents);
    if (r < 0) break;
    const std::string_view type = contents != nullptr ? contents : "";
    const std::string_view want = tarnwick::metrics::SignatureOf(name);
    Value v;
    if (want.empty()) {
      r = sd_bus_message_skip(m, "v");
    } else if (type != want) {
      return Error::New(std::string(name) + ": sent as \"" + std::string(type) + "\", not \"" +
                        std::string(want) + "\"");
    } else if (type == tarnwick::ipc::kHistogramSignature) {
      r = sd_bus_message_enter_container(m, 'v', contents);
      if (r < 0) return unfit(r);
      if (Error e = ReadHistogram(m, &v)) return Error::Wrap(std::string(name) + ": ", e);
      r = sd_bus_message_exit_container(m);
      if (r >= 0) (*out)[name] = std::move(v);
    } else {
      r = sd_bus_message_read(m, "v", "t", &v.number);
      if (r >= 0) (*out)[name] = v;
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r < 0) return unfit(r);
  return Error();
}

// Writes `text` to `path` whole, for a reader that may look at any moment
// (the node exporter's textfile collector): into a new file beside it, then
// renamed over it, so that a reader finds the old text or the new one.
//
// The folder may be writable by others (a textfile folder often is) while
// this runs as root, so no name in it is trusted. The new file comes from
// mkostemp: a random name opened with O_CREAT|O_EXCL, which fails on any
// name already there, a symbolic link included, rather than open it (and
// mkostemp then tries another). rename() replaces whatever is at `path`, a
// link too, without following it. mkostemp rather than O_TMPFILE and
// linkat(): linkat still needs a fresh name to link to, needs /proc (or a
// capability) to name the file, and O_TMPFILE is not on every file system.
// A file left by a crash is a dot file not ending in ".prom", which the
// collector passes over.
bool WriteWhole(const std::string& path, const std::string& text, std::string* error) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    *error = "--output " + path + ": not a file name";
    return false;
  }
  std::string tmp = dir + "." + base + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create a file in " + (dir.empty() ? std::string("./") : dir) + ": " +
             ErrnoText(errno);
    return false;
  }
  auto fail = [&](const std::string& what, int err) {
    *error = what + ": " + ErrnoText(err);
    unlink(tmp.c_str());
    return false;
  };
  // mkostemp makes the file 0600; the collector runs as its own user.
  if (fchmod(fd, 0644) != 0) {
    const int err = errno;
    close(fd);
    return fail("cannot set the mode of " + tmp, err);
  }
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return fail("cannot write " + tmp, err);
    }
    done += static_cast<size_t>(n);
  }
  // On disk before the rename, so that a crash cannot leave `path` empty.
  if (fsync(fd) != 0) {
    const int err = errno;
    close(fd);
    return fail("cannot write " + tmp, err);
  }
  if (close(fd) != 0) {
    const int err = errno;
    return fail("cannot write " + tmp, err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return fail("cannot rename " + tmp + " to " + path, err);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address, directive = "echo", output, timeout_text = "5";
  uint64_t timeout_usec = 5'000'000;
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
    } else if (a == "--timeout" && i + 1 < argc) {
      timeout_text = argv[++i];
      if (!ParseTimeout(timeout_text, &timeout_usec)) {
        std::cerr << kProgram << "--timeout " << timeout_text
                  << ": expected seconds, a number above 0 and at most 1000000\n";
        return 2;
      }
    } else {
      std::cerr << kProgram << "unknown argument: " << a << "\n" << kUsage;
      return 2;
    }
  }
  if (Error e = tarnwick::ipc::CheckDirective(directive)) {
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
  sd_bus_message* call_raw = nullptr;
  r = sd_bus_message_new_method_call(raw, &call_raw, name.c_str(), path.c_str(),
                                     tarnwick::ipc::kPropertiesInterface.data(), "GetAll");
  MessagePtr call(call_raw);
  if (r >= 0) r = sd_bus_message_append(call_raw, "s", tarnwick::ipc::kMetricsInterface.data());
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply_raw = nullptr;
  if (r >= 0) r = sd_bus_call(raw, call_raw, timeout_usec, &error, &reply_raw);
  MessagePtr reply(reply_raw);
  if (r == -ETIMEDOUT || sd_bus_error_has_name(&error, SD_BUS_ERROR_TIMEOUT)) {
    std::cerr << kProgram << "cannot read the metrics of " << name << ": no answer within "
              << timeout_text << " s (--timeout)\n";
    sd_bus_error_free(&error);
    return 1;
  }
  if (r < 0) {
    std::cerr << kProgram << "cannot read the metrics of " << name << ": "
              << (error.name != nullptr ? std::string(error.name) + ": " : "")
              << (error.message != nullptr ? error.message : ErrnoText(r)) << "\n";
    sd_bus_error_free(&error);
    return 1;
  }
  Values values;
  Error e = ReadValues(reply.get(), &values);
  if (!e) e = tarnwick::metrics::CheckValues(values);
  if (e) {
    std::cerr << kProgram << "cannot use the metrics of " << name << ": " << e.Text() << "\n";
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
