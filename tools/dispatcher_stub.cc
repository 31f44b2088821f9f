// dispatcher-stub: a stand-in dispatcher for demos and for smoke-testing a
// deployed worker. It owns the dispatcher's bus name, answers every Transmit
// with a fixed code, prints what the worker does (its events, its echoes and
// its feature changes) with time stamps, and sends the worker the commands it
// reads from standard input, one per line.
//
// One thread does everything: it handles the bus one message at a time, so
// every line is printed in the order its message is on the wire (a worker's
// BEGIN before the reply to the Dispatch that caused it).
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "tools/stub_bus.h"

namespace {

using tarnwick::Bytes;
using tarnwick::Quote;
using tarnwick::StringMap;
using tarnwick::stub::StubBus;
using Clock = StubBus::Clock;

const char kUsage[] =
    "Usage: dispatcher-stub [--address ADDRESS] [--directive NAME] [--code N]\n"
    "                       [-- PROGRAM [ARG...]]\n"
    "\n"
    "Owns com.orvane.Tarnwick1.Dispatcher1, answers every Transmit with code N\n"
    "(default 200), and prints the worker's events, echoes and feature changes.\n"
    "The bus is ADDRESS, else $DBUS_SESSION_BUS_ADDRESS, else the system bus.\n"
    "With PROGRAM, runs it (the worker) once the dispatcher is ready, and stops\n"
    "it with SIGTERM at the end.\n"
    "\n"
    "Commands, one per line on standard input:\n"
    "  dispatch ID [DATA [KEY=VALUE ...]]  call the worker's Dispatch\n"
    "  cancel ID CANCEL_ID                 call the worker's Cancel\n"
    "  event CODE                          send the dispatcher's Event to the worker\n"
    "  get                                 read the worker's properties\n"
    "  wait started|stopped [SECONDS]      wait for the worker's STARTED or STOPPED\n"
    "  wait end ID [SECONDS]               wait for the worker's END of ID\n"
    "  sleep SECONDS                       pause\n"
    "  note TEXT                           print TEXT, in order with the rest\n"
    "  quit                                end (also at the end of input)\n";

constexpr char kDispatcherName[] = "com.orvane.Tarnwick1.Dispatcher1";
constexpr char kDispatcherPath[] = "/com/orvane/Tarnwick1/Dispatcher1";
constexpr char kDispatcherIface[] = "com.orvane.Tarnwick1.Dispatcher1";
constexpr char kWorkerIface[] = "com.orvane.Tarnwick1.Worker1";
constexpr char kPropertiesIface[] = "org.freedesktop.DBus.Properties";

constexpr uint32_t kEnd = 2;
constexpr uint32_t kStarted = 4;
constexpr uint32_t kStopped = 5;

std::string Now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(tv.tv_usec / 1000));
  return buf;
}

void Print(const std::string& line) { std::cout << Now() << " " << line << std::endl; }

std::string Text(const Bytes& b) { return Quote(std::string(b.begin(), b.end())); }

std::string Map(const StringMap& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ", ";
    out += Quote(k) + ":" + Quote(v);
  }
  return out + "}";
}

const char* EventName(uint32_t code) {
  switch (code) {
    case 1:
      return "BEGIN";
    case 2:
      return "END";
    case 3:
      return "WORKING";
    case 4:
      return "STARTED";
    case 5:
      return "STOPPED";
  }
  return "UNKNOWN";
}

std::string Str(const char* s) { return s == nullptr ? "" : s; }

// "ok", or the error a reply carries.
std::string Outcome(sd_bus_message* reply) {
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  if (e == nullptr) return "ok";
  return Str(e->name) + " " + Str(e->message);
}

std::string DefaultAddress() {
  for (const char* var : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return v;
  }
  return "unix:path=/var/run/dbus/system_bus_socket";
}

// What the dispatcher knows of the worker's events, for the wait commands:
// which (code, message id) pairs it has seen.
class EventLog {
 public:
  void Add(uint32_t code, const std::string& id) { seen_.insert({code, id}); }
  bool Has(uint32_t code, const std::string& id) const {
    if (!id.empty()) return seen_.count({code, id}) > 0;
    auto it = seen_.lower_bound({code, ""});
    return it != seen_.end() && it->first == code;
  }

 private:
  std::set<std::pair<uint32_t, std::string>> seen_;
};

class Stub {
 public:
  Stub(StubBus& bus, std::string directive, int32_t code)
      : bus_(bus),
        directive_(std::move(directive)),
        code_(code),
        worker_name_(std::string(kWorkerIface) + "." + directive_),
        worker_path_("/com/orvane/Tarnwick1/Worker1/" + directive_) {
    bus_.SetMessageHandler([this](sd_bus_message* m) { return OnMessage(m); });
  }

  const std::string& worker_name() const { return worker_name_; }
  const std::string& worker_path() const { return worker_path_; }

  // Runs one command line; false for a command that failed.
  bool Run(const std::string& line);

 private:
  bool OnMessage(sd_bus_message* m);
  void OnTransmit(sd_bus_message* m);
  void OnEvent(sd_bus_message* m);
  void OnPropertiesChanged(sd_bus_message* m);
  // Calls a method of the worker and handles the bus until its reply was
  // handled by on_reply.
  void CallWorker(const std::string& iface, const std::string& member,
                  const std::function<int(sd_bus_message*)>& append,
                  const std::function<void(sd_bus_message*)>& on_reply);

  StubBus& bus_;
  const std::string directive_;
  const int32_t code_;
  const std::string worker_name_;
  const std::string worker_path_;
  EventLog events_;
};

bool Stub::OnMessage(sd_bus_message* m) {
  if (sd_bus_message_is_method_call(m, kDispatcherIface, "Transmit") &&
      Str(sd_bus_message_get_path(m)) == kDispatcherPath) {
    OnTransmit(m);
    return true;
  }
  if (sd_bus_message_is_signal(m, kWorkerIface, "Event")) {
    OnEvent(m);
  } else if (sd_bus_message_is_signal(m, kPropertiesIface, "PropertiesChanged")) {
    OnPropertiesChanged(m);
  }
  return false;
}

void Stub::OnTransmit(sd_bus_message* m) {
  const char *addr = nullptr, *id = nullptr, *response_to = nullptr;
  StringMap metadata;
  Bytes data;
  if (sd_bus_message_read(m, "sss", &addr, &id, &response_to) > 0 &&
      tarnwick::stub::ReadStringMap(m, &metadata) && tarnwick::stub::ReadBytes(m, &data)) {
    Print("<< Transmit id=" + Str(id) + " response_to=" + Str(response_to) + " data=" + Text(data) +
          " metadata=" + Map(metadata));
  } else {
    Print("<< Transmit with an unexpected body (" + Str(sd_bus_message_get_signature(m, 1)) + ")");
  }
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_append(reply, "i", code_);
  if (r >= 0) r = tarnwick::stub::AppendStringMap(reply, {});
  if (r >= 0) r = tarnwick::stub::AppendBytes(reply, {});
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  if (r < 0) Print("!! cannot answer Transmit: " + std::string(std::strerror(-r)));
}

void Stub::OnEvent(sd_bus_message* m) {
  uint32_t code = 0;
  const char *id = nullptr, *response_to = nullptr;
  StringMap data;
  if (sd_bus_message_read(m, "uss", &code, &id, &response_to) <= 0 ||
      !tarnwick::stub::ReadStringMap(m, &data)) {
    return;
  }
  events_.Add(code, Str(id));
  std::string name = EventName(code);
  name.resize(8, ' ');
  std::string line = "worker   " + name;
  if (*id != '\0') line += " id=" + Str(id);
  if (*response_to != '\0') line += " response_to=" + Str(response_to);
  for (const auto& [k, v] : data) line.append(" ").append(k).append("=").append(Quote(v));
  while (line.back() == ' ') line.pop_back();
  Print(line);
}

void Stub::OnPropertiesChanged(sd_bus_message* m) {
  if (Str(sd_bus_message_get_path(m)) != worker_path_) return;
  const char* iface = nullptr;
  if (sd_bus_message_read(m, "s", &iface) <= 0 ||
      sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) {
    return;
  }
  std::string line = "worker   changed";
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    std::string value;
    if (sd_bus_message_read(m, "s", &name) <= 0 || !tarnwick::stub::ReadVariantText(m, &value)) {
      return;
    }
    line.append(" ").append(Str(name)).append("=").append(value);
    sd_bus_message_exit_container(m);
  }
  Print(line);
}

void Stub::CallWorker(const std::string& iface, const std::string& member,
                      const std::function<int(sd_bus_message*)>& append,
                      const std::function<void(sd_bus_message*)>& on_reply) {
  bool answered = false;
  const std::string error =
      bus_.Call(worker_name_, worker_path_, iface, member, append, [&](sd_bus_message* reply) {
        on_reply(reply);
        answered = true;
      });
  if (!error.empty()) {
    Print("!! " + error);
    return;
  }
  // sd-bus ends the call with an error of its own if no reply comes.
  bus_.Pump([&] { return answered; }, Clock::time_point::max());
}

bool Stub::Run(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  if (!(in >> cmd) || cmd[0] == '#') return true;
  std::vector<std::string> args;
  for (std::string w; in >> w;) args.push_back(w);

  if (cmd == "dispatch" && !args.empty()) {
    const std::string id = args[0];
    const std::string data = args.size() > 1 ? args[1] : "";
    StringMap metadata;
    for (size_t k = 2; k < args.size(); ++k) {
      const size_t eq = args[k].find('=');
      metadata[args[k].substr(0, eq)] = eq == std::string::npos ? "" : args[k].substr(eq + 1);
    }
    CallWorker(
        kWorkerIface, "Dispatch",
        [&](sd_bus_message* m) {
          int r = sd_bus_message_append(m, "sss", directive_.c_str(), id.c_str(), "");
          if (r >= 0) r = tarnwick::stub::AppendStringMap(m, metadata);
          if (r >= 0) r = tarnwick::stub::AppendBytes(m, Bytes(data.begin(), data.end()));
          return r;
        },
        [&](sd_bus_message* reply) {
          Print(">> Dispatch id=" + id + " data=" + Quote(data) + " metadata=" + Map(metadata) +
                ": " + Outcome(reply));
        });
    return true;
  }
  if (cmd == "cancel" && args.size() == 2) {
    CallWorker(
        kWorkerIface, "Cancel",
        [&](sd_bus_message* m) {
          return sd_bus_message_append(m, "sss", directive_.c_str(), args[0].c_str(),
                                       args[1].c_str());
        },
        [&](sd_bus_message* reply) {
          Print(">> Cancel id=" + args[0] + " cancel_id=" + args[1] + ": " + Outcome(reply));
        });
    return true;
  }
  if (cmd == "event" && args.size() == 1) {
    const auto event = static_cast<uint32_t>(std::strtoul(args[0].c_str(), nullptr, 0));
    const int r =
        bus_.Signal(worker_name_, kDispatcherPath, kDispatcherIface, "Event",
                    [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", event); });
    Print(">> Event " + std::to_string(event) + (r < 0 ? ": failed" : ""));
    return r >= 0;
  }
  if (cmd == "get") {
    CallWorker(
        kPropertiesIface, "GetAll",
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", kWorkerIface); },
        [&](sd_bus_message* reply) {
          if (sd_bus_message_is_method_error(reply, nullptr)) {
            Print(">> properties: " + Outcome(reply));
            return;
          }
          std::string props;
          if (sd_bus_message_enter_container(reply, 'a', "{sv}") > 0) {
            while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
              const char* name = nullptr;
              std::string value;
              if (sd_bus_message_read(reply, "s", &name) <= 0 ||
                  !tarnwick::stub::ReadVariantText(reply, &value)) {
                break;
              }
              props.append(" ").append(Str(name)).append("=").append(value);
              sd_bus_message_exit_container(reply);
            }
          }
          Print(">> properties:" + props);
        });
    return true;
  }
  if (cmd == "wait" && !args.empty()) {
    const bool end = args[0] == "end" && args.size() >= 2;
    const std::string id = end ? args[1] : "";
    const size_t secs_at = end ? 2 : 1;
    const double secs = args.size() > secs_at ? std::strtod(args[secs_at].c_str(), nullptr) : 30;
    const uint32_t code = end ? kEnd : args[0] == "started" ? kStarted : kStopped;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
    if (!bus_.Pump([&] { return events_.Has(code, id); }, deadline)) {
      Print("!! timed out waiting for " + line.substr(line.find("wait") + 5));
      return false;
    }
    return true;
  }
  if (cmd == "note") {
    Print("== " + line.substr(line.find("note") + 5));
    return true;
  }
  if (cmd == "sleep" && args.size() == 1) {
    // Keeps handling the bus meanwhile: the worker's messages are printed
    // when they arrive, and its Transmit calls answered.
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(
                                             std::strtod(args[0].c_str(), nullptr) * 1000));
    bus_.Pump({}, deadline);
    return true;
  }
  Print("!! unknown command: " + line);
  return false;
}

// The worker program given after "--", run as a child once the dispatcher
// is ready.
class Child {
 public:
  bool Start(char** argv) {
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      execvp(argv[0], argv);
      std::fprintf(stderr, "dispatcher-stub: cannot run %s: %s\n", argv[0], std::strerror(errno));
      _exit(127);
    }
    name_ = argv[0];
    return true;
  }
  // Sends SIGTERM and handles the bus until the child ended (so its last
  // signals are printed), SIGKILL after 10 s. Returns its exit status.
  int Stop(StubBus& bus) {
    if (pid_ <= 0) return 0;
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    auto reaped = [&] {
      ended = ended || waitpid(pid_, &status, WNOHANG) == pid_;
      return ended;
    };
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!reaped() && Clock::now() < give_up) {
      bus.Pump(reaped, Clock::now() + std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    // Signals sent just before the exit may still be on their way.
    bus.Pump({}, Clock::now() + std::chrono::milliseconds(200));
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    Print("== " + name_ + " exited with status " + std::to_string(code));
    return code;
  }

 private:
  pid_t pid_ = 0;
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string address = DefaultAddress();
  std::string directive = "echo";
  int32_t code = 200;
  char** program = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--" && i + 1 < argc) {
      program = argv + i + 1;
      break;
    }
    if ((a == "--address" || a == "--directive" || a == "--code") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--address") address = v;
      if (a == "--directive") directive = v;
      if (a == "--code") code = static_cast<int32_t>(std::strtol(v.c_str(), nullptr, 0));
    } else {
      const bool help = a == "-h" || a == "--help";
      std::cerr << (help ? "" : "unknown argument: " + a + "\n") << kUsage;
      return help ? 0 : 2;
    }
  }

  std::string error;
  auto bus = StubBus::Connect(address, &error);
  if (bus == nullptr) {
    std::cerr << "dispatcher-stub: " << error << "\n";
    return 1;
  }
  Stub stub(*bus, directive, code);
  error = bus->RequestName(kDispatcherName);
  if (error.empty()) error = bus->AddMatch("type='signal',path='" + stub.worker_path() + "'");
  if (!error.empty()) {
    std::cerr << "dispatcher-stub: " << error << "\n";
    return 1;
  }
  Print("dispatcher ready on " + address + ", talking to " + stub.worker_name());

  Child child;
  if (program != nullptr && !child.Start(program)) {
    std::cerr << "dispatcher-stub: cannot start " << program[0] << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }

  // Commands run one after another; while one waits, and while no command
  // is there to run, the bus is handled.
  int status = 0;
  std::string input;
  bool input_open = true;
  for (bool quit = false; !quit && bus->connected();) {
    const size_t eol = input.find('\n');
    if (eol == std::string::npos) {
      if (!input_open) {
        quit = true;
        if (!input.empty() && input != "quit" && !stub.Run(input)) status = 1;
        break;
      }
      if (bus->Pump({}, Clock::time_point::max(), STDIN_FILENO)) continue;
      char buf[4096];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) {
        input.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        input_open = false;
      }
      continue;
    }
    const std::string line = input.substr(0, eol);
    input.erase(0, eol + 1);
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd == "quit") break;
    if (!stub.Run(line)) status = 1;
  }
  if (!bus->connected()) {
    Print("!! the bus connection is lost");
    status = 1;
  }
  if (program != nullptr && child.Stop(*bus) != 0) status = 1;
  // Let the last signals be printed.
  bus->Pump({}, Clock::now() + std::chrono::milliseconds(200));
  return status;
}
