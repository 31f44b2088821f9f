// What a running job is doing now, for the operators' listing of the jobs
// (worker/jobs_listing.cc): its state, since when, and how many Transmit
// calls it has made. Private to the library.
//
// Written by whoever moves the job on: its awaiters on the I/O thread, a
// blocking handler's Transmit on its task, the connection as a queued call
// goes out. Read by the listing on the I/O thread. Each field is atomic and
// each value stands alone (a listing may see a state with the time of the
// one before): a view for operators, not a synchronisation.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarnwick::worker {

struct JobActivity {
  enum class State : uint8_t {
    kRunning,       // its code runs (or, asynchronous, waits on something else)
    kAsleep,        // in a pause until until_ns
    kTransmitting,  // waiting since since_ns for a Transmit's answer
    kQueued,        // a Transmit waiting since since_ns for a place on the bus
  };
  // (A blocking handler's Transmit that the bus refused for its limits and
  // that waits again for a place is still shown transmitting: its waiter is
  // the connection's own.)

  // Its state changes, begun at `since_ns` (monotonic, Metrics::Now; 0 when
  // not known), until `until_ns` for a pause.
  void Set(State s, uint64_t since = 0, uint64_t until = 0) {
    since_ns.store(since, std::memory_order_relaxed);
    until_ns.store(until, std::memory_order_relaxed);
    state.store(s, std::memory_order_relaxed);
  }
  // One Transmit more. Only the job's own thread counts them: no
  // read-modify-write is needed.
  void CountTransmit() {
    transmits.store(transmits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  std::atomic<State> state{State::kRunning};
  std::atomic<uint64_t> since_ns{0};
  std::atomic<uint64_t> until_ns{0};
  std::atomic<uint32_t> transmits{0};
};

}  // namespace tarnwick::worker
