// The client side of the bus: one sd-bus connection and the I/O that drives it, for the programs
// and tests that talk to a worker from the other side of the wire (the test kit's peers, the
// stand-in dispatcher, the load generator). It gives one handler every incoming message that is
// not a reply to a call of ours, hands each reply to the callback of its call, runs timers, and
// waits on the connection together with the caller's own descriptors.
//
// It has no thread of its own: whichever thread calls Process, Wait and Pump drives it, and
// everything it calls back (the handler, reply callbacks, timers) runs there, one message at a
// time in the order the messages are on the wire. Not thread-safe: a Connection and every message
// it hands out belong to that thread (sd-bus objects are not thread-safe either).
//
//   Connection::SetupError error;
//   auto conn = Connection::ToBus(address, &error);
//   conn->SetHandler([](sd_bus_message* m) { return false; });
//   MessagePtr call;
//   conn->NewMethodCall(&call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
//                       "org.freedesktop.DBus.Peer", "Ping");
//   bool answered = false;
//   conn->CallAsync(call.get(), 0, [&](sd_bus_message*) { answered = true; });
//   conn->Pump([&] { return answered; }, Connection::Clock::time_point::max());
#pragma once

#include <poll.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "client/message.h"

namespace tarnwick::client {

class Connection {
 public:
  // CLOCK_MONOTONIC, the clock of sd-bus's own timeouts.
  using Clock = std::chrono::steady_clock;
  // Sees every incoming message that is not a reply to a call of ours, signals included. Returns
  // true for a message it handled (a call it answered, a signal that is done with); sd-bus goes
  // on with one it leaves as without a handler (a call gets sd-bus's own UnknownObject or
  // UnknownMethod error), from the start of its body.
  using MessageHandler = std::function<bool(sd_bus_message* m)>;
  // Gets the reply to one call: a method return, an error reply, or the NoReply error sd-bus
  // makes up when the call's timeout passes or the connection closes.
  using ReplyHandler = std::function<void(sd_bus_message* reply)>;

  // What failed while a connection was being set up: the sd-bus function and its negative errno
  // (-ETIMEDOUT with an empty `call` when AwaitHello's deadline passed).
  struct SetupError {
    const char* call = "";
    int error = 0;
  };

  // A client of the bus at `address` (sd-bus sends Hello first). Null, and *error set, if the
  // connection cannot be set up.
  static std::unique_ptr<Connection> ToBus(const std::string& address, SetupError* error);
  // A peer-to-peer connection on the connected socket `fd`, which it takes whatever the outcome:
  // no Hello, EXTERNAL authentication, descriptors passed along.
  static std::unique_ptr<Connection> ToPeer(int fd, SetupError* error);
  // Closes the connection without writing what is still queued (see Flush and Drain). Calls in
  // progress are dropped with their handlers unrun.
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sd_bus* bus() const { return bus_; }
  // False once the connection is gone: sd-bus reported it closed (its Local.Disconnected signal,
  // which the handler still sees) or it failed.
  bool connected() const { return connected_; }
  // Replaces the handler; not from inside the handler itself.
  void SetHandler(MessageHandler handler) { handler_ = std::move(handler); }

  // Handles messages until the bus answered Hello (the handler sees what comes meanwhile); false
  // and *error set if it fails or `deadline` passes first.
  bool AwaitHello(Clock::time_point deadline, SetupError* error);
  // The connection's unique name; empty before Hello was answered.
  std::string UniqueName() const;

  // One step of sd-bus's work (sd_bus_process): > 0 when it did something and more may follow,
  // 0 when nothing is left until Wait, a negative errno when the connection is gone.
  int Process();
  // Waits until the connection has work, the next timer is due, one of `fds` is ready (their
  // revents are set) or `deadline` passes. Call it only once Process returned 0: what sd-bus
  // already read wakes no poll. Once the connection is gone only `fds` and the timers are
  // waited for. > 0 when something is ready, 0 on the deadline or a signal, a negative errno
  // when the wait failed (when the connection's own descriptor could not be read, connected()
  // is false from then on).
  int Wait(Clock::time_point deadline, std::span<pollfd> fds = {});
  // The same for at most `timeout` from now (negative: no limit).
  int WaitFor(std::chrono::microseconds timeout, std::span<pollfd> fds = {});
  // Drives the connection (messages, replies, due timers) until done() holds (true), or until
  // the deadline passes, `input_fd` (when >= 0) becomes readable or the connection is lost
  // (false each; see connected()). done() is asked after every message.
  bool Pump(const std::function<bool()>& done, Clock::time_point deadline, int input_fd = -1);

  // Runs fn from Pump (or RunDueTimers) once `when` has come, timers in the order of their
  // times; the connection is handled meanwhile.
  void At(Clock::time_point when, std::function<void()> fn) {
    timers_.emplace(when, std::move(fn));
  }
  // Runs the timers that are due; returns when the next one is (time_point::max() for none).
  Clock::time_point RunDueTimers();
  // Drops the timers not run yet, unrun.
  void ClearTimers() { timers_.clear(); }

  // A new method call / signal on this connection; an empty destination or interface leaves
  // that field out (a signal without a destination is broadcast). 0 or a negative errno.
  int NewMethodCall(MessagePtr* out, const std::string& destination, const std::string& path,
                    const std::string& iface, const std::string& member);
  int NewSignal(MessagePtr* out, const std::string& destination, const std::string& path,
                const std::string& iface, const std::string& member);
  // Sends a message built on this connection (a signal, a reply, a call whose reply nobody
  // waits for). 0 or a negative errno.
  int Send(sd_bus_message* m);
  // Sends the call `m` and hands its reply to `on_reply`, from Process, in wire order with
  // everything else. `timeout_usec` 0 is sd-bus's default (25 s). Without `slot` the call keeps
  // itself until its reply came; with one the call is dropped, its handler unrun, when the slot
  // is reset first. The handler is destroyed once it ran or the call was dropped. 0, or a
  // negative errno when the call cannot be sent (the handler never runs).
  int CallAsync(sd_bus_message* m, uint64_t timeout_usec, ReplyHandler on_reply,
                SlotPtr* slot = nullptr);
  // The same in sd-bus's own form, for a caller that makes calls by the thousand and keeps what
  // their replies need itself: `callback` gets `userdata`, and nothing is allocated per call.
  int CallAsync(sd_bus_message* m, uint64_t timeout_usec, sd_bus_message_handler_t callback,
                void* userdata);

  // Blocking calls, which read the connection themselves until their answer came: only for a
  // connection no other code is waiting on (nothing else is read meanwhile, handlers do not
  // run). A call and its reply (sd_bus_call); taking a well-known name (sd_bus_request_name,
  // flags as there, 0: do not queue); a match rule at the bus, whose signals reach the handler.
  int Call(sd_bus_message* m, uint64_t timeout_usec, sd_bus_error* error, MessagePtr* reply);
  int RequestName(const std::string& name, uint64_t flags = 0);
  int AddMatch(const std::string& rule);

  // Writes every queued message, blocking until the bus took them; reads nothing.
  int Flush();
  // Writes the queued messages until none is left or `deadline` passes, handling the incoming
  // ones meanwhile (the handler runs).
  void Drain(Clock::time_point deadline);

 private:
  explicit Connection(sd_bus* bus) : bus_(bus) {}
  // Adds the filter to `conn` and starts it, unless `so_far` already failed.
  static std::unique_ptr<Connection> Start(std::unique_ptr<Connection> conn, SetupError so_far,
                                           SetupError* error);
  static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);

  sd_bus* bus_;
  bool connected_ = true;
  MessageHandler handler_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
};

// CLOCK_MONOTONIC in nanoseconds, and in microseconds as sd-bus gives its timeouts.
uint64_t MonotonicNs();
inline uint64_t MonotonicUsec() { return MonotonicNs() / 1000u; }

}  // namespace tarnwick::client
