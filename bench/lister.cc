// bench-lister: puts many sleeping jobs into the worker and then, if asked,
// lists them page after page, as an operator's tarnwickctl jobs would, for
// as long as it runs: the other side of bench/listing.
//
//   bench-lister [--jobs N] [--page N] [--list]
//
// Waits for the worker's name on the session bus, dispatches N jobs (default
// 100000) whose metadata asks bench-sleeper to sleep an hour, at most 256
// awaiting their reply, prints "ready" on a line of its own, and then, with
// --list, calls Jobs1.List page after page (--page jobs each, default 1000),
// from the first page again after the last, until SIGTERM. Then it prints one
// JSON line: pages and jobs listed, full listings, and each page's call time
// (p50, p99, max, in microseconds).
#include <signal.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/wire.h"

namespace {

constexpr char kJobsInterface[] = "com.orvane.Tarnwick1.Worker1.Jobs1";

volatile sig_atomic_t g_stop = 0;

uint64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

[[noreturn]] void Die(const char* what, int r) {
  std::fprintf(stderr, "bench-lister: %s: %s\n", what, std::strerror(-r));
  std::exit(1);
}

struct Dispatching {
  long outstanding = 0;
  long failed = 0;
};

int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* d = static_cast<Dispatching*>(userdata);
  --d->outstanding;
  if (sd_bus_message_is_method_error(m, nullptr)) ++d->failed;
  return 0;
}

uint64_t Percentile(std::vector<uint64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  long jobs = 100000;
  uint32_t page = 1000;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--jobs" && i + 1 < argc) {
      jobs = std::atol(argv[++i]);
    } else if (a == "--page" && i + 1 < argc) {
      page = static_cast<uint32_t>(std::atol(argv[++i]));
    } else if (a == "--list") {
      list = true;
    } else {
      std::fprintf(stderr, "usage: bench-lister [--jobs N] [--page N] [--list]\n");
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) Die("cannot connect to the bus", r);
  // The worker's name: bench-loadgen starts the worker.
  for (;;) {
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                           bench::kWorkerName);
    int has = 0;
    if (r >= 0) sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    if (has) break;
    if (g_stop) return 1;
    struct timespec d = {0, 20'000'000};
    nanosleep(&d, nullptr);
  }

  Dispatching d;
  for (long sent = 0; sent < jobs || d.outstanding > 0;) {
    while (sent < jobs && d.outstanding < 256) {
      sd_bus_message* call = nullptr;
      r = sd_bus_message_new_method_call(bus, &call, bench::kWorkerName, bench::kWorkerPath,
                                         bench::kWorkerInterface, "Dispatch");
      if (r < 0) Die("cannot make a Dispatch", r);
      const std::string id = "sleeper-" + std::to_string(sent);
      r = sd_bus_message_append(call, "sssa{ss}ay", "echo", id.c_str(), "", 1, "sleep", "3600", 0);
      if (r < 0) Die("cannot write a Dispatch", r);
      r = sd_bus_call_async(bus, nullptr, call, OnReply, &d, 0);
      sd_bus_message_unref(call);
      if (r < 0) Die("cannot send a Dispatch", r);
      ++d.outstanding;
      ++sent;
    }
    r = sd_bus_process(bus, nullptr);
    if (r < 0) Die("cannot read the bus", r);
    if (r == 0) sd_bus_wait(bus, UINT64_MAX);
  }
  if (d.failed > 0) {
    std::fprintf(stderr, "bench-lister: %ld Dispatch calls refused\n", d.failed);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<uint64_t> times;
  uint64_t listed = 0, full = 0, total = 0;
  uint64_t cursor = 0;
  while (!g_stop) {
    if (!list) {
      pause();
      continue;
    }
    const uint64_t t0 = NowUs();
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    r = sd_bus_call_method(bus, bench::kWorkerName, bench::kWorkerPath, kJobsInterface, "List",
                           &error, &reply, "tu", cursor, page);
    if (r < 0) {
      // The worker ends with bench-loadgen, perhaps before the stop
      // reaches us: the figures so far stand.
      if (g_stop || !times.empty()) break;
      std::fprintf(stderr, "bench-lister: List: %s\n", error.message ? error.message : "");
      return 1;
    }
    times.push_back(NowUs() - t0);
    r = sd_bus_message_enter_container(reply, 'a', "(sssstttttu)");
    while (r >= 0 && (r = sd_bus_message_skip(reply, "(sssstttttu)")) > 0) ++listed;
    sd_bus_message_exit_container(reply);
    uint64_t next = 0;
    sd_bus_message_read(reply, "tt", &next, &total);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (next == 0) ++full;
    cursor = next;
  }
  std::printf(
      "{\"jobs\": %ld, \"total\": %llu, \"pages\": %zu, \"listed\": %llu, \"full_listings\": "
      "%llu, \"page_us_p50\": %llu, \"page_us_p99\": %llu, \"page_us_max\": %llu}\n",
      jobs, static_cast<unsigned long long>(total), times.size(),
      static_cast<unsigned long long>(listed), static_cast<unsigned long long>(full),
      static_cast<unsigned long long>(Percentile(times, 0.5)),
      static_cast<unsigned long long>(Percentile(times, 0.99)),
      static_cast<unsigned long long>(
          times.empty() ? 0 : *std::max_element(times.begin(), times.end())));
  sd_bus_unref(bus);
  return 0;
}
