// bench-loadgen: drives an echo worker (or the baseline responder) on a
// private bus and measures it.
//
// It plays the dispatcher: owns com.orvane.Tarnwick1.Dispatcher1 and answers
// every Transmit at once with (200, {}, []) (or at a bounded rate, see
// --transmit-rate), so the only load is the data the generator dispatches.
// It starts the program under test itself (the command after "--"), waits
// for its STARTED event, then keeps at most C messages in flight
// (dispatched, END not yet seen) until N have ended, and prints one JSON
// line with throughput, latencies, CPU, context switches and memory of the
// program and of the bus daemon, and every lost or duplicated event.
//
// One thread, one sd-bus connection, one event loop: sd-bus is not
// thread-safe, and a single loop keeps the generator's own cost low and
// predictable.
//
//   bench-loadgen [--mode load|scale|flood|idle] [-c C] [-n N | --duration SEC] [--size BYTES]
//                 [--metadata ENTRIES] [--loop L] [--warmup W] [--reply-window R]
//                 [--transmit-rate T] [--bus-pid PID] [--timeout SEC] [--label TEXT]
//                 [--turns first|second] [--foreign PREFIX] [--env NAME=VALUE]...
//                 -- COMMAND [ARG...]
//
// --duration SEC (load mode) sizes the measured window by time instead of
// by count: after the W warm-up messages it keeps dispatching until SEC
// seconds have passed since the first measured Dispatch, then waits for the
// END of every message in flight. "n" in the output is the number measured.
// A window of fixed length gives every round the same exposure to what else
// the machine does, whatever the program's rate.
//
// --reply-window R keeps at most R Dispatch calls waiting for their reply,
// whatever C allows: in scale mode every job is still started without
// waiting for any END, but the bus daemon never holds more than R of the
// generator's calls. dbus-daemon looks a reply up in a list of every pending
// call on the bus, so N calls pending at once cost it O(N) per reply, and a
// run of 100,000 would measure that list rather than the program.
//
// --metadata ENTRIES gives every Dispatch that many small metadata entries
// besides its usual one ("k0": "v", "k1": "v", ...).
//
// --transmit-rate T plays a slow dispatcher: Transmit calls are held and
// answered from the event loop's timer, oldest first, at most T a second
// (0, the default: each at once). The loop never blocks on them.
//
// --mode flood floods the program with N Dispatch calls, R at a time
// awaiting their reply (--reply-window) and no bound on the jobs: each call
// goes out as soon as an earlier one is answered, until all N are answered,
// accepted or refused with LimitsExceeded. With a slow dispatcher the jobs
// pile up in the program unless it bounds them. The generator then waits
// for the END of every accepted call (they drain at the transmit rate) and
// reports the program's peak RSS, the calls accepted and refused, and every
// lost or duplicated event; a refused call must have no event at all.
//
// --env NAME=VALUE (repeatable) is added to the program's environment only.
//
// --foreign PREFIX: the events of messages whose id begins with PREFIX are
// another client's (bench/listing's sleeping jobs in the same program), not
// unknown ones: they are passed over.
//
// --turns first|second: the generator takes turns with another one (below,
// at WaitTurn): SIGUSR1 pauses it, SIGUSR2 lets it go on; "second" starts
// paused. "pauses" and "paused_s" in the output tell how often and how long.
//
// The bus is the one in DBUS_SESSION_BUS_ADDRESS (it must be set: the
// generator never falls back to a machine bus); the command inherits it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/wire.h"
#include "client/connection.h"

namespace {

using namespace bench;  // the wire names
using tarnwick::client::Connection;
using tarnwick::client::MonotonicNs;
constexpr char kIdPrefix[] = "bench-";
constexpr char kLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";

volatile sig_atomic_t g_interrupted = 0;
void OnSignal(int) { g_interrupted = 1; }

// Turns: bench/run's paired rounds drive two programs at once, each with a
// generator of its own, and let the generators take turns (--turns):
// SIGUSR1 pauses one, SIGUSR2 lets it go on. A paused generator sends and
// reads nothing (WaitTurn), so its program and bus go idle once the
// messages in flight are through. Its clock, NowNs, leaves the pauses out:
// windows, rates and latencies are of the time it drove. Cooperative rather
// than SIGSTOP: a process group that holds a stopped process gets SIGHUP,
// the program under test with it, when the shell that started it goes away.
volatile sig_atomic_t g_paused = 0;
void OnPause(int) { g_paused = 1; }
void OnResume(int) { g_paused = 0; }
uint64_t g_paused_ns = 0;  // main thread only
uint64_t g_pauses = 0;

// The generator's clock: monotonic, without the pauses.
uint64_t NowNs() { return MonotonicNs() - g_paused_ns; }

// Waits while the generator is paused.
void WaitTurn() {
  if (!g_paused) return;
  sigset_t turn, old;
  sigemptyset(&turn);
  sigaddset(&turn, SIGUSR1);
  sigaddset(&turn, SIGUSR2);
  sigprocmask(SIG_BLOCK, &turn, &old);
  const uint64_t from = MonotonicNs();
  // The turn signals are blocked between the test and the wait, which lets
  // them through: a SIGUSR2 that comes in between is not missed.
  while (g_paused && !g_interrupted) sigsuspend(&old);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  g_paused_ns += MonotonicNs() - from;
  ++g_pauses;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench-loadgen: %s\n", what.c_str());
  std::exit(1);
}

std::string ErrText(int negative_errno) { return std::strerror(-negative_errno); }

// A process's CPU time in clock ticks: in user space, in the kernel on its
// behalf, and their sum; all -1 when it cannot be read.
struct CpuTicks {
  long long user = -1, sys = -1, total = -1;
};

CpuTicks ReadCpuTicks(pid_t pid) {
  if (pid <= 0) return {};
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return {};
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return {};
  ++p;
  // Fields 3.. follow; utime is field 14 and stime field 15.
  unsigned long long utime = 0, stime = 0;
  int field = 2;
  const char* s = p;
  while (*s != '\0' && field < 15) {
    while (*s == ' ') ++s;
    ++field;
    if (field == 14) utime = std::strtoull(s, nullptr, 10);
    if (field == 15) stime = std::strtoull(s, nullptr, 10);
    while (*s != '\0' && *s != ' ') ++s;
  }
  return {static_cast<long long>(utime), static_cast<long long>(stime),
          static_cast<long long>(utime + stime)};
}

// Seconds between two readings of one field, or -1 when either is missing.
double TickSeconds(long long from, long long to) {
  if (from < 0 || to < 0) return -1;
  return static_cast<double>(to - from) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double SelfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The voluntary and nonvoluntary context switches of one thread.
struct Switches {
  long long voluntary = 0;
  long long nonvoluntary = 0;
};

// Switches of every thread of a process, by thread id (/proc/PID/task/*/status).
std::vector<std::pair<pid_t, Switches>> ReadThreadSwitches(pid_t pid) {
  std::vector<std::pair<pid_t, Switches>> out;
  if (pid <= 0) return out;
  char path[96];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* dir = opendir(path);
  if (dir == nullptr) return out;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const pid_t tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/status", static_cast<int>(pid),
                  static_cast<int>(tid));
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) continue;  // the thread ended meanwhile
    Switches sw;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "voluntary_ctxt_switches:", 24) == 0)
        sw.voluntary = std::strtoll(line + 24, nullptr, 10);
      if (std::strncmp(line, "nonvoluntary_ctxt_switches:", 27) == 0)
        sw.nonvoluntary = std::strtoll(line + 27, nullptr, 10);
    }
    std::fclose(f);
    out.emplace_back(tid, sw);
  }
  closedir(dir);
  return out;
}

// Counts the context switches of all threads of a process over a window.
// The kernel keeps the counts per thread and drops them when a thread ends,
// so the last value read of every thread is kept: a thread that ends inside
// the window counts up to its last reading (the generator reads every 50 ms
// while the process has few enough threads to make that cheap).
class SwitchCounter {
 public:
  void Start(pid_t pid) {
    pid_ = pid;
    threads_.clear();
    gone_ = {};
    for (const auto& [tid, sw] : ReadThreadSwitches(pid)) threads_[tid] = {sw, sw};
    active_ = true;
  }
  void Refresh() {
    if (!active_) return;
    for (const auto& [tid, sw] : ReadThreadSwitches(pid_)) {
      auto it = threads_.find(tid);
      if (it == threads_.end()) {
        threads_[tid] = {Switches{}, sw};  // born inside the window
        continue;
      }
      Entry& t = it->second;
      if (sw.voluntary < t.last.voluntary || sw.nonvoluntary < t.last.nonvoluntary) {
        // The id went to a new thread: bank the old one's share.
        gone_.voluntary += t.last.voluntary - t.first.voluntary;
        gone_.nonvoluntary += t.last.nonvoluntary - t.first.nonvoluntary;
        t.first = Switches{};
      }
      t.last = sw;
    }
  }
  // Ends the window and returns the switches inside it.
  Switches Stop() {
    Refresh();
    active_ = false;
    Switches total = gone_;
    for (const auto& [tid, t] : threads_) {
      total.voluntary += t.last.voluntary - t.first.voluntary;
      total.nonvoluntary += t.last.nonvoluntary - t.first.nonvoluntary;
    }
    return total;
  }
  bool active() const { return active_; }

 private:
  struct Entry {
    Switches first;  // at the start of the window, or zero for a thread born in it
    Switches last;
  };
  pid_t pid_ = -1;
  bool active_ = false;
  std::map<pid_t, Entry> threads_;
  Switches gone_;
};

// The memory and thread figures of /proc/PID/status.
struct ProcStatus {
  long rss_kib = -1;  // VmRSS
  long hwm_kib = -1;  // VmHWM
  long threads = -1;  // Threads
};

ProcStatus ReadStatus(pid_t pid) {
  ProcStatus st;
  if (pid <= 0) return st;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return st;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) st.rss_kib = std::strtol(line + 6, nullptr, 10);
    if (std::strncmp(line, "VmHWM:", 6) == 0) st.hwm_kib = std::strtol(line + 6, nullptr, 10);
    if (std::strncmp(line, "Threads:", 8) == 0) st.threads = std::strtol(line + 8, nullptr, 10);
  }
  std::fclose(f);
  return st;
}

struct Options {
  std::string mode = "load";
  long long concurrency = 16;
  long long count = 20000;
  double duration_s = 0;  // load mode: measure for this long instead of `count` messages
  long long size = 64;
  long long metadata = 0;  // extra metadata entries per Dispatch ("kN": "v")
  long long loop = 1;
  long long warmup = 0;
  long long reply_window = 0;  // Dispatch calls awaiting their reply at most; 0: no bound
  double transmit_rate = 0;    // Transmit answers a second at most; 0: each at once
  pid_t bus_pid = -1;
  double timeout_s = 300;
  double settle_s = 1.0;  // idle: how long after STARTED the memory is read
  double grace_s = 0.3;   // after the last END: time for duplicates to show up
  std::string label = "worker";
  bool start_paused = false;     // --turns second: waits for SIGUSR2 before it drives
  std::string foreign;           // --foreign: the id prefix of another client's messages
  std::vector<std::string> env;  // NAME=VALUE for the program only
  std::vector<std::string> command;
};

void Usage() {
  std::fprintf(
      stderr,
      "usage: bench-loadgen [--mode load|scale|flood|idle] [-c C] [-n N | --duration SEC]\n"
      "                     [--size BYTES]\n"
      "                     [--metadata ENTRIES] [--loop L] [--warmup W] [--reply-window R]\n"
      "                     [--transmit-rate T] [--bus-pid PID] [--timeout SEC]\n"
      "                     [--settle SEC] [--grace SEC] [--label TEXT] [--turns first|second]\n"
      "                     [--foreign PREFIX] [--env NAME=VALUE]... -- COMMAND [ARG...]\n");
  std::exit(2);
}

long long ParseInt(const char* flag, const char* text) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0) Die(std::string("bad ") + flag);
  return v;
}

double ParseDouble(const char* flag, const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || v < 0) Die(std::string("bad ") + flag);
  return v;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) Usage();
    const char* v = argv[++i];
    if (a == "--mode") {
      o.mode = v;
    } else if (a == "-c") {
      o.concurrency = ParseInt("-c", v);
    } else if (a == "-n") {
      o.count = ParseInt("-n", v);
    } else if (a == "--duration") {
      o.duration_s = ParseDouble("--duration", v);
      if (o.duration_s <= 0) Die("bad --duration");
    } else if (a == "--size") {
      o.size = ParseInt("--size", v);
    } else if (a == "--metadata") {
      o.metadata = ParseInt("--metadata", v);
    } else if (a == "--loop") {
      o.loop = ParseInt("--loop", v);
    } else if (a == "--warmup") {
      o.warmup = ParseInt("--warmup", v);
    } else if (a == "--reply-window") {
      o.reply_window = ParseInt("--reply-window", v);
    } else if (a == "--transmit-rate") {
      o.transmit_rate = ParseDouble("--transmit-rate", v);
    } else if (a == "--env") {
      if (std::strchr(v, '=') == nullptr || *v == '=') Die("bad --env (NAME=VALUE)");
      o.env.emplace_back(v);
    } else if (a == "--bus-pid") {
      o.bus_pid = static_cast<pid_t>(ParseInt("--bus-pid", v));
    } else if (a == "--timeout") {
      o.timeout_s = ParseDouble("--timeout", v);
    } else if (a == "--settle") {
      o.settle_s = ParseDouble("--settle", v);
    } else if (a == "--grace") {
      o.grace_s = ParseDouble("--grace", v);
    } else if (a == "--label") {
      o.label = v;
    } else if (a == "--foreign") {
      o.foreign = v;
    } else if (a == "--turns") {
      if (std::strcmp(v, "first") != 0 && std::strcmp(v, "second") != 0) Usage();
      o.start_paused = std::strcmp(v, "second") == 0;
    } else {
      Usage();
    }
  }
  for (; i < argc; ++i) o.command.emplace_back(argv[i]);
  if (o.command.empty()) Usage();
  if (o.mode != "load" && o.mode != "scale" && o.mode != "flood" && o.mode != "idle") Usage();
  if (o.duration_s > 0 && o.mode != "load") Die("--duration is for load mode only");
  if (o.mode == "scale" || o.mode == "flood") {
    // Everything at once, nothing before it.
    o.concurrency = o.count;
    o.warmup = 0;
  }
  if (o.concurrency < 1) o.concurrency = 1;
  return o;
}

// What the generator saw for one dispatched message.
struct Record {
  uint64_t sent_ns = 0;
  uint64_t reply_ns = 0;
  uint64_t begin_ns = 0;
  uint64_t end_ns = 0;
  uint64_t transmit_ns = 0;  // the first Transmit naming it
  uint32_t replies = 0;
  uint32_t reply_errors = 0;
  uint32_t begins = 0;
  uint32_t workings = 0;
  uint32_t ends = 0;
  uint32_t transmits = 0;
  uint32_t bad_transmits = 0;  // wrong data size or response_to shape
  bool refused = false;        // the first reply was LimitsExceeded
};

class LoadGen {
 public:
  explicit LoadGen(Options o) : opt_(std::move(o)) {}

  int Run();

 private:
  void Connect();
  void SpawnChild();
  void StopChild();
  // Processes bus traffic until `done` holds, the deadline passes or the run
  // is interrupted. Returns false on deadline or interruption.
  template <typename Done>
  bool Pump(uint64_t deadline_ns, Done done);
  void Sample();
  bool SendNext();
  void SendDispatch(size_t index);
  void NoteRefusal(const char* text);
  uint64_t AnswerDueTransmits(uint64_t now);
  int RunFlood();
  // The messages to dispatch in all, warm-up included: unbounded while a
  // --duration window is open, the number sent once it closes.
  long long Total() const { return total_; }
  void CloseWindow() { total_ = static_cast<long long>(next_); }
  Record* Find(const char* id);
  void Fingerprint(sd_bus_message* working);
  void PrintIdle();
  void PrintLoad(bool finished, uint64_t t0, uint64_t t1, CpuTicks w0, CpuTicks w1, CpuTicks b0,
                 CpuTicks b1, double g0, double g1, Switches sw);
  void PrintFlood(bool finished, uint64_t t0, uint64_t t_answered, uint64_t t1, CpuTicks w0,
                  CpuTicks w1, CpuTicks b0, CpuTicks b1, double g0, double g1);
  long long AsleepPeak() const;
  // Reply and BEGIN-to-END latencies of records_[from, to), sorted.
  void Latencies(size_t from, size_t to, std::vector<uint64_t>* reply,
                 std::vector<uint64_t>* begin_end) const;

  // What arrives: the replies to our Dispatch calls, the worker's Event
  // signals and the Transmit calls to the dispatcher. The one generator of
  // the process is there for the reply callbacks, whose userdata is the
  // message's record.
  static LoadGen* instance_;
  static int OnDispatchReply(sd_bus_message* m, void* userdata, sd_bus_error*);
  bool OnMessage(sd_bus_message* m);
  void OnEvent(sd_bus_message* m);
  void OnTransmit(sd_bus_message* m);

  Options opt_;
  std::unique_ptr<Connection> conn_;
  pid_t child_ = -1;
  bool child_exited_ = false;
  int child_status_ = 0;
  bool started_ = false;
  std::vector<uint8_t> payload_;
  // A deque, so that a --duration run can add records while the reply
  // callbacks hold pointers to the earlier ones.
  std::deque<Record> records_;
  long long total_ = 0;
  size_t next_ = 0;  // next message to dispatch
  long long inflight_ = 0;
  long long awaiting_reply_ = 0;  // Dispatch calls sent, reply not yet seen
  long long ended_ = 0;           // messages whose first END arrived
  // The WORKING text of the first message, to compare the bus traffic of
  // two programs: its length and FNV-1a hash.
  int64_t working_len_ = -1;
  uint64_t working_hash_ = 0;
  uint64_t unknown_events_ = 0;
  uint64_t unknown_transmits_ = 0;
  uint64_t send_failures_ = 0;
  long threads_peak_ = 0;
  long rss_sampled_peak_kib_ = 0;  // the largest VmRSS sampled, in case it tops VmHWM
  // Scale mode: VmRSS at the last sample with every WORKING seen and no
  // Transmit yet, that is with every job asleep and nothing of the dispatch
  // burst left in the program's queues; -1 when the jobs woke before that.
  long rss_asleep_kib_ = -1;
  long long workings_seen_ = 0;  // messages whose first WORKING arrived
  bool transmitted_ = false;
  // Jobs between their first BEGIN and their first END, as seen here.
  long long jobs_now_ = 0;
  long long jobs_peak_ = 0;
  // Transmit calls held for --transmit-rate, oldest first, and when the
  // next may be answered.
  std::deque<tarnwick::client::MessagePtr> held_;
  size_t held_peak_ = 0;
  uint64_t next_answer_ns_ = 0;
  // Flood mode: Dispatch calls answered, accepted and refused; the bound
  // the refusals name ("N of at most M": the largest M, -1 before any) and
  // refusals whose text does not read that way.
  long long answered_ = 0;
  long long accepted_ = 0;
  long long refused_ = 0;
  long long refused_bound_ = -1;  // the bound a refusal named: jobs, or bytes
  long long refusal_text_other_ = 0;
  // VmRSS at the first sample after a quarter, half, three quarters and all
  // of the calls were answered: flat when the program bounds its jobs.
  long rss_at_kib_[4] = {-1, -1, -1, -1};
  uint64_t last_sample_ns_ = 0;
  SwitchCounter switches_;
};

LoadGen* LoadGen::instance_ = nullptr;

void LoadGen::Connect() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') Die("DBUS_SESSION_BUS_ADDRESS is not set");
  Connection::SetupError failed;
  conn_ = Connection::ToBus(address, &failed);
  if (!conn_) Die("cannot connect to " + std::string(address) + ": " + ErrText(failed.error));
  conn_->SetHandler([this](sd_bus_message* m) { return OnMessage(m); });
  // Only the Event signals of the worker's path: BEGIN, WORKING, END,
  // STARTED. A dispatcher would watch these too.
  const std::string rule = std::string("type='signal',path='") + kWorkerPath + "',interface='" +
                           kWorkerInterface + "',member='Event'";
  int r = conn_->AddMatch(rule);
  if (r < 0) Die("cannot add match: " + ErrText(r));
  r = conn_->RequestName(kDispatcherName);
  if (r < 0) Die("cannot own " + std::string(kDispatcherName) + ": " + ErrText(r));
}

void LoadGen::SpawnChild() {
  std::vector<char*> argv;
  for (auto& a : opt_.command) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The generator's environment with --env's settings in place of any of
  // the same name, built before the fork.
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(opt_.env.begin(), opt_.env.end(), [&](const std::string& s) {
      return s.compare(0, s.find('='), name) == 0;
    });
    if (!replaced) env_store.push_back(entry);
  }
  env_store.insert(env_store.end(), opt_.env.begin(), opt_.env.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) Die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Dies with the generator, so an aborted run leaves nothing behind.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    std::fprintf(stderr, "bench-loadgen: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  child_ = pid;
}

void LoadGen::StopChild() {
  if (child_ <= 0 || child_exited_) return;
  kill(child_, SIGTERM);
  const uint64_t deadline = NowNs() + 3000000000ull;
  for (;;) {
    const pid_t r = waitpid(child_, &child_status_, WNOHANG);
    if (r == child_ || (r < 0 && errno != EINTR)) break;
    if (NowNs() >= deadline) {
      kill(child_, SIGKILL);
      waitpid(child_, &child_status_, 0);
      break;
    }
    usleep(5000);
  }
  child_exited_ = true;
}

void LoadGen::Sample() {
  if (child_ > 0 && !child_exited_) {
    const pid_t r = waitpid(child_, &child_status_, WNOHANG);
    if (r == child_) child_exited_ = true;
  }
  if (child_exited_) return;
  const ProcStatus st = ReadStatus(child_);
  threads_peak_ = std::max(threads_peak_, st.threads);
  rss_sampled_peak_kib_ = std::max(rss_sampled_peak_kib_, st.rss_kib);
  if (opt_.mode == "scale" && !transmitted_ && workings_seen_ == Total()) {
    rss_asleep_kib_ = st.rss_kib;
  }
  if (opt_.mode == "flood") {
    for (int q = 0; q < 4; ++q) {
      if (rss_at_kib_[q] < 0 && answered_ * 4 >= Total() * (q + 1)) rss_at_kib_[q] = st.rss_kib;
    }
  }
  // Reading every thread's counts is cheap for a handful of threads; with
  // thousands it would load the machine, and only the window's ends count.
  constexpr long kMaxThreadsToRead = 64;
  if (switches_.active() && st.threads <= kMaxThreadsToRead) switches_.Refresh();
}

template <typename Done>
bool LoadGen::Pump(uint64_t deadline_ns, Done done) {
  constexpr uint64_t kSampleEveryNs = 50000000;  // 50 ms
  for (;;) {
    WaitTurn();
    uint64_t now = NowNs();
    // The timer of the held Transmit calls: 0 when none is held.
    const uint64_t answer_due = opt_.transmit_rate > 0 ? AnswerDueTransmits(now) : 0;
    if (done()) return true;
    if (g_interrupted) return false;
    now = NowNs();
    if (now - last_sample_ns_ >= kSampleEveryNs) {
      last_sample_ns_ = now;
      Sample();
      if (child_exited_) {
        std::fprintf(stderr, "bench-loadgen: %s exited (status %d)\n", opt_.command[0].c_str(),
                     child_status_);
        return false;
      }
    }
    if (now >= deadline_ns) return false;
    const int r = conn_->Process();
    if (r < 0) Die("bus connection lost: " + ErrText(r));
    if (r > 0) continue;
    uint64_t wait_ns = std::min<uint64_t>(deadline_ns - now, kSampleEveryNs);
    if (answer_due != 0)
      wait_ns = std::min<uint64_t>(wait_ns, answer_due > now ? answer_due - now : 0);
    // A signal (a turn) ends the wait early, as a wait of 0.
    const int w = conn_->WaitFor(std::chrono::microseconds(wait_ns / 1000));
    if (w < 0) Die("bus wait failed: " + ErrText(w));
  }
}

Record* LoadGen::Find(const char* id) {
  if (id == nullptr) return nullptr;
  const size_t plen = sizeof kIdPrefix - 1;
  if (std::strncmp(id, kIdPrefix, plen) != 0) return nullptr;
  char* end = nullptr;
  const unsigned long long index = std::strtoull(id + plen, &end, 10);
  if (end == id + plen || *end != '\0' || index >= records_.size()) return nullptr;
  return &records_[index];
}

void LoadGen::Fingerprint(sd_bus_message* m) {
  // Past the u and s already read: response_to, then {"message": text}.
  const char *response_to = nullptr, *key = nullptr, *text = nullptr;
  if (sd_bus_message_read(m, "s", &response_to) < 0 ||
      sd_bus_message_read(m, "a{ss}", 1, &key, &text) < 0 || text == nullptr) {
    return;
  }
  uint64_t h = 14695981039346656037ull;
  const char* p = text;
  for (; *p != '\0'; ++p) {
    h ^= static_cast<uint8_t>(*p);
    h *= 1099511628211ull;
  }
  working_len_ = p - text;
  working_hash_ = h;
}

void LoadGen::SendDispatch(size_t index) {
  char id[48];
  std::snprintf(id, sizeof id, "%s%zu", kIdPrefix, index);
  tarnwick::client::MessagePtr call;
  int r = conn_->NewMethodCall(&call, kWorkerName, kWorkerPath, kWorkerInterface, "Dispatch");
  sd_bus_message* m = call.get();
  if (r >= 0) r = sd_bus_message_append(m, "sss", "bench", id, "");
  if (opt_.metadata == 0) {
    if (r >= 0) r = sd_bus_message_append(m, "a{ss}", 1, "origin", "bench-loadgen");
  } else {
    // Many small entries: what costs a receiver most per byte on the wire.
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{ss}");
    if (r >= 0) r = sd_bus_message_append(m, "{ss}", "origin", "bench-loadgen");
    char key[24];
    for (long long k = 0; r >= 0 && k < opt_.metadata; ++k) {
      std::snprintf(key, sizeof key, "k%lld", k);
      r = sd_bus_message_append(m, "{ss}", key, "v");
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', payload_.data(), payload_.size());
  Record& rec = records_[index];
  rec.sent_ns = NowNs();
  if (r >= 0) {
    // The reply is waited for as long as the whole run may take.
    r = conn_->CallAsync(m, static_cast<uint64_t>(opt_.timeout_s * 1e6) + 1,
                         &LoadGen::OnDispatchReply, &rec);
  }
  if (r < 0) {
    --awaiting_reply_;  // no reply will come
    ++send_failures_;
    std::fprintf(stderr, "bench-loadgen: cannot dispatch %s: %s\n", id, ErrText(r).c_str());
  }
}

// Dispatches the next message when there is one and room for it.
bool LoadGen::SendNext() {
  if (static_cast<long long>(next_) >= Total() || inflight_ >= opt_.concurrency) return false;
  if (opt_.reply_window > 0 && awaiting_reply_ >= opt_.reply_window) return false;
  if (next_ == records_.size()) records_.emplace_back();
  ++inflight_;
  ++awaiting_reply_;
  SendDispatch(next_++);
  return true;
}

int LoadGen::OnDispatchReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // The records never move once the run started.
  Record& rec = *static_cast<Record*>(userdata);
  LoadGen* self = instance_;
  const bool first = rec.replies++ == 0;
  const bool is_error = sd_bus_message_is_method_error(m, nullptr);
  const sd_bus_error* e = is_error ? sd_bus_message_get_error(m) : nullptr;
  if (first && self->opt_.mode == "flood") {
    ++self->answered_;
    if (is_error && e != nullptr && e->name != nullptr &&
        std::strcmp(e->name, kLimitsExceeded) == 0) {
      // Refused before BEGIN, as the flood expects above the bound: no job,
      // so no END will free its place in the flight.
      rec.refused = true;
      ++self->refused_;
      --self->inflight_;
      self->NoteRefusal(e->message);
    } else if (!is_error) {
      ++self->accepted_;
    }
  }
  if (first) {
    rec.reply_ns = NowNs();
    // The call is settled: room for the next one when the window held it back.
    --self->awaiting_reply_;
    self->SendNext();
  }
  if (is_error) {
    ++rec.reply_errors;
    if (rec.refused && first) return 1;  // counted, not worth a line each
    std::fprintf(stderr, "bench-loadgen: Dispatch failed: %s: %s\n",
                 e != nullptr && e->name != nullptr ? e->name : "?",
                 e != nullptr && e->message != nullptr ? e->message : "");
  }
  return 1;
}

bool LoadGen::OnMessage(sd_bus_message* m) {
  if (sd_bus_message_is_signal(m, kWorkerInterface, "Event") > 0) {
    if (std::strcmp(sd_bus_message_get_path(m), kWorkerPath) != 0) return false;
    OnEvent(m);
    return true;
  }
  if (sd_bus_message_is_method_call(m, kDispatcherInterface, "Transmit") > 0 &&
      std::strcmp(sd_bus_message_get_path(m), kDispatcherPath) == 0) {
    OnTransmit(m);
    return true;
  }
  return false;  // sd-bus answers other calls with an error
}

void LoadGen::OnEvent(sd_bus_message* m) {
  uint32_t code = 0;
  const char* id = nullptr;
  if (sd_bus_message_read(m, "us", &code, &id) < 0) {
    ++unknown_events_;
    return;
  }
  if (code == kStarted) {
    started_ = true;
    return;
  }
  if (code == kStopped) return;
  if (!opt_.foreign.empty() && std::strncmp(id, opt_.foreign.data(), opt_.foreign.size()) == 0) {
    return;
  }
  Record* rec = Find(id);
  if (rec == nullptr) {
    ++unknown_events_;
    return;
  }
  const uint64_t now = NowNs();
  switch (code) {
    case kBegin:
      if (rec->begins++ == 0) {
        rec->begin_ns = now;
        jobs_peak_ = std::max(jobs_peak_, ++jobs_now_);
      }
      break;
    case kWorking:
      if (rec->workings++ == 0) {
        ++workings_seen_;
        if (rec == &records_[0]) Fingerprint(m);
      }
      break;
    case kEnd:
      if (rec->ends++ == 0) {
        rec->end_ns = now;
        if (rec->begins > 0) --jobs_now_;
        --inflight_;
        ++ended_;
        // Keep the window full.
        SendNext();
      }
      break;
    default:
      ++unknown_events_;
  }
}

void LoadGen::OnTransmit(sd_bus_message* m) {
  const char *addr = nullptr, *newid = nullptr, *response_to = nullptr;
  int r = sd_bus_message_read(m, "sss", &addr, &newid, &response_to);
  Record* rec = r >= 0 ? Find(response_to) : nullptr;
  if (rec == nullptr) {
    ++unknown_transmits_;
  } else {
    if (rec->transmits++ == 0) rec->transmit_ns = NowNs();
    transmitted_ = true;
    const void* data = nullptr;
    size_t size = 0;
    r = sd_bus_message_skip(m, "a{ss}");
    if (r >= 0) r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0 || size != payload_.size() ||
        (size > 0 && std::memcmp(data, payload_.data(), size) != 0)) {
      ++rec->bad_transmits;
    }
  }
  if (opt_.transmit_rate > 0) {
    // A slow dispatcher: answered later, from the loop's timer.
    held_.emplace_back(sd_bus_message_ref(m));
    held_peak_ = std::max(held_peak_, held_.size());
    return;
  }
  // An empty answer at once: the load is the dispatched data.
  r = sd_bus_reply_method_return(m, "ia{ss}ay", 200, 0, 0);
  if (r < 0)
    std::fprintf(stderr, "bench-loadgen: cannot answer Transmit: %s\n", ErrText(r).c_str());
}

// Answers the held Transmit calls that are due, oldest first, one every
// 1/T s. Time with none held earns no credit, and after the loop was busy
// for long it catches up at most 100 ms worth at once. Returns when the next
// is due, or 0 when none is held.
uint64_t LoadGen::AnswerDueTransmits(uint64_t now) {
  constexpr uint64_t kMaxCatchUpNs = 100000000;
  if (held_.empty()) {
    next_answer_ns_ = std::max(next_answer_ns_, now);
    return 0;
  }
  const auto interval = static_cast<uint64_t>(1e9 / opt_.transmit_rate);
  if (now > kMaxCatchUpNs) next_answer_ns_ = std::max(next_answer_ns_, now - kMaxCatchUpNs);
  while (!held_.empty() && next_answer_ns_ <= now) {
    const tarnwick::client::MessagePtr m = std::move(held_.front());
    held_.pop_front();
    // sd-bus queues the reply when the socket is full: this never blocks.
    const int r = sd_bus_reply_method_return(m.get(), "ia{ss}ay", 200, 0, 0);
    if (r < 0)
      std::fprintf(stderr, "bench-loadgen: cannot answer Transmit: %s\n", ErrText(r).c_str());
    next_answer_ns_ += interval;
  }
  return held_.empty() ? 0 : next_answer_ns_;
}

// A refusal's text names the bound: "too many messages in progress: N of
// at most M; ...".
void LoadGen::NoteRefusal(const char* text) {
  long long now = 0, bound = 0;
  long long held = 0, asked = 0;
  if (text != nullptr &&
      std::sscanf(text, "too many messages in progress: %lld of at most %lld", &now, &bound) == 2) {
    refused_bound_ = std::max(refused_bound_, bound);
  } else if (text != nullptr &&
             std::sscanf(text,
                         "too much memory held by messages in progress: %lld bytes, and %lld for "
                         "this one, of at most %lld",
                         &held, &asked, &bound) == 3) {
    refused_bound_ = std::max(refused_bound_, bound);
  } else {
    ++refusal_text_other_;
  }
}

// Percentile by nearest rank over sorted values, in microseconds.
double Percentile(const std::vector<uint64_t>& sorted_ns, double p) {
  if (sorted_ns.empty()) return -1;
  size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted_ns.size()) + 0.999999);
  if (rank < 1) rank = 1;
  if (rank > sorted_ns.size()) rank = sorted_ns.size();
  return static_cast<double>(sorted_ns[rank - 1]) / 1000.0;
}

void LoadGen::PrintIdle() {
  const ProcStatus st = ReadStatus(child_);
  std::printf(
      "{\"program\":\"%s\",\"mode\":\"idle\",\"ok\":%s,\"rss_kib\":%ld,\"rss_peak_kib\":%ld,"
      "\"threads\":%ld}\n",
      opt_.label.c_str(), st.rss_kib >= 0 ? "true" : "false", st.rss_kib, st.hwm_kib, st.threads);
}

// The most jobs waiting at once between their BEGIN and their first
// Transmit (or their END, for one that never transmits): with `-sleep`,
// how many slept at the same time.
long long LoadGen::AsleepPeak() const {
  std::vector<std::pair<uint64_t, int>> steps;
  steps.reserve(records_.size() * 2);
  for (const Record& r : records_) {
    if (r.begins == 0) continue;
    const uint64_t until = r.transmits > 0 ? r.transmit_ns : r.ends > 0 ? r.end_ns : UINT64_MAX;
    steps.emplace_back(r.begin_ns, +1);
    steps.emplace_back(until, -1);
  }
  // At equal times the departures go first.
  std::sort(steps.begin(), steps.end());
  long long now = 0, peak = 0;
  for (const auto& step : steps) {
    now += step.second;
    peak = std::max(peak, now);
  }
  return peak;
}

void LoadGen::Latencies(size_t from, size_t to, std::vector<uint64_t>* reply,
                        std::vector<uint64_t>* begin_end) const {
  reply->reserve(to > from ? to - from : 0);
  begin_end->reserve(to > from ? to - from : 0);
  for (size_t i = from; i < to; ++i) {
    const Record& r = records_[i];
    if (r.replies > 0) reply->push_back(r.reply_ns - r.sent_ns);
    if (r.begins > 0 && r.ends > 0 && r.end_ns >= r.begin_ns) {
      begin_end->push_back(r.end_ns - r.begin_ns);
    }
  }
  std::sort(reply->begin(), reply->end());
  std::sort(begin_end->begin(), begin_end->end());
}

void LoadGen::PrintLoad(bool finished, uint64_t t0, uint64_t t1, CpuTicks w0, CpuTicks w1,
                        CpuTicks b0, CpuTicks b1, double g0, double g1, Switches sw) {
  const double wall_s = static_cast<double>(t1 - t0) / 1e9;
  const long long measured = Total() - opt_.warmup;
  const double n = static_cast<double>(measured);
  const double worker_cpu = TickSeconds(w0.total, w1.total);
  const double bus_cpu = TickSeconds(b0.total, b1.total);
  // The kernel's share of each: the system calls and what they wake.
  const double worker_sys = TickSeconds(w0.sys, w1.sys);
  const double bus_sys = TickSeconds(b0.sys, b1.sys);
  const double gen_cpu = g1 - g0;

  // Latencies over the measured messages only (after the warm-up).
  std::vector<uint64_t> reply, begin_end;
  Latencies(static_cast<size_t>(opt_.warmup), records_.size(), &reply, &begin_end);

  // Every message, warm-up included, must show exactly one BEGIN, WORKING,
  // END and reply, and `loop` Transmit calls.
  uint64_t lost_begin = 0, dup_begin = 0, lost_end = 0, dup_end = 0, lost_working = 0,
           dup_working = 0, transmit_missing = 0, transmit_extra = 0, reply_missing = 0,
           reply_dup = 0, reply_errors = 0, bad_transmits = 0, begin_after_reply = 0,
           never_sent = 0;
  const uint64_t loop = static_cast<uint64_t>(opt_.loop);
  for (size_t i = 0; i < records_.size(); ++i) {
    const Record& r = records_[i];
    if (i >= next_) {
      ++never_sent;
      continue;
    }
    lost_begin += r.begins == 0;
    dup_begin += r.begins > 1 ? r.begins - 1 : 0;
    lost_end += r.ends == 0;
    dup_end += r.ends > 1 ? r.ends - 1 : 0;
    lost_working += r.workings == 0;
    dup_working += r.workings > 1 ? r.workings - 1 : 0;
    transmit_missing += r.transmits < loop ? loop - r.transmits : 0;
    transmit_extra += r.transmits > loop ? r.transmits - loop : 0;
    reply_missing += r.replies == 0;
    reply_dup += r.replies > 1 ? r.replies - 1 : 0;
    reply_errors += r.reply_errors;
    bad_transmits += r.bad_transmits;
    begin_after_reply += r.begins > 0 && r.replies > 0 && r.begin_ns > r.reply_ns;
  }
  const uint64_t anomalies = lost_begin + dup_begin + lost_end + dup_end + lost_working +
                             dup_working + transmit_missing + transmit_extra + reply_missing +
                             reply_dup + reply_errors + bad_transmits + never_sent +
                             unknown_events_ + unknown_transmits_ + send_failures_;
  const ProcStatus st = ReadStatus(child_);
  const bool ok = finished && anomalies == 0;
  auto per_echo_us = [&](double cpu) { return cpu >= 0 && n > 0 ? cpu / n * 1e6 : -1; };
  auto pct = [&](double cpu) { return cpu >= 0 && wall_s > 0 ? cpu / wall_s * 100 : -1; };

  std::printf(
      "{\"program\":\"%s\",\"mode\":\"%s\",\"ok\":%s,\"finished\":%s,\"c\":%lld,\"n\":%lld,"
      "\"duration_s\":%.1f,\"size\":%lld,\"loop\":%lld,\"warmup\":%lld,\"ended\":%lld,"
      "\"wall_s\":%.4f,\"eps\":%.1f,"
      "\"reply_p50_us\":%.1f,\"reply_p99_us\":%.1f,\"reply_max_us\":%.1f,"
      "\"be_p50_us\":%.1f,\"be_p99_us\":%.1f,\"be_max_us\":%.1f,"
      "\"worker_cpu_s\":%.3f,\"bus_cpu_s\":%.3f,\"gen_cpu_s\":%.3f,"
      "\"worker_cpu_us_per_echo\":%.2f,\"bus_cpu_us_per_echo\":%.2f,"
      "\"gen_cpu_us_per_echo\":%.2f,\"cpu_ratio\":%.4f,"
      "\"worker_sys_us_per_echo\":%.2f,\"bus_sys_us_per_echo\":%.2f,"
      "\"pauses\":%" PRIu64
      ",\"paused_s\":%.3f,"
      "\"worker_cpu_pct\":%.1f,\"bus_cpu_pct\":%.1f,\"gen_cpu_pct\":%.1f,"
      "\"cs_voluntary\":%lld,\"cs_nonvoluntary\":%lld,\"cs_per_echo\":%.3f,"
      "\"asleep_peak\":%lld,\"rss_asleep_kib\":%ld,"
      "\"rss_peak_kib\":%ld,\"rss_kib\":%ld,\"threads_peak\":%ld,\"threads_end\":%ld,"
      "\"lost_begin\":%" PRIu64 ",\"dup_begin\":%" PRIu64 ",\"lost_end\":%" PRIu64
      ",\"dup_end\":%" PRIu64 ",\"lost_working\":%" PRIu64 ",\"dup_working\":%" PRIu64
      ",\"transmit_missing\":%" PRIu64 ",\"transmit_extra\":%" PRIu64 ",\"reply_missing\":%" PRIu64
      ",\"reply_dup\":%" PRIu64 ",\"reply_errors\":%" PRIu64 ",\"bad_transmits\":%" PRIu64
      ",\"never_sent\":%" PRIu64 ",\"unknown_events\":%" PRIu64 ",\"unknown_transmits\":%" PRIu64
      ",\"send_failures\":%" PRIu64 ",\"begin_after_reply\":%" PRIu64 ",\"anomalies\":%" PRIu64
      ",\"working_len\":%" PRId64 ",\"working_hash\":\"%016" PRIx64 "\"}\n",
      opt_.label.c_str(), opt_.mode.c_str(), ok ? "true" : "false", finished ? "true" : "false",
      opt_.concurrency, measured, opt_.duration_s, opt_.size, opt_.loop, opt_.warmup, ended_,
      wall_s, wall_s > 0 ? n / wall_s : 0.0, Percentile(reply, 50), Percentile(reply, 99),
      reply.empty() ? -1.0 : static_cast<double>(reply.back()) / 1000.0, Percentile(begin_end, 50),
      Percentile(begin_end, 99),
      begin_end.empty() ? -1.0 : static_cast<double>(begin_end.back()) / 1000.0, worker_cpu,
      bus_cpu, gen_cpu, per_echo_us(worker_cpu), per_echo_us(bus_cpu), per_echo_us(gen_cpu),
      worker_cpu >= 0 && bus_cpu > 0 ? worker_cpu / bus_cpu : -1.0, per_echo_us(worker_sys),
      per_echo_us(bus_sys), g_pauses, static_cast<double>(g_paused_ns) / 1e9, pct(worker_cpu),
      pct(bus_cpu), pct(gen_cpu), sw.voluntary, sw.nonvoluntary,
      n > 0 ? static_cast<double>(sw.voluntary + sw.nonvoluntary) / n : -1.0, AsleepPeak(),
      rss_asleep_kib_, std::max({st.hwm_kib, st.rss_kib, rss_sampled_peak_kib_}), st.rss_kib,
      std::max(threads_peak_, st.threads), st.threads, lost_begin, dup_begin, lost_end, dup_end,
      lost_working, dup_working, transmit_missing, transmit_extra, reply_missing, reply_dup,
      reply_errors, bad_transmits, never_sent, unknown_events_, unknown_transmits_, send_failures_,
      begin_after_reply, anomalies, working_len_, working_hash_);
}

void LoadGen::PrintFlood(bool finished, uint64_t t0, uint64_t t_answered, uint64_t t1, CpuTicks w0,
                         CpuTicks w1, CpuTicks b0, CpuTicks b1, double g0, double g1) {
  const double wall_s = static_cast<double>(t1 - t0) / 1e9;
  const double flood_s = static_cast<double>(t_answered - t0) / 1e9;
  const double worker_cpu = TickSeconds(w0.total, w1.total);
  const double bus_cpu = TickSeconds(b0.total, b1.total);
  const double gen_cpu = g1 - g0;

  std::vector<uint64_t> reply, begin_end;
  Latencies(0, next_, &reply, &begin_end);

  // Every call gets exactly one reply. An accepted one gets exactly one
  // BEGIN, WORKING and END and `loop` Transmit calls; a refused one nothing.
  uint64_t lost_begin = 0, dup_begin = 0, lost_end = 0, dup_end = 0, lost_working = 0,
           dup_working = 0, transmit_missing = 0, transmit_extra = 0, reply_missing = 0,
           reply_dup = 0, reply_errors = 0, bad_transmits = 0, events_for_refused = 0,
           begin_after_reply = 0, never_sent = 0;
  const uint64_t loop = static_cast<uint64_t>(opt_.loop);
  for (size_t i = 0; i < records_.size(); ++i) {
    const Record& r = records_[i];
    if (i >= next_) {
      ++never_sent;
      continue;
    }
    reply_missing += r.replies == 0;
    reply_dup += r.replies > 1 ? r.replies - 1 : 0;
    if (r.refused) {
      events_for_refused += r.begins + r.workings + r.ends + r.transmits;
      reply_errors += r.reply_errors - 1;  // the refusal itself is expected
      continue;
    }
    reply_errors += r.reply_errors;
    if (r.replies == 0 || r.reply_errors > 0) continue;  // counted above: not accepted
    lost_begin += r.begins == 0;
    dup_begin += r.begins > 1 ? r.begins - 1 : 0;
    lost_end += r.ends == 0;
    dup_end += r.ends > 1 ? r.ends - 1 : 0;
    lost_working += r.workings == 0;
    dup_working += r.workings > 1 ? r.workings - 1 : 0;
    transmit_missing += r.transmits < loop ? loop - r.transmits : 0;
    transmit_extra += r.transmits > loop ? r.transmits - loop : 0;
    bad_transmits += r.bad_transmits;
    begin_after_reply += r.begins > 0 && r.begin_ns > r.reply_ns;
  }
  const uint64_t anomalies = lost_begin + dup_begin + lost_end + dup_end + lost_working +
                             dup_working + transmit_missing + transmit_extra + reply_missing +
                             reply_dup + reply_errors + bad_transmits + events_for_refused +
                             never_sent + unknown_events_ + unknown_transmits_ + send_failures_;
  const ProcStatus st = ReadStatus(child_);
  const bool ok = finished && anomalies == 0;
  auto pct = [&](double cpu) { return cpu >= 0 && wall_s > 0 ? cpu / wall_s * 100 : -1; };

  std::printf(
      "{\"program\":\"%s\",\"mode\":\"flood\",\"ok\":%s,\"finished\":%s,\"n\":%lld,"
      "\"size\":%lld,\"loop\":%lld,\"reply_window\":%lld,\"transmit_rate\":%.1f,"
      "\"answered\":%lld,\"accepted\":%lld,\"refused\":%lld,\"refused_bound\":%lld,"
      "\"refusal_text_other\":%lld,\"ended\":%lld,\"jobs_peak\":%lld,\"held_peak\":%zu,"
      "\"wall_s\":%.4f,\"flood_s\":%.4f,\"drain_s\":%.4f,\"answers_per_s\":%.1f,\"eps\":%.1f,"
      "\"reply_p50_us\":%.1f,\"reply_p99_us\":%.1f,\"reply_max_us\":%.1f,"
      "\"be_p50_us\":%.1f,\"be_p99_us\":%.1f,\"be_max_us\":%.1f,"
      "\"worker_cpu_s\":%.3f,\"bus_cpu_s\":%.3f,\"gen_cpu_s\":%.3f,"
      "\"worker_cpu_pct\":%.1f,\"bus_cpu_pct\":%.1f,\"gen_cpu_pct\":%.1f,"
      "\"rss_peak_kib\":%ld,\"rss_kib\":%ld,\"rss_at_kib\":[%ld,%ld,%ld,%ld],"
      "\"threads_peak\":%ld,\"threads_end\":%ld,"
      "\"lost_begin\":%" PRIu64 ",\"dup_begin\":%" PRIu64 ",\"lost_end\":%" PRIu64
      ",\"dup_end\":%" PRIu64 ",\"lost_working\":%" PRIu64 ",\"dup_working\":%" PRIu64
      ",\"transmit_missing\":%" PRIu64 ",\"transmit_extra\":%" PRIu64 ",\"reply_missing\":%" PRIu64
      ",\"reply_dup\":%" PRIu64 ",\"reply_errors\":%" PRIu64 ",\"bad_transmits\":%" PRIu64
      ",\"events_for_refused\":%" PRIu64 ",\"never_sent\":%" PRIu64 ",\"unknown_events\":%" PRIu64
      ",\"unknown_transmits\":%" PRIu64 ",\"send_failures\":%" PRIu64
      ",\"begin_after_reply\":%" PRIu64 ",\"anomalies\":%" PRIu64 "}\n",
      opt_.label.c_str(), ok ? "true" : "false", finished ? "true" : "false", opt_.count, opt_.size,
      opt_.loop, opt_.reply_window, opt_.transmit_rate, answered_, accepted_, refused_,
      refused_bound_, refusal_text_other_, ended_, jobs_peak_, held_peak_, wall_s, flood_s,
      wall_s - flood_s, flood_s > 0 ? static_cast<double>(answered_) / flood_s : 0.0,
      wall_s > 0 ? static_cast<double>(ended_) / wall_s : 0.0, Percentile(reply, 50),
      Percentile(reply, 99), reply.empty() ? -1.0 : static_cast<double>(reply.back()) / 1000.0,
      Percentile(begin_end, 50), Percentile(begin_end, 99),
      begin_end.empty() ? -1.0 : static_cast<double>(begin_end.back()) / 1000.0, worker_cpu,
      bus_cpu, gen_cpu, pct(worker_cpu), pct(bus_cpu), pct(gen_cpu),
      std::max({st.hwm_kib, st.rss_kib, rss_sampled_peak_kib_}), st.rss_kib, rss_at_kib_[0],
      rss_at_kib_[1], rss_at_kib_[2], rss_at_kib_[3], std::max(threads_peak_, st.threads),
      st.threads, lost_begin, dup_begin, lost_end, dup_end, lost_working, dup_working,
      transmit_missing, transmit_extra, reply_missing, reply_dup, reply_errors, bad_transmits,
      events_for_refused, never_sent, unknown_events_, unknown_transmits_, send_failures_,
      begin_after_reply, anomalies);
}

// The flood: every call out as soon as the reply window has room, until all
// are answered; then the accepted ones drain at the transmit rate.
int LoadGen::RunFlood() {
  const uint64_t deadline = NowNs() + static_cast<uint64_t>(opt_.timeout_s * 1e9);
  const CpuTicks w0 = ReadCpuTicks(child_), b0 = ReadCpuTicks(opt_.bus_pid);
  const double g0 = SelfCpuSeconds();
  const uint64_t t0 = NowNs();
  while (SendNext()) {
  }
  bool finished = Pump(deadline, [&] { return answered_ >= Total(); });
  const uint64_t t_answered = NowNs();
  if (finished) finished = Pump(deadline, [&] { return ended_ >= accepted_ && held_.empty(); });
  const uint64_t t1 = NowNs();
  const CpuTicks w1 = ReadCpuTicks(child_), b1 = ReadCpuTicks(opt_.bus_pid);
  const double g1 = SelfCpuSeconds();
  if (finished) {
    // Late duplicates, or events for refused calls, would show up now.
    Pump(NowNs() + static_cast<uint64_t>(opt_.grace_s * 1e9), [] { return false; });
  }
  PrintFlood(finished, t0, t_answered, t1, w0, w1, b0, b1, g0, g1);
  std::fflush(stdout);
  StopChild();
  return finished ? 0 : 1;
}

int LoadGen::Run() {
  // A fixed, varied payload: every byte value occurs, as in real data.
  payload_.resize(static_cast<size_t>(opt_.size));
  uint32_t x = 2463534242u;
  for (auto& b : payload_) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  if (opt_.duration_s > 0) {
    total_ = LLONG_MAX;  // until the window closes; records are added as they are sent
  } else {
    total_ = opt_.warmup + opt_.count;
    records_.resize(static_cast<size_t>(total_));
  }
  instance_ = this;

  Connect();
  SpawnChild();
  const uint64_t start_deadline = NowNs() + 20000000000ull;
  if (!Pump(start_deadline, [&] { return started_; })) {
    StopChild();
    Die("the program under test did not announce STARTED");
  }

  if (opt_.mode == "idle") {
    // Keep serving the bus while the program settles.
    const uint64_t until = NowNs() + static_cast<uint64_t>(opt_.settle_s * 1e9);
    Pump(until, [] { return false; });
    Sample();
    if (child_exited_) Die("the program under test exited while idle");
    PrintIdle();
    StopChild();
    return 0;
  }
  if (opt_.mode == "flood") return RunFlood();

  const uint64_t deadline =
      NowNs() + static_cast<uint64_t>((opt_.timeout_s + opt_.duration_s) * 1e9);
  bool finished = true;
  if (opt_.warmup > 0) {
    // The window opens at the W-th END with the flight full: the messages
    // ending inside it are W+1 to the last.
    while (SendNext()) {
    }
    finished = Pump(deadline, [&] { return ended_ >= opt_.warmup; });
  }
  // The measured window: from the first measured Dispatch to the last END.
  const CpuTicks w0 = ReadCpuTicks(child_), b0 = ReadCpuTicks(opt_.bus_pid);
  const double g0 = SelfCpuSeconds();
  switches_.Start(child_);
  const uint64_t t0 = NowNs();
  if (finished) {
    while (SendNext()) {
    }
    if (opt_.duration_s > 0) {
      // Dispatch until the time is up, then let the messages in flight end.
      const uint64_t close_at = t0 + static_cast<uint64_t>(opt_.duration_s * 1e9);
      finished = Pump(deadline, [&] {
        if (Total() == LLONG_MAX && NowNs() >= close_at) CloseWindow();
        return ended_ >= Total();
      });
    } else {
      finished = Pump(deadline, [&] { return ended_ >= Total(); });
    }
  }
  if (Total() == LLONG_MAX) CloseWindow();  // interrupted or out of time
  const uint64_t t1 = NowNs();
  const CpuTicks w1 = ReadCpuTicks(child_), b1 = ReadCpuTicks(opt_.bus_pid);
  const double g1 = SelfCpuSeconds();
  const Switches sw = switches_.Stop();
  if (finished) {
    // Late duplicates would show up now.
    Pump(NowNs() + static_cast<uint64_t>(opt_.grace_s * 1e9), [] { return false; });
  }
  PrintLoad(finished, t0, t1, w0, w1, b0, b1, g0, g1, sw);
  std::fflush(stdout);
  StopChild();
  return finished ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = ParseOptions(argc, argv);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = OnPause;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = OnResume;
  sigaction(SIGUSR2, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (opt.start_paused) g_paused = 1;
  LoadGen gen(std::move(opt));
  return gen.Run();
}
