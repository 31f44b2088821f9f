#include "tools/ctl/status.h"

#include "tools/ctl/jobs_text.h"

namespace tarnwick::ctl {
namespace {

const metrics::Value* Find(const StatusReport& r, const char* property) {
  const auto it = r.values.find(property);
  return it == r.values.end() ? nullptr : &it->second;
}

std::string Number(const StatusReport& r, const char* property) {
  const metrics::Value* v = Find(r, property);
  return v != nullptr ? std::to_string(v->number) : "?";
}

std::string Bytes(const StatusReport& r, const char* property) {
  const metrics::Value* v = Find(r, property);
  return v != nullptr ? Size(v->number) : "?";
}

}  // namespace

std::string FormatStatus(const StatusReport& r) {
  const metrics::Value* quiet = Find(r, "Quiet");
  std::string out = "worker:     " + r.name + " (" + r.unique_name +
                    (r.pid != 0 ? ", pid " + std::to_string(r.pid) : "") + ")\n";
  out += "state:      ";
  out += quiet == nullptr     ? "?"
         : quiet->number != 0 ? "quiet (new messages are refused until resumed)"
                              : "serving";
  out += "\n";
  out += "jobs:       " + Number(r, "JobsRunning") + " running, at most " + Number(r, "JobsMax") +
         "\n";
  out += "job memory: " + Bytes(r, "JobMemoryBytes") + " held, at most " +
         Bytes(r, "JobMemoryMaxBytes") + "\n";
  out += "calls:      " + Number(r, "CallsInFlight") + " in flight, " + Number(r, "CallsQueued") +
         " queued\n";
  out += "log level:  " + (r.log_level.empty() ? std::string("?") : r.log_level) + "\n";
  return out;
}

}  // namespace tarnwick::ctl
