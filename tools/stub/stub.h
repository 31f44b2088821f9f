// dispatcher-stub's dispatcher: it answers the worker's Transmit calls as the answer rules say,
// prints the worker's events, Transmit calls and feature changes, and runs the commands that
// call the worker (Dispatch, Cancel, GetAll), send it the dispatcher's Event, and wait for what
// it does. Everything is handled from the connection's Pump, one message at a time, so every
// line is printed in the order its message is on the wire.
//
// Not thread-safe: a Stub and its connection belong to the thread that drives them.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/connection.h"
#include "tools/stub/answers.h"
#include "tools/stub/output.h"

namespace tarnwick::stub {

inline constexpr char kDispatcherName[] = "com.orvane.Tarnwick1.Dispatcher1";

// What the dispatcher knows of the worker's events, for the wait commands: which (code, message
// id) pairs it has seen.
class EventLog {
 public:
  void Add(uint32_t code, const std::string& id) { seen_.insert({code, id}); }
  // Whether an event `code` for `id` came; for any id when `id` is empty.
  bool Has(uint32_t code, const std::string& id) const {
    if (!id.empty()) return seen_.count({code, id}) > 0;
    auto it = seen_.lower_bound({code, ""});
    return it != seen_.end() && it->first == code;
  }

 private:
  std::set<std::pair<uint32_t, std::string>> seen_;
};

class Stub {
 public:
  // Talks to the worker serving `directive` over `bus`, whose handler it takes; Transmit calls
  // no rule matches are answered with `code`.
  Stub(client::Connection& bus, Output& out, std::string directive, int32_t code);

  const std::string& worker_name() const { return worker_name_; }
  const std::string& worker_path() const { return worker_path_; }

  // Runs one command line: an empty text when it succeeded, else why not.
  std::string Run(std::string_view line);

 private:
  // The outcome of a call: empty if the worker answered without an error.
  struct CallResult {
    bool answered_ok = false;
    std::string error;  // name and text of the error reply, or why the call failed
  };

  std::string RunWords(std::vector<std::string> words, std::string_view line, bool expect_error);
  std::string Dispatch(std::vector<std::string> args, bool expect_error);
  std::string Cancel(const std::vector<std::string>& args, bool expect_error);
  std::string Event(const std::vector<std::string>& args);
  std::string Get(const std::vector<std::string>& args, bool expect_error);
  std::string Wait(const std::vector<std::string>& args, std::string_view line);
  bool OnMessage(sd_bus_message* m);
  void OnTransmit(sd_bus_message* m);
  void OnEvent(sd_bus_message* m);
  void OnPropertiesChanged(sd_bus_message* m);
  void SendAnswer(sd_bus_message* call, const Answer& answer);
  // Reads an a{sv} of properties: " name=value" each for the human line, and the JSON object.
  // False if it is malformed.
  bool ReadProperties(sd_bus_message* m, std::string* human, std::string* json);
  // Calls a method of the worker and handles the bus until its reply was handled by on_reply.
  CallResult CallWorker(const std::string& iface, const std::string& member,
                        const std::function<int(sd_bus_message*)>& append,
                        const std::function<void(sd_bus_message*)>& on_reply);

  client::Connection& bus_;
  Output& out_;
  const std::string directive_;
  const std::string worker_name_;
  const std::string worker_path_;
  AnswerRules answers_;
  EventLog events_;
  size_t transmits_ = 0;
};

}  // namespace tarnwick::stub
