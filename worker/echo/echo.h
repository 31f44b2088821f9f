// The echo job: answers every dispatched message by handing its data back to
// the dispatcher `loop` times, pausing `sleep` before each send, and records
// the time of each send in the DispatchedAt feature. A cancel request stops a
// running job before its next send.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/types.h"
#include "internal/sync/mutex_map.h"
#include "worker/echo/duration.h"
#include "worker/worker.h"

namespace tarnwick::echo {

// Program-wide settings, written once at start-up before the worker serves.
extern Duration sleep;
extern int64_t loop;

// A one-shot flag: fired once from one thread, tested from another without
// waiting.
class CancelSignal {
 public:
  void Fire() { fired_.store(true, std::memory_order_release); }
  bool Fired() const { return fired_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> fired_{false};
};

// The running echo jobs by message id, each with its cancel signal.
extern sync::RWMutexMap<std::shared_ptr<CancelSignal>> runningEchoes;

// The message handler (an RxFunc).
Error echo(worker::Worker& worker, const std::string& addr, const std::string& id,
           const std::string& responseTo, const StringMap& metadata, const Bytes& data);

// The cancel handler (a CancelRxFunc).
Error cancelEcho(worker::Worker& worker, const std::string& directive, const std::string& id,
                 const std::string& cancelID);

// One send of the echo, under a new message id.
Error sendEchoMessage(worker::Worker& worker, const std::string& addr, const std::string& id,
                      const std::string& responseTo, const StringMap& metadata, int64_t index,
                      const Bytes& data);

// The current local time as RFC 3339 with whole seconds and a numeric offset,
// or "Z" when the offset is zero: 2024-05-01T12:34:56+02:00.
std::string NowRFC3339();

}  // namespace tarnwick::echo
