// bench-baseline: the least program that puts the same traffic on the bus
// per dispatched message as the echo worker, written straight on sd-bus with
// one thread and none of the worker library. Its figures under the load
// generator are the ceiling of the bus on the machine at hand.
//
// Per Dispatch(s addr, s id, s response_to, a{ss} metadata, ay data):
//   Event BEGIN, the empty reply, Event WORKING {"message": "echoing [..]"}
//   (the first MiB of data at most),
//   then `-loop` times (after `-sleep` each): Transmit to the dispatcher,
//   awaited asynchronously, and PropertiesChanged of Features; finally END.
// It owns the echo worker's bus name and path, announces STARTED when ready
// and STOPPED on SIGTERM or SIGINT. Nothing else is served.
//
//   bench-baseline [-sleep DURATION] [-loop N] [-idle-threads N] [-log-level LEVEL]
//                  [-remote-content]
//
// -idle-threads N starts N more threads that only sleep, for telling what a
// program pays for having threads at all (the C library's locks, the kernel's
// shared file table) from what its own code costs.
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "bench/wire.h"

namespace {

using namespace bench;  // the wire names

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

uint64_t NowUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

[[noreturn]] void Die(const char* what, int r) {
  std::fprintf(stderr, "bench-baseline: %s: %s\n", what, std::strerror(r < 0 ? -r : r));
  std::exit(1);
}

// A duration such as 300ms, 1.5s or 1m30s, in microseconds; false when malformed.
bool ParseDuration(const char* text, uint64_t* out) {
  if (std::strcmp(text, "0") == 0) {
    *out = 0;
    return true;
  }
  double total = 0;
  const char* p = text;
  if (*p == '\0') return false;
  while (*p != '\0') {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p || v < 0) return false;
    p = end;
    double unit = 0;
    if (std::strncmp(p, "ns", 2) == 0) {
      unit = 1e-3, p += 2;
    } else if (std::strncmp(p, "us", 2) == 0) {
      unit = 1, p += 2;
    } else if (std::strncmp(p, "ms", 2) == 0) {
      unit = 1e3, p += 2;
    } else if (*p == 's') {
      unit = 1e6, p += 1;
    } else if (*p == 'm') {
      unit = 60e6, p += 1;
    } else if (*p == 'h') {
      unit = 3600e6, p += 1;
    } else {
      return false;
    }
    total += v * unit;
  }
  *out = static_cast<uint64_t>(total);
  return true;
}

// The decimal text of every byte value, for the WORKING message.
struct ByteText {
  char text[4];
  uint8_t len;
};
ByteText g_byte_text[256];

void InitByteText() {
  for (int v = 0; v < 256; ++v) {
    g_byte_text[v].len = static_cast<uint8_t>(
        std::snprintf(g_byte_text[v].text, sizeof g_byte_text[v].text, "%d", v));
  }
}

// The DispatchedAt value: local time in RFC 3339, recomputed once a second.
const char* NowRFC3339() {
  static time_t cached = -1;
  static char text[64];
  const time_t now = time(nullptr);
  if (now == cached) return text;
  cached = now;
  tm t{};
  localtime_r(&now, &t);
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
  const long off = t.tm_gmtoff;
  if (off == 0) {
    std::snprintf(text + n, sizeof text - n, "Z");
  } else {
    const long a = off < 0 ? -off : off;
    std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600,
                  a / 60 % 60);
  }
  return text;
}

// One dispatched message. The strings and the data point into the Dispatch
// call, which is kept until the job ends: nothing is copied.
struct Job {
  sd_bus_message* call = nullptr;
  const char* addr = nullptr;
  const char* id = nullptr;
  const char* response_to = nullptr;
  std::vector<std::pair<const char*, const char*>> metadata;
  const void* data = nullptr;
  size_t size = 0;
  int64_t remaining = 0;
};

sd_bus* g_bus = nullptr;
uint64_t g_sleep_usec = 0;
int64_t g_loop = 1;

void* SleepForEver(void*) {
  for (;;) pause();
  return nullptr;
}

// Starts n threads that sleep with every signal blocked, so SIGTERM still
// reaches the thread that runs the loop.
void StartIdleThreads(long n) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  for (long i = 0; i < n; ++i) {
    pthread_t t;
    if (pthread_create(&t, nullptr, &SleepForEver, nullptr) != 0) {
      std::fprintf(stderr, "bench-baseline: cannot start an idle thread\n");
      std::exit(1);
    }
    pthread_detach(t);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Jobs waiting for their pause to pass; every pause is the same length, so
// the deadlines arrive in order.
std::deque<std::pair<uint64_t, Job*>> g_timers;

int EmitEvent(uint32_t code, const char* id, const char* response_to) {
  return sd_bus_emit_signal(g_bus, kWorkerPath, kWorkerInterface, "Event", "ussa{ss}", code, id,
                            response_to, 0u);
}

// The WORKING text shows at most this much data, then " ...", as the worker
// does: the full printout of larger data would outgrow a bus message.
constexpr size_t kWorkingDataShown = size_t{1} << 20;

int EmitWorking(const Job& job) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(g_bus, &m, kWorkerPath, kWorkerInterface, "Event");
  if (r >= 0) r = sd_bus_message_append(m, "uss", kWorking, job.id, job.response_to);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{ss}");
  if (r >= 0) r = sd_bus_message_open_container(m, 'e', "ss");
  if (r >= 0) r = sd_bus_message_append_basic(m, 's', "message");
  if (r >= 0) {
    // "echoing [1 2 3]" (or "echoing [1 2 3 ...]" when cut short), written
    // straight into the message.
    const auto* bytes = static_cast<const uint8_t*>(job.data);
    const size_t shown = std::min(job.size, kWorkingDataShown);
    const bool cut = shown < job.size;
    static const char kPrefix[] = "echoing [";
    static const char kMore[] = " ...";
    size_t len =
        sizeof kPrefix - 1 + 1 + (shown > 0 ? shown - 1 : 0) + (cut ? sizeof kMore - 1 : 0);
    for (size_t i = 0; i < shown; ++i) len += g_byte_text[bytes[i]].len;
    char* out = nullptr;
    r = sd_bus_message_append_string_space(m, len, &out);
    if (r >= 0) {
      std::memcpy(out, kPrefix, sizeof kPrefix - 1);
      out += sizeof kPrefix - 1;
      for (size_t i = 0; i < shown; ++i) {
        if (i > 0) *out++ = ' ';
        const ByteText& t = g_byte_text[bytes[i]];
        std::memcpy(out, t.text, 4);  // the table entry is 4 bytes; the surplus is overwritten
        out += t.len;
      }
      if (cut) {
        std::memcpy(out, kMore, sizeof kMore - 1);
        out += sizeof kMore - 1;
      }
      *out = ']';
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_send(g_bus, m, nullptr);
  sd_bus_message_unref(m);
  return r;
}

int EmitFeatures() {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(g_bus, &m, kWorkerPath, "org.freedesktop.DBus.Properties",
                                    "PropertiesChanged");
  if (r >= 0) {
    r = sd_bus_message_append(m, "sa{sv}as", kWorkerInterface, 1, "Features", "a{ss}", 2,
                              "DispatchedAt", NowRFC3339(), "Version", "1", 0);
  }
  if (r >= 0) r = sd_bus_send(g_bus, m, nullptr);
  sd_bus_message_unref(m);
  return r;
}

void EndJob(Job* job) {
  int r = EmitEvent(kEnd, job->id, job->response_to);
  if (r < 0) std::fprintf(stderr, "bench-baseline: cannot send END: %s\n", std::strerror(-r));
  sd_bus_message_unref(job->call);
  delete job;
}

void Transmit(Job* job);

int OnTransmitReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* job = static_cast<Job*>(userdata);
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    std::fprintf(stderr, "bench-baseline: Transmit failed: %s\n",
                 e != nullptr && e->name != nullptr ? e->name : "?");
    EndJob(job);
    return 1;
  }
  int r = EmitFeatures();
  if (r < 0) std::fprintf(stderr, "bench-baseline: cannot send PropertiesChanged\n");
  if (--job->remaining > 0) {
    if (g_sleep_usec > 0) {
      g_timers.emplace_back(NowUsec() + g_sleep_usec, job);
    } else {
      Transmit(job);
    }
  } else {
    EndJob(job);
  }
  return 1;
}

void Transmit(Job* job) {
  sd_id128_t uuid;
  char newid[SD_ID128_UUID_STRING_MAX];
  int r = sd_id128_randomize(&uuid);
  if (r >= 0) sd_id128_to_uuid_string(uuid, newid);
  sd_bus_message* m = nullptr;
  if (r >= 0) {
    r = sd_bus_message_new_method_call(g_bus, &m, kDispatcherName, kDispatcherPath,
                                       kDispatcherInterface, "Transmit");
  }
  if (r >= 0) r = sd_bus_message_append(m, "sss", job->addr, newid, job->id);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{ss}");
  for (size_t i = 0; r >= 0 && i < job->metadata.size(); ++i) {
    r = sd_bus_message_append(m, "{ss}", job->metadata[i].first, job->metadata[i].second);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', job->data, job->size);
  // Like the worker: no time limit on the dispatcher's answer.
  if (r >= 0) r = sd_bus_call_async(g_bus, nullptr, m, &OnTransmitReply, job, UINT64_MAX);
  sd_bus_message_unref(m);
  if (r < 0) {
    std::fprintf(stderr, "bench-baseline: cannot call Transmit: %s\n", std::strerror(-r));
    EndJob(job);
  }
}

int OnWorkerCall(sd_bus_message* m, void*, sd_bus_error* error) {
  if (!sd_bus_message_is_method_call(m, kWorkerInterface, "Dispatch")) return 0;
  if (!sd_bus_message_has_signature(m, "sssa{ss}ay")) {
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "Invalid type / number of args");
  }
  auto* job = new Job;
  job->call = sd_bus_message_ref(m);
  int r = sd_bus_message_read(m, "sss", &job->addr, &job->id, &job->response_to);
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{ss}");
  while (r >= 0) {
    const char *k = nullptr, *v = nullptr;
    r = sd_bus_message_read(m, "{ss}", &k, &v);
    if (r <= 0) break;
    job->metadata.emplace_back(k, v);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r >= 0) r = sd_bus_message_read_array(m, 'y', &job->data, &job->size);
  if (r < 0) {
    sd_bus_message_unref(job->call);
    delete job;
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "Invalid type / number of args");
  }
  job->remaining = g_loop;
  // BEGIN before the reply, as the worker does.
  if ((r = EmitEvent(kBegin, job->id, job->response_to)) < 0) {
    sd_bus_message_unref(job->call);
    delete job;
    return sd_bus_error_set(error, "com.orvane.Tarnwick1.Worker1.EventError", std::strerror(-r));
  }
  r = sd_bus_reply_method_return(m, nullptr);
  if (r < 0) std::fprintf(stderr, "bench-baseline: cannot reply: %s\n", std::strerror(-r));
  if ((r = EmitWorking(*job)) < 0) {
    std::fprintf(stderr, "bench-baseline: cannot send WORKING: %s\n", std::strerror(-r));
  }
  if (job->remaining <= 0) {
    EndJob(job);
  } else if (g_sleep_usec > 0) {
    g_timers.emplace_back(NowUsec() + g_sleep_usec, job);
  } else {
    Transmit(job);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long idle_threads = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-remote-content") continue;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: bench-baseline [-sleep DURATION] [-loop N] [-idle-threads N]\n");
      return 2;
    }
    const char* v = argv[++i];
    if (a == "-sleep") {
      if (!ParseDuration(v, &g_sleep_usec)) {
        std::fprintf(stderr, "bench-baseline: bad -sleep %s\n", v);
        return 2;
      }
    } else if (a == "-loop") {
      g_loop = std::strtoll(v, nullptr, 0);
    } else if (a == "-idle-threads") {
      idle_threads = std::strtol(v, nullptr, 10);
    } else if (a != "-log-level") {
      std::fprintf(stderr, "bench-baseline: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  InitByteText();
  StartIdleThreads(idle_threads);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    std::fprintf(stderr, "bench-baseline: DBUS_SESSION_BUS_ADDRESS is not set\n");
    return 1;
  }
  int r = sd_bus_new(&g_bus);
  if (r >= 0) r = sd_bus_set_address(g_bus, address);
  if (r >= 0) r = sd_bus_set_bus_client(g_bus, 1);
  if (r >= 0) r = sd_bus_start(g_bus);
  if (r < 0) Die("cannot connect", r);
  if ((r = sd_bus_add_object(g_bus, nullptr, kWorkerPath, &OnWorkerCall, nullptr)) < 0) {
    Die("cannot serve the worker path", r);
  }
  if ((r = sd_bus_request_name(g_bus, kWorkerName, 0)) < 0) Die("cannot own the worker name", r);
  if ((r = EmitEvent(kStarted, "", "")) < 0) Die("cannot send STARTED", r);

  while (!g_stop) {
    const uint64_t now = NowUsec();
    while (!g_timers.empty() && g_timers.front().first <= now) {
      Job* job = g_timers.front().second;
      g_timers.pop_front();
      Transmit(job);
    }
    r = sd_bus_process(g_bus, nullptr);
    if (r < 0) Die("bus connection lost", r);
    if (r > 0) continue;
    const uint64_t wait = g_timers.empty()               ? UINT64_MAX
                          : g_timers.front().first > now ? g_timers.front().first - now
                                                         : 0;
    r = sd_bus_wait(g_bus, wait);
    if (r < 0 && r != -EINTR) Die("bus wait failed", r);
  }
  EmitEvent(kStopped, "", "");
  sd_bus_flush(g_bus);
  sd_bus_flush_close_unref(g_bus);
  return 0;
}
