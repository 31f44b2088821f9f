// The echo job: answers every dispatched message by handing its data back to
// the dispatcher `loop` times, pausing `sleep` before each send, and records
// the time of each send in the DispatchedAt feature. A cancel request stops a
// running job before its next send.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "echo/duration.h"
#include "echo/settings.h"
#include "internal/sync/mutex_map.h"
#include "tarnwick/base/error.h"
#include "tarnwick/base/types.h"
#include "tarnwick/worker/worker.h"

namespace tarnwick::echo {

// A one-shot flag: fired once, tested without waiting. Both happen on the I/O
// thread today; it stays safe across threads for handlers of the blocking
// form.
class CancelSignal : public std::enable_shared_from_this<CancelSignal> {
 public:
  void Fire() { fired_.store(true, std::memory_order_release); }
  bool Fired() const { return fired_.load(std::memory_order_acquire); }

 private:
  friend class EchoRegistration;
  friend struct SignalId;
  std::atomic<bool> fired_{false};
  // The job's message id: its text, kept by the job, not a copy (an id may
  // be megabytes). The registry's entry is kept under the newest job's.
  std::string_view id_;
  // The running jobs under one id, newest to oldest: a list of the
  // registrations alive, changed only under the registry's lock (see
  // EchoRegistration). Plain pointers: each signal is owned by its own
  // registration (and the newest by the registry too), so an entry goes
  // the moment its job ends and nothing is ever freed as a chain.
  CancelSignal* older_ = nullptr;
  CancelSignal* newer_ = nullptr;
};

// The running echo jobs by message id, each with its cancel signal. A job
// registered under an id that a running job already has replaces that
// job's entry (a Cancel for the id reaches the newest job) and, when it
// ends, gives the entry back to the newest earlier job still running. A job
// that ends leaves the registry at once, whatever the order of ends.
// Safe from any thread (the map has its own lock).
// The text a registry entry is kept under: its newest job's id.
struct SignalId {
  std::string_view operator()(const std::shared_ptr<CancelSignal>& s) const { return s->id_; }
};
using RunningEchoes = sync::RWMutexMap<std::shared_ptr<CancelSignal>, SignalId>;

// One job's entry in a RunningEchoes, from registration to its end. Owned
// by the job and used on its thread; the registry and the text of `id` (the
// job's own id) must outlive it.
class EchoRegistration {
 public:
  EchoRegistration(RunningEchoes& registry, std::string_view id);
  ~EchoRegistration() { Unregister(); }
  EchoRegistration(const EchoRegistration&) = delete;
  EchoRegistration& operator=(const EchoRegistration&) = delete;

  // Whether a cancel was fired for this job.
  bool Canceled() const { return signal_->Fired(); }
  // Removes the entry (done at the latest when the registration goes).
  void Unregister();

 private:
  RunningEchoes& registry_;               // constant after construction
  const std::string_view id_;             // the job's text; constant
  std::shared_ptr<CancelSignal> signal_;  // constant after construction
  bool registered_ = true;                // the owning job's thread only
};

// The echo directive's handlers and what they share: the settings, fixed
// when made, and the registry of running jobs. A program (or a test) makes
// one per worker and hands Handler() and CancelHandler() to NewWorker; two
// of them in one process share nothing. It must outlive the worker's jobs:
// they refer to it. Safe from any thread: the settings are constant and the
// registry has its own lock.
class EchoService {
 public:
  explicit EchoService(EchoSettings settings) : settings_(settings) {}
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;

  const EchoSettings& settings() const { return settings_; }
  // The jobs this service runs now, by message id.
  RunningEchoes& runningEchoes() { return running_echoes_; }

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
  const EchoSettings settings_;   // constant after construction
  RunningEchoes running_echoes_;  // has its own lock
};

// The current local time as RFC 3339 with whole seconds and a numeric offset,
// or "Z" when the offset is zero: 2024-05-01T12:34:56+02:00. The text is
// the calling thread's own, valid until its next call.
const std::string& NowRFC3339();

}  // namespace tarnwick::echo
