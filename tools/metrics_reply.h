// Reading the worker's metrics off the bus, for tarnwick-metrics and
// tarnwickctl: the a{sv} of a GetAll of ipc::kMetricsInterface.
#pragma once

#include <systemd/sd-bus.h>

#include "tarnwick/base/error.h"
#include "tools/openmetrics.h"

namespace tarnwick::metrics {

// Reads GetAll's a{sv} at the message's position: the metrics of
// ipc::kMetrics, each of the type the table gives it; a property the table
// does not know (a newer worker's) is skipped, whatever its type. A metric
// of another type than the table's fails, naming it; so does a histogram of
// more than kMaxBuckets buckets, without reading the rest of it.
Error ReadValues(sd_bus_message* m, Values* out);

}  // namespace tarnwick::metrics
