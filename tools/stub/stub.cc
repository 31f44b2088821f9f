/*
 * Plays the dispatcher's side of the bus conversation with one worker. The handler set in the
 * constructor receives the worker's calls and signals, prints them, counts or records them, and
 * answers Transmit calls by the current rules. Run carries out one command line and returns an
 * empty text or what went wrong. Commands that need a reply or an event pump the bus until their
 * condition holds, so the handler keeps running meanwhile; transmits_ and events_ are what it
 * leaves for Wait to test.
 */
#include "tools/stub/stub.h"

#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>

#include "client/message.h"
#include "tarnwick/base/format.h"
#include "tools/stub/commands.h"

namespace tarnwick::stub {
namespace {

using client::Str;
using Clock = client::Connection::Clock;

constexpr char kDispatcherPath[] = "/com/orvane/Tarnwick1/Dispatcher1";
constexpr char kDispatcherIface[] = "com.orvane.Tarnwick1.Dispatcher1";
constexpr char kWorkerIface[] = "com.orvane.Tarnwick1.Worker1";
constexpr char kPropertiesIface[] = "org.freedesktop.DBus.Properties";

constexpr uint32_t kEnd = 2;
constexpr uint32_t kStarted = 4;
constexpr uint32_t kStopped = 5;

// How long sd-bus waits for a reply to one of our calls. Long, because a Dispatch may first have
// to start the worker by bus activation.
constexpr uint64_t kCallTimeoutUsec = 60ull * 1000 * 1000;

// Converts to whole microseconds, dropping any rest: 0.25 becomes 250000. Seconds typed in a
// command come through ParseSeconds, whose limit of 1e6 makes at most 1e12 microseconds, well
// inside int64_t.
Clock::time_point SecondsFromNow(double secs) {
  return Clock::now() + std::chrono::microseconds(static_cast<int64_t>(secs * 1e6));
}

}  // namespace

// The bus name and the object path are built from directive_, not from the parameter, which has
// been moved from by then; directive_ therefore has to be declared ahead of them in the class. The
// handler keeps `this`, so the object must stay at its address for as long as the bus may call it.
Stub::Stub(client::Connection& bus, Output& out, std::string directive, int32_t code)
    : bus_(bus),
      out_(out),
      directive_(std::move(directive)),
      worker_name_(std::string(kWorkerIface) + "." + directive_),
      worker_path_("/com/orvane/Tarnwick1/Worker1/" + directive_),
      answers_(code) {
  bus_.SetHandler([this](sd_bus_message* m) { return OnMessage(m); });
}

bool Stub::OnMessage(sd_bus_message* m) {
  if (sd_bus_message_is_method_call(m, kDispatcherIface, "Transmit") &&
      Str(sd_bus_message_get_path(m)) == kDispatcherPath) {
    OnTransmit(m);
    return true;
  }
  if (sd_bus_message_is_signal(m, kWorkerIface, "Event")) {
    OnEvent(m);
  } else if (sd_bus_message_is_signal(m, kPropertiesIface, "PropertiesChanged")) {
    OnPropertiesChanged(m);
  }
  return false;
}

// Each step runs only if the one before it succeeded, so `r` keeps the first failure for the
// message at the end. A kNever answer must not get here, as it would take the second branch and be
// sent as a code; OnTransmit returns before that.
void Stub::SendAnswer(sd_bus_message* call, const Answer& answer) {
  int r;
  if (answer.kind == Answer::kError) {
    r = client::ReplyError(call, answer.error_name, answer.error_text);
  } else {
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    // Takes ownership at once, so the message is released also when an append below fails.
    client::MessagePtr owned(reply);
    if (r >= 0) r = sd_bus_message_append(reply, "i", answer.code);
    if (r >= 0) r = client::AppendStringMap(reply, {});
    if (r >= 0) r = client::AppendBytes(reply, {});
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  }
  if (r < 0) {
    out_.Line("!! cannot answer Transmit: " + std::string(std::strerror(-r)), "note",
              ",\"text\":" + Json("cannot answer Transmit: " + std::string(std::strerror(-r))));
  }
}

// Counts the call, picks its answer, prints both together and then replies now, later or not at
// all. The count goes up before the body is read, so `wait transmits` includes calls with an
// unexpected body.
void Stub::OnTransmit(sd_bus_message* m) {
  ++transmits_;
  const char *addr = nullptr, *id = nullptr, *response_to = nullptr;
  StringMap metadata;
  Bytes data;
  const bool well_formed = sd_bus_message_read(m, "sss", &addr, &id, &response_to) > 0 &&
                           client::ReadStringMap(m, &metadata) >= 0 &&
                           client::ReadBytes(m, &data) >= 0;
  // Asked exactly once per call, since For may use up a --once rule; the copy serves both the
  // printed line and the reply. When the body cannot be read, rules without a response_to still
  // apply.
  const Answer answer = answers_.For(well_formed ? Str(response_to) : "");
  if (well_formed) {
    std::string human = "<< Transmit id=" + Str(id) + " response_to=" + Str(response_to) +
                        " data=" + Text(data) + " metadata=" + Map(metadata);
    // The answer is shown only when it is not the plain default, so that the lines of a stub
    // without rules stay as they always were.
    if (answer.kind != Answer::kCode || answer.code != answers_.default_answer().code ||
        answer.delay > 0) {
      human += " answer=" + answer.Human();
    }
    out_.Line(human, "transmit",
              ",\"sender\":" + Json(Str(sd_bus_message_get_sender(m))) +
                  ",\"addr\":" + Json(Str(addr)) + ",\"id\":" + Json(Str(id)) +
                  ",\"response_to\":" + Json(Str(response_to)) + ",\"metadata\":" + Json(metadata) +
                  "," + JsonData(data) + ",\"answer\":" + answer.Json());
  } else {
    const std::string sig = Str(sd_bus_message_get_signature(m, 1));
    out_.Line("<< Transmit with an unexpected body (" + sig + ")", "transmit",
              ",\"signature\":" + Json(sig) + ",\"answer\":" + answer.Json());
  }
  if (answer.kind == Answer::kNever) return;
  if (answer.delay <= 0) {
    SendAnswer(m, answer);
    return;
  }
  // The delayed answer needs the call after this handler has returned, so it takes a reference of
  // its own, dropped when the last copy of `held` goes. `answer` is captured by value because the
  // local ends with the handler.
  std::shared_ptr<sd_bus_message> held(sd_bus_message_ref(m), client::MessageUnref());
  bus_.At(SecondsFromNow(answer.delay), [this, held, answer] { SendAnswer(held.get(), answer); });
}

void Stub::OnEvent(sd_bus_message* m) {
  uint32_t code = 0;
  const char *id = nullptr, *response_to = nullptr;
  StringMap data;
  if (sd_bus_message_read(m, "uss", &code, &id, &response_to) <= 0 ||
      client::ReadStringMap(m, &data) < 0) {
    return;
  }
  events_.Add(code, Str(id));
  std::string name = EventName(code);
  // Pads to eight columns, one more than the longest name, UNKNOWN, so that ids line up; the
  // padding is stripped again below if nothing follows it.
  name.resize(8, ' ');
  std::string line = "worker   " + name;
  if (*id != '\0') line += " id=" + Str(id);
  if (*response_to != '\0') line += " response_to=" + Str(response_to);
  for (const auto& [k, v] : data) line.append(" ").append(k).append("=").append(Quote(v));
  while (line.back() == ' ') line.pop_back();
  out_.Line(line, "event",
            ",\"code\":" + std::to_string(code) + ",\"name\":" + Json(EventName(code)) +
                ",\"id\":" + Json(Str(id)) + ",\"response_to\":" + Json(Str(response_to)) +
                ",\"data\":" + Json(data));
}

// Appends an a{sv} to both texts in one pass. `value` is written in the style the output uses, so
// only the text matching out_.json() has properly formed values. `human` may come with a prefix,
// but `json` must start empty or the first entry gets a comma. On false, entries already read stay
// in both.
bool Stub::ReadProperties(sd_bus_message* m, std::string* human, std::string* json) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return false;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    std::string value;
    if (sd_bus_message_read(m, "s", &name) <= 0 ||
        (out_.json() ? ReadVariantJson(m, &value) : ReadVariantText(m, &value)) < 0) {
      return false;
    }
    human->append(" ").append(Str(name)).append("=").append(value);
    if (!json->empty()) *json += ",";
    *json += Json(Str(name)) + ":" + value;
    sd_bus_message_exit_container(m);
  }
  return true;
}

// PropertiesChanged is a standard signal that any object can emit, so the path decides whether it
// concerns this worker. The interface name is read first because it stands before the property
// list.
void Stub::OnPropertiesChanged(sd_bus_message* m) {
  if (Str(sd_bus_message_get_path(m)) != worker_path_) return;
  const char* iface = nullptr;
  std::string line = "worker   changed";
  std::string json;
  if (sd_bus_message_read(m, "s", &iface) <= 0 || !ReadProperties(m, &line, &json)) return;
  out_.Line(line, "changed", ",\"properties\":{" + json + "}");
}

// Makes an asynchronous call look synchronous: it sends the call, then pumps the bus until the
// reply callback has set `answered`. Other messages are handled meanwhile, so a worker that sends
// a Transmit before it replies can be answered and the two do not wait on each other. `on_reply`
// gets success and error replies alike, but does not run if the call could not be sent.
Stub::CallResult Stub::CallWorker(const std::string& iface, const std::string& member,
                                  const std::function<int(sd_bus_message*)>& append,
                                  const std::function<void(sd_bus_message*)>& on_reply) {
  CallResult result;
  bool answered = false;
  client::MessagePtr m;
  int r = bus_.NewMethodCall(&m, worker_name_, worker_path_, iface, member);
  if (r >= 0 && append) r = append(m.get());
  if (r >= 0) {
    r = bus_.CallAsync(m.get(), kCallTimeoutUsec, [&](sd_bus_message* reply) {
      const sd_bus_error* e = sd_bus_message_get_error(reply);
      if (e == nullptr) {
        result.answered_ok = true;
      } else {
        result.error = Str(e->name) + ": " + Str(e->message);
      }
      on_reply(reply);
      answered = true;
    });
  }
  if (r < 0) {
    result.error = "cannot call " + member + ": " + std::strerror(-r);
    return result;
  }
  // sd-bus ends the call with an error of its own if no reply comes.
  if (!bus_.Pump([&] { return answered; }, Clock::time_point::max())) {
    result.error = "the bus connection was lost before " + member + " was answered";
  }
  return result;
}

// The note and the line handed on are views into the caller's buffer, which must stay unchanged
// until Run returns, even though the bus is pumped in between.
std::string Stub::Run(std::string_view line) {
  CommandLine command;
  const std::string error = ParseLine(line, &command);
  if (!error.empty()) return error;
  if (command.kind == CommandLine::kNote) {
    out_.Line("== ", "note", ",\"text\":", command.note);
    return "";
  }
  if (command.kind == CommandLine::kNothing) return "";
  return RunWords(std::move(command.words), line, command.expect_error);
}

// Checks every word before it makes the call. For example `--hex --response-to 7 42 0a:ff k=v`
// gives response_to 7, id 42, two data bytes and one metadata entry. `args` is taken by value
// because options are erased from its front and the data word is emptied.
std::string Stub::Dispatch(std::vector<std::string> args, bool expect_error) {
  bool hex = false;
  std::string response_to;
  while (!args.empty() && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--hex") {
      hex = true;
      args.erase(args.begin());
    } else if (args[0] == "--response-to" && args.size() >= 2) {
      response_to = args[1];
      args.erase(args.begin(), args.begin() + 2);
    } else {
      return "dispatch: unknown option " + args[0];
    }
  }
  if (args.empty()) return "dispatch needs an ID";
  const std::string id = args[0];
  Bytes data;
  if (args.size() > 1) {
    std::string error;
    if (hex) {
      if (!ParseHex(args[1], &data, &error)) return "dispatch: " + error;
    } else {
      data.assign(args[1].begin(), args[1].end());
    }
    std::string().swap(args[1]);  // the data is held once, in `data`
  }
  StringMap metadata;
  for (size_t k = 2; k < args.size(); ++k) {
    // The first '=' splits, so `a=b=c` is key `a` with value `b=c`; a key given twice keeps its
    // last value.
    const size_t eq = args[k].find('=');
    if (eq == std::string::npos || eq == 0) {
      return "dispatch: metadata " + Quote(args[k]) +
             " is not KEY=VALUE (a non-empty key, '=', a value)";
    }
    metadata[args[k].substr(0, eq)] = args[k].substr(eq + 1);
  }
  // `data` is exempt from these checks because it travels as a byte array, not as a D-Bus string.
  if (!IsText(id) || !IsText(response_to)) return "dispatch: ids must be text (UTF-8 without NUL)";
  for (const auto& [k, v] : metadata) {
    if (!IsText(k) || !IsText(v)) return "dispatch: metadata must be text (UTF-8 without NUL)";
  }
  const CallResult result = CallWorker(
      kWorkerIface, "Dispatch",
      [&](sd_bus_message* m) {
        int r =
            sd_bus_message_append(m, "sss", directive_.c_str(), id.c_str(), response_to.c_str());
        if (r >= 0) r = client::AppendStringMap(m, metadata);
        if (r >= 0) r = client::AppendBytes(m, data);
        return r;
      },
      [&](sd_bus_message* reply) {
        out_.Line(">> Dispatch id=" + id + " data=" + Text(data) + " metadata=" + Map(metadata) +
                      ": " + Outcome(reply),
                  "reply", ",\"call\":\"Dispatch\",\"id\":" + Json(id) + ReplyFields(reply));
      });
  // Under `!` a successful reply is the failure. A reply has been printed by the callback above in
  // either case.
  if (expect_error) {
    return result.answered_ok ? "Dispatch " + id + " succeeded, but it should have failed" : "";
  }
  return result.answered_ok ? "" : "Dispatch " + id + ": " + result.error;
}

std::string Stub::Cancel(const std::vector<std::string>& args, bool expect_error) {
  if (args.size() != 2) return "usage: cancel ID CANCEL_ID";
  if (!IsText(args[0]) || !IsText(args[1])) return "cancel: ids must be text (UTF-8 without NUL)";
  const CallResult result = CallWorker(
      kWorkerIface, "Cancel",
      [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "sss", directive_.c_str(), args[0].c_str(),
                                     args[1].c_str());
      },
      [&](sd_bus_message* reply) {
        out_.Line(">> Cancel id=" + args[0] + " cancel_id=" + args[1] + ": " + Outcome(reply),
                  "reply",
                  ",\"call\":\"Cancel\",\"id\":" + Json(args[0]) +
                      ",\"cancel_id\":" + Json(args[1]) + ReplyFields(reply));
      });
  if (expect_error) return result.answered_ok ? "Cancel succeeded, but it should have failed" : "";
  return result.answered_ok ? "" : "Cancel " + args[0] + ": " + result.error;
}

// The code is parsed into 64 bits so that the full unsigned 32-bit range can be checked before the
// narrowing cast below. The line is printed whether or not sending worked, with the result in it.
std::string Stub::Event(const std::vector<std::string>& args) {
  int64_t event = 0;
  if (args.size() != 1 || !ParseInt(args[0], 0, UINT32_MAX, &event)) {
    return "usage: event CODE (an unsigned 32-bit number)";
  }
  client::MessagePtr m;
  int r = bus_.NewSignal(&m, worker_name_, kDispatcherPath, kDispatcherIface, "Event");
  if (r >= 0) r = sd_bus_message_append(m.get(), "u", static_cast<uint32_t>(event));
  if (r >= 0) r = bus_.Send(m.get());
  out_.Line(">> Event " + std::to_string(event) + (r < 0 ? ": failed" : ""), "sent",
            ",\"call\":\"Event\",\"code\":" + std::to_string(event) +
                ",\"ok\":" + (r < 0 ? "false" : "true"));
  return r < 0 ? "cannot send the Event signal: " + std::string(std::strerror(-r)) : "";
}

std::string Stub::Get(const std::vector<std::string>& args, bool expect_error) {
  if (!args.empty()) return "usage: get";
  const CallResult result = CallWorker(
      kPropertiesIface, "GetAll",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", kWorkerIface); },
      [&](sd_bus_message* reply) {
        if (sd_bus_message_is_method_error(reply, nullptr)) {
          out_.Line(">> properties: " + Outcome(reply), "reply",
                    ",\"call\":\"GetAll\"" + ReplyFields(reply));
          return;
        }
        // A malformed list is shown as far as it could be read.
        std::string props;
        std::string json;
        ReadProperties(reply, &props, &json);
        out_.Line(">> properties:" + props, "reply",
                  ",\"call\":\"GetAll\",\"ok\":true,\"properties\":{" + json + "}");
      });
  if (expect_error) return result.answered_ok ? "GetAll succeeded, but it should have failed" : "";
  return result.answered_ok ? "" : "GetAll: " + result.error;
}

// `end` and `transmits` take an argument, which moves the optional seconds one place on: in `wait
// end 42 5` they are args[2], in `wait started 5` args[1]. Without them the limit is 30 seconds.
std::string Stub::Wait(const std::vector<std::string>& args, std::string_view line) {
  const std::string usage = "usage: wait started|stopped|end ID|transmits N [SECONDS]";
  if (args.empty()) return usage;
  const std::string& what = args[0];
  const bool with_arg = what == "end" || what == "transmits";
  if (!with_arg && what != "started" && what != "stopped") return usage;
  if (args.size() < (with_arg ? 2u : 1u) || args.size() > (with_arg ? 3u : 2u)) return usage;
  double secs = 30;
  const size_t secs_at = with_arg ? 2 : 1;
  if (args.size() > secs_at && !ParseSeconds(args[secs_at], &secs)) {
    return "wait: " + Quote(args[secs_at]) + " is not a number of seconds";
  }
  std::function<bool()> done;
  if (what == "transmits") {
    int64_t n = 0;
    if (!ParseInt(args[1], 0, INT32_MAX, &n)) return "wait transmits: N must be a count";
    // transmits_ is a running total, so N includes the calls that came before this command.
    done = [this, n] { return transmits_ >= static_cast<size_t>(n); };
  } else {
    const std::string id = what == "end" ? args[1] : "";
    const uint32_t code = what == "end" ? kEnd : what == "started" ? kStarted : kStopped;
    done = [this, code, id] { return events_.Has(code, id); };
  }
  if (!bus_.Pump(done, SecondsFromNow(secs))) {
    std::string why = bus_.connected() ? "timed out" : "the bus connection was lost";
    why.append(" waiting for ").append(line.substr(line.find("wait") + 5));
    if (what == "transmits") why += " (" + std::to_string(transmits_) + " arrived)";
    return why;
  }
  return "";
}

// `words` must hold at least one entry, which ParseLine ensures for a kWords line. expect_error
// goes to dispatch, cancel and get only, as ParseLine has refused `!` before anything else; `line`
// goes to Wait for its error text.
std::string Stub::RunWords(std::vector<std::string> words, std::string_view line,
                           bool expect_error) {
  // The words are moved, not copied, on their way to the command: one may be megabytes of data.
  const std::string cmd = std::move(words[0]);
  std::vector<std::string> args(std::make_move_iterator(words.begin() + 1),
                                std::make_move_iterator(words.end()));
  if (cmd == "dispatch") return Dispatch(std::move(args), expect_error);
  if (cmd == "cancel") return Cancel(args, expect_error);
  if (cmd == "event") return Event(args);
  if (cmd == "get") return Get(args, expect_error);
  if (cmd == "wait") return Wait(args, line);
  if (cmd == "answer") return answers_.Command(std::move(args));
  if (cmd == "sleep") {
    double secs = 0;
    if (args.size() != 1 || !ParseSeconds(args[0], &secs)) return "usage: sleep SECONDS";
    // Keeps handling the bus meanwhile: the worker's messages are printed when they arrive, and
    // its Transmit calls answered.
    bus_.Pump({}, SecondsFromNow(secs));
    return "";
  }
  return "unknown command: " + cmd;
}

}  // namespace tarnwick::stub
