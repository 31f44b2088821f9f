// dispatcher-stub: a stand-in dispatcher for demos and for smoke-testing a
// deployed worker. It owns the dispatcher's bus name, answers every Transmit
// with a fixed code, prints what the worker does (its events, its echoes and
// its feature changes) with time stamps, and sends the worker the commands it
// reads from standard input, one per line.
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "testing/dispatcher_double.h"

namespace {

using tarnwick::Bytes;
using tarnwick::StringMap;
using tarnwick::testing::BusPeer;
using tarnwick::testing::DispatcherDouble;
using tarnwick::testing::Recorded;
using tarnwick::testing::Reply;

const char kUsage[] =
    "Usage: dispatcher-stub [--address ADDRESS] [--directive NAME] [--code N]\n"
    "\n"
    "Owns com.orvane.Tarnwick1.Dispatcher1, answers every Transmit with code N\n"
    "(default 200), and prints the worker's events, echoes and feature changes.\n"
    "The bus is ADDRESS, else $DBUS_SESSION_BUS_ADDRESS, else the system bus.\n"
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

std::mutex g_out_mu;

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

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  std::cout << Now() << " " << line << std::endl;
}

std::string Text(const Bytes& b) { return tarnwick::Quote(std::string(b.begin(), b.end())); }

std::string Map(const StringMap& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ", ";
    out += tarnwick::Quote(k) + ":" + tarnwick::Quote(v);
  }
  return out + "}";
}

const char* EventName(uint64_t code) {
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

// One line for what the worker did, or empty for what is not worth showing.
std::string Describe(const Recorded& r) {
  if (r.IsCall(DispatcherDouble::kInterface, DispatcherDouble::kTransmitMember) &&
      r.body.size() == 5) {
    return "<< Transmit id=" + r.body[1].s + " response_to=" + r.body[2].s +
           " data=" + Text(r.body[4].AsBytes()) + " metadata=" + Map(r.body[3].AsStringMap());
  }
  if (r.IsSignal("com.orvane.Tarnwick1.Worker1", "Event") && r.body.size() == 4) {
    std::string line = "worker   ";
    std::string name = EventName(r.body[0].u);
    name.resize(8, ' ');
    line += name;
    if (!r.body[1].s.empty()) line += " id=" + r.body[1].s;
    if (!r.body[2].s.empty()) line += " response_to=" + r.body[2].s;
    for (const auto& [k, v] : r.body[3].AsStringMap()) line += " " + k + "=" + tarnwick::Quote(v);
    return line;
  }
  if (r.IsSignal("org.freedesktop.DBus.Properties", "PropertiesChanged") && r.body.size() == 3) {
    std::string line = "worker   changed ";
    for (const auto& entry : r.body[1].items) {
      if (entry.items.size() == 2 && !entry.items[1].items.empty()) {
        line += entry.items[0].s + "=" + Map(entry.items[1].items[0].AsStringMap());
      }
    }
    return line;
  }
  return "";
}

bool HasEvent(const std::vector<Recorded>& received, uint64_t code, const std::string& id) {
  for (const Recorded& r : received) {
    if (r.IsSignal("com.orvane.Tarnwick1.Worker1", "Event") && r.body.size() == 4 &&
        r.body[0].u == code && (id.empty() || r.body[1].s == id)) {
      return true;
    }
  }
  return false;
}

std::string DefaultAddress() {
  for (const char* var : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return v;
  }
  return "unix:path=/var/run/dbus/system_bus_socket";
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = DefaultAddress();
  std::string directive = "echo";
  int32_t code = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--address" || a == "--directive" || a == "--code") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--address") address = v;
      if (a == "--directive") directive = v;
      if (a == "--code") code = static_cast<int32_t>(std::strtol(v.c_str(), nullptr, 0));
    } else {
      std::cerr << (a == "-h" || a == "--help" ? "" : "unknown argument: " + a + "\n") << kUsage;
      return a == "-h" || a == "--help" ? 0 : 2;
    }
  }
  const std::string worker_name = "com.orvane.Tarnwick1.Worker1." + directive;
  const std::string worker_path = "/com/orvane/Tarnwick1/Worker1/" + directive;
  const std::string worker_iface = "com.orvane.Tarnwick1.Worker1";

  std::string error;
  auto dispatcher = DispatcherDouble::Start(address, &error);
  if (!dispatcher) {
    std::cerr << "dispatcher-stub: " << error << "\n";
    return 1;
  }
  dispatcher->SetDefaultReply(code);
  BusPeer& peer = dispatcher->peer();
  peer.AddMatch("type='signal',path='" + worker_path + "'");
  Print("dispatcher ready on " + address + ", talking to " + worker_name);

  // Prints what arrives, in arrival order, and keeps a short history for
  // the wait commands.
  std::atomic<bool> done{false};
  std::mutex history_mu;
  std::vector<Recorded> history;
  std::thread printer([&] {
    uint64_t shown = 0;
    while (!done) {
      peer.WaitFor([&](const auto& r) { return !r.empty() && r.back().seq > shown; },
                   std::chrono::milliseconds(100));
      std::vector<Recorded> fresh = peer.Received();
      peer.ClearReceived();
      dispatcher->ClearTransmits();
      for (const Recorded& r : fresh) {
        if (r.seq <= shown) continue;
        shown = r.seq;
        const std::string line = Describe(r);
        if (!line.empty()) Print(line);
      }
      std::lock_guard<std::mutex> lock(history_mu);
      history.insert(history.end(), fresh.begin(), fresh.end());
      if (history.size() > 100000) history.erase(history.begin(), history.begin() + 50000);
    }
  });

  auto wait_for = [&](uint64_t event_code, const std::string& id, double seconds) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(history_mu);
        if (HasEvent(history, event_code, id)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };

  int status = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    if (!(in >> cmd) || cmd[0] == '#') continue;
    std::vector<std::string> args;
    for (std::string w; in >> w;) args.push_back(w);
    if (cmd == "quit") break;
    if (cmd == "dispatch" && !args.empty()) {
      const std::string id = args[0];
      const std::string data = args.size() > 1 ? args[1] : "";
      StringMap metadata;
      for (size_t k = 2; k < args.size(); ++k) {
        const size_t eq = args[k].find('=');
        metadata[args[k].substr(0, eq)] = eq == std::string::npos ? "" : args[k].substr(eq + 1);
      }
      Reply r =
          peer.Call(worker_name, worker_path, worker_iface, "Dispatch", [&](sd_bus_message* m) {
            sd_bus_message_append(m, "sss", directive.c_str(), id.c_str(), "");
            tarnwick::testing::AppendStringMap(m, metadata);
            tarnwick::testing::AppendBytes(m, Bytes(data.begin(), data.end()));
          });
      Print(">> Dispatch id=" + id + " data=" + tarnwick::Quote(data) + " metadata=" +
            Map(metadata) + ": " + (r.ok ? "ok" : r.error_name + " " + r.error_message));
    } else if (cmd == "cancel" && args.size() == 2) {
      Reply r = peer.Call(worker_name, worker_path, worker_iface, "Cancel", [&](sd_bus_message* m) {
        sd_bus_message_append(m, "sss", directive.c_str(), args[0].c_str(), args[1].c_str());
      });
      Print(">> Cancel id=" + args[0] + " cancel_id=" + args[1] + ": " +
            (r.ok ? "ok" : r.error_name + " " + r.error_message));
    } else if (cmd == "event" && args.size() == 1) {
      const auto event = static_cast<uint32_t>(std::strtoul(args[0].c_str(), nullptr, 0));
      const int r = dispatcher->SendEvent(worker_name, event);
      Print(">> Event " + std::to_string(event) + (r < 0 ? ": failed" : ""));
    } else if (cmd == "get") {
      Reply r = peer.Call(
          worker_name, worker_path, "org.freedesktop.DBus.Properties", "GetAll",
          [&](sd_bus_message* m) { sd_bus_message_append(m, "s", worker_iface.c_str()); });
      std::string props;
      for (const auto& entry :
           r.ok && !r.body.empty() ? r.body[0].items : std::vector<tarnwick::testing::Value>{}) {
        props += " " + entry.items[0].s + "=" + entry.items[1].ToStringBare();
      }
      Print(">> properties:" + (r.ok ? props : " " + r.error_name + " " + r.error_message));
    } else if (cmd == "wait" && !args.empty()) {
      const bool end = args[0] == "end" && args.size() >= 2;
      const std::string id = end ? args[1] : "";
      const size_t secs_at = end ? 2 : 1;
      const double secs = args.size() > secs_at ? std::strtod(args[secs_at].c_str(), nullptr) : 30;
      const uint64_t event_code = end ? 2 : args[0] == "started" ? 4 : 5;
      if (!wait_for(event_code, id, secs)) {
        Print("!! timed out waiting for " + line.substr(line.find("wait") + 5));
        status = 1;
      }
    } else if (cmd == "note") {
      Print("== " + line.substr(line.find("note") + 5));
    } else if (cmd == "sleep" && args.size() == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(
          static_cast<int64_t>(std::strtod(args[0].c_str(), nullptr) * 1000)));
    } else {
      Print("!! unknown command: " + line);
      status = 1;
    }
  }
  // Let the last signals be printed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  printer.join();
  return status;
}
