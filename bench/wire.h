// The bus names and event codes both benchmark programs speak, written out
// here so that neither links the worker library.
#pragma once

#include <cstdint>

namespace bench {

constexpr char kWorkerName[] = "com.orvane.Tarnwick1.Worker1.echo";
constexpr char kWorkerPath[] = "/com/orvane/Tarnwick1/Worker1/echo";
constexpr char kWorkerInterface[] = "com.orvane.Tarnwick1.Worker1";
constexpr char kDispatcherName[] = "com.orvane.Tarnwick1.Dispatcher1";
constexpr char kDispatcherPath[] = "/com/orvane/Tarnwick1/Dispatcher1";
constexpr char kDispatcherInterface[] = "com.orvane.Tarnwick1.Dispatcher1";

enum EventCode : uint32_t { kBegin = 1, kEnd = 2, kWorking = 3, kStarted = 4, kStopped = 5 };

}  // namespace bench
