// tarnwickctl status: one short report of a running worker, from the bus
// (its unique name and process), its metrics (one GetAll) and its log level.
#pragma once

#include <cstdint>
#include <string>

#include "tools/openmetrics.h"

namespace tarnwick::ctl {

struct StatusReport {
  std::string name;         // the well-known name
  std::string unique_name;  // its owner's
  uint32_t pid = 0;         // 0: the bus did not tell
  metrics::Values values;   // as read from Metrics1
  std::string log_level;    // empty: not read
};

// Six lines: the worker (name, unique name, pid), quiet or serving, jobs
// running and their bound, the memory they hold and its bound, the calls in
// flight and queued, the log level. A value the worker did not serve reads
// "?".
std::string FormatStatus(const StatusReport& report);

}  // namespace tarnwick::ctl
