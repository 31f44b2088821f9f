// The stand-in dispatcher's bus connection: one sd-bus client connection
// driven by the thread that owns it, with no thread of its own. Everything
// that arrives (signals, calls to the dispatcher, replies to its own calls)
// is handled by Pump, one message at a time in the order the messages are
// on the wire, so a program that prints from its handlers prints the
// dispatcher's view in wire order.
//
// Not thread-safe: a StubBus and every message it hands out belong to the
// thread that created it.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tarnwick/base/types.h"

namespace tarnwick::stub {

class StubBus {
 public:
  // Sees every incoming message that is not a reply to a call of ours.
  // Returns true for a message it handled (a call it answered); a call it
  // leaves gets sd-bus's UnknownMethod error.
  using MessageHandler = std::function<bool(sd_bus_message* m)>;
  // Gets the reply (or error) to one call; called from Pump.
  using ReplyHandler = std::function<void(sd_bus_message* reply)>;
  using Clock = std::chrono::steady_clock;

  // Connects to the bus at `address` as a client. Null and *error set if it
  // cannot.
  static std::unique_ptr<StubBus> Connect(const std::string& address, std::string* error);
  ~StubBus();

  StubBus(const StubBus&) = delete;
  StubBus& operator=(const StubBus&) = delete;

  // Takes a well-known name without queuing; an error text if it cannot.
  std::string RequestName(const std::string& name);
  // Adds a match rule at the bus daemon; an error text if it cannot.
  std::string AddMatch(const std::string& rule);
  void SetMessageHandler(MessageHandler handler) { handler_ = std::move(handler); }

  // Sends a method call; `append` fills the body. `on_reply` runs from Pump
  // when the reply arrives, in wire order with everything else. Returns an
  // error text if the call could not be sent (then on_reply never runs).
  std::string Call(const std::string& dest, const std::string& path, const std::string& iface,
                   const std::string& member, const std::function<int(sd_bus_message*)>& append,
                   ReplyHandler on_reply);
  // Sends a signal to `dest` (empty: broadcast). A negative errno on failure.
  int Signal(const std::string& dest, const std::string& path, const std::string& iface,
             const std::string& member, const std::function<int(sd_bus_message*)>& append);

  // Runs fn from Pump once `when` has come (a delayed reply, for one), in
  // the order of their times; the connection is handled meanwhile.
  void At(Clock::time_point when, std::function<void()> fn) {
    timers_.emplace(when, std::move(fn));
  }

  // Handles incoming messages and due timers until done() holds (true), the deadline
  // passes or `input_fd` (if >= 0) becomes readable (false either way), or
  // the connection is lost (false; see connected()).
  bool Pump(const std::function<bool()>& done, Clock::time_point deadline, int input_fd = -1);
  bool connected() const { return connected_; }

 private:
  explicit StubBus(sd_bus* bus) : bus_(bus) {}
  static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);
  static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);

  sd_bus* bus_;
  // Runs the timers that are due; returns when the next one is.
  Clock::time_point RunDueTimers();

  MessageHandler handler_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  bool connected_ = true;
};

// Readers for the values the stub shows. Each reads one complete value of
// the named type at the message's read position; on a type mismatch or a
// malformed value they return false and the position is undefined.
bool ReadStringMap(sd_bus_message* m, StringMap* out);
bool ReadBytes(sd_bus_message* m, Bytes* out);
// How ReadVariant shows a variant's strings and a{ss} maps; numbers and
// booleans are shown as they are.
struct VariantStyle {
  std::string (*string)(std::string_view);
  std::string (*map)(const StringMap&);
  // A value of any other type, shown by its signature alone.
  std::string (*other)(const std::string& signature);
};
// A variant of a string, object path, signature, boolean, 32-bit integer or
// a{ss}, in `style`.
bool ReadVariant(sd_bus_message* m, const VariantStyle& style, std::string* out);
// A variant, rendered for a person: a string quoted, a{ss} as {"k":"v"},
// numbers and booleans as they are; other types as <signature>.
bool ReadVariantText(sd_bus_message* m, std::string* out);

// Appends an a{ss} / an ay to a message being built; a negative errno on
// failure.
int AppendStringMap(sd_bus_message* m, const StringMap& map);
int AppendBytes(sd_bus_message* m, const Bytes& bytes);

}  // namespace tarnwick::stub
