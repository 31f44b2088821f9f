// The echo job: answers every dispatched message by handing its data back to
// the dispatcher `loop` times, pausing `sleep` before each send, and records
// the time of each send in the DispatchedAt feature. A cancel request stops a
// running job before its next send.
#pragma once

#include <cstdint>
#include <string>

#include "duration.h"
#include "settings.h"
#include "tarnwick/base/error.h"
#include "tarnwick/base/types.h"
#include "tarnwick/worker/cancel.h"
#include "tarnwick/worker/worker.h"

namespace tarnwick::echo {

// The echo directive's handlers and what they share: the settings, fixed
// when made, and the registry of running jobs (the library's
// CancelRegistry: a cancel reaches the newest job running under an id, and
// the job, not the library, decides where it takes effect: after the pause
// in progress, before the next send). A program (or a test) makes one per
// worker and hands Handler() and CancelHandler() to NewWorker; two of them
// in one process share nothing. It must outlive the worker's jobs: they
// refer to it. Safe from any thread: the settings are constant and the
// registry has its own lock.
class EchoService {
 public:
  explicit EchoService(EchoSettings settings) : settings_(settings) {}
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;

  const EchoSettings& settings() const { return settings_; }
  // The jobs this service runs now, by message id.
  worker::CancelRegistry& runningEchoes() { return running_echoes_; }

  // `echo` and `cancelEcho` as the handler values NewWorker takes. Each
  // holds only a pointer to this service: a call costs what a call of a
  // plain function value does.
  worker::AsyncRxFunc Handler();
  worker::AsyncCancelRxFunc CancelHandler();

  // The message handler: one coroutine on the bus I/O thread per dispatched
  // message, which pauses on the loop's timers and waits for each Transmit
  // without holding a thread.
  worker::Job echo(worker::Worker& worker, const std::string& addr, const std::string& id,
                   const std::string& responseTo, const StringMap& metadata,
                   const worker::Payload& data);

  // The cancel handler; it never waits, so it runs to its end at once.
  worker::Job cancelEcho(worker::Worker& worker, const std::string& directive,
                         const std::string& id, const std::string& cancelID);

  // One send of the echo, under a new message id.
  worker::Job sendEchoMessage(worker::Worker& worker, const std::string& addr,
                              const std::string& id, const std::string& responseTo,
                              const StringMap& metadata, int64_t index,
                              const worker::Payload& data);

 private:
  const EchoSettings settings_;            // constant after construction
  worker::CancelRegistry running_echoes_;  // has its own lock
};

// The current local time as RFC 3339 with whole seconds and a numeric offset,
// or "Z" when the offset is zero: 2024-05-01T12:34:56+02:00. The text is
// the calling thread's own, valid until its next call.
const std::string& NowRFC3339();

}  // namespace tarnwick::echo
