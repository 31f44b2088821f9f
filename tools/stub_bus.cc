/*
 * Wraps one sd-bus connection for a single-threaded program and drives it from Pump, which
 * alternates between bus messages, due timers and waiting in ppoll. Incoming messages reach the
 * owner's handler through a filter, and answers to Call reach the handler given with that call;
 * both run inside sd_bus_process. A lost connection is recorded in connected_, which ends Pump.
 * The free functions at the end convert string maps, byte arrays and variants between messages and
 * C++ values.
 */
#include "tools/stub_bus.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tarnwick/base/format.h"

namespace tarnwick::stub {

namespace {

// Expects a negative sd-bus result, which it negates for strerror.
std::string ErrnoText(const std::string& what, int r) { return what + ": " + std::strerror(-r); }

// How long sd-bus waits for a reply to one of our calls. Long, because a
// Dispatch may first have to start the worker by bus activation.
constexpr uint64_t kCallTimeoutUsec = 60ull * 1000 * 1000;

}  // namespace

std::unique_ptr<StubBus> StubBus::Connect(const std::string& address, std::string* error) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    *error = ErrnoText("cannot connect to " + address, r);
    return nullptr;
  }
  // From here the stub owns the bus, so the error return below closes it through the destructor.
  // The filter keeps the stub's raw pointer, which stays valid when the unique_ptr is moved.
  std::unique_ptr<StubBus> stub(new StubBus(bus));
  r = sd_bus_add_filter(bus, nullptr, &StubBus::OnMessage, stub.get());
  if (r < 0) {
    *error = ErrnoText("cannot add the message filter", r);
    return nullptr;
  }
  return stub;
}

StubBus::~StubBus() { sd_bus_flush_close_unref(bus_); }

// Flags of 0 neither queue for the name nor replace its owner, so a name held by another
// connection is reported as an error. An empty string means success.
std::string StubBus::RequestName(const std::string& name) {
  // Single-threaded, so the synchronous call is safe here: nothing else
  // reads this connection meanwhile.
  const int r = sd_bus_request_name(bus_, name.c_str(), 0);
  return r < 0 ? ErrnoText("cannot own " + name, r) : "";
}

std::string StubBus::AddMatch(const std::string& rule) {
  // The match has no callback of its own: it only makes the bus deliver the signals, which then
  // arrive at OnMessage. Without a slot to hold, it lasts as long as the connection.
  const int r = sd_bus_add_match(bus_, nullptr, rule.c_str(), nullptr, nullptr);
  return r < 0 ? ErrnoText("cannot add the match " + rule, r) : "";
}

// An empty result means only that the call was queued. An error from the other side comes later,
// through on_reply; when text is returned, on_reply is never run.
std::string StubBus::Call(const std::string& dest, const std::string& path,
                          const std::string& iface, const std::string& member,
                          const std::function<int(sd_bus_message*)>& append,
                          ReplyHandler on_reply) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, dest.c_str(), path.c_str(), iface.c_str(),
                                         member.c_str());
  if (r >= 0 && append) r = append(m);
  // The handler lives until its reply arrives: the slot is floating and
  // sd-bus hands its userdata back exactly once (a reply, an error, or the
  // error it makes up when the connection closes).
  auto* handler = new ReplyHandler(std::move(on_reply));
  sd_bus_slot* slot = nullptr;
  if (r >= 0) r = sd_bus_call_async(bus_, &slot, m, &StubBus::OnReply, handler, kCallTimeoutUsec);
  // Drops only this function's reference; sd-bus holds its own while the message is queued.
  sd_bus_message_unref(m);
  if (r < 0) {
    // No destroy callback is attached yet at this point, so the handler must be freed by hand.
    delete handler;
    return ErrnoText("cannot call " + member, r);
  }
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_set_destroy_callback(
      slot, [](void* userdata) { delete static_cast<ReplyHandler*>(userdata); });
  return "";
}

// An empty dest makes it a broadcast. The result is sd-bus's own code, negative on failure, not a
// text as in Call.
int StubBus::Signal(const std::string& dest, const std::string& path, const std::string& iface,
                    const std::string& member, const std::function<int(sd_bus_message*)>& append) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus_, &m, path.c_str(), iface.c_str(), member.c_str());
  if (r >= 0 && !dest.empty()) r = sd_bus_message_set_destination(m, dest.c_str());
  if (r >= 0 && append) r = append(m);
  if (r >= 0) r = sd_bus_send(bus_, m, nullptr);
  sd_bus_message_unref(m);
  return r;
}

int StubBus::OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<StubBus*>(userdata);
  // sd-bus makes this signal up itself when the connection ends. The handler still gets to see it.
  if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected")) {
    self->connected_ = false;
  }
  const bool handled = self->handler_ && self->handler_(m);
  // The handler may have read part of the message, so the position goes back to the start for
  // whoever looks at it next. Returning 1 stops that further handling.
  sd_bus_message_rewind(m, 1);
  return handled ? 1 : 0;
}

// Does not free the handler; the slot's destroy callback set in Call does that.
int StubBus::OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* handler = static_cast<ReplyHandler*>(userdata);
  if (*handler) (*handler)(m);
  return 1;
}

StubBus::Clock::time_point StubBus::RunDueTimers() {
  while (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
    // The callback is moved out and its entry erased before it runs, so it may add timers itself.
    // One added already due runs in this same loop.
    auto fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    fn();
  }
  return timers_.empty() ? Clock::time_point::max() : timers_.begin()->first;
}

// Returns true once done holds, and false at the deadline, on a lost connection or when input_fd
// has something. The caller has to tell these apart, and to read the input itself.
bool StubBus::Pump(const std::function<bool()>& done, Clock::time_point deadline, int input_fd) {
  for (;;) {
    // Everything already read into sd-bus's buffers is handled before
    // polling: such messages never wake a poll.
    int r;
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      if (done && done()) return true;
    }
    if (r < 0) connected_ = false;
    // Timers run before done is asked again, since one of them may be what fulfils it.
    const auto next_timer = RunDueTimers();
    if (done && done()) return true;
    if (!connected_) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;

    // Sleeps until the nearer of deadline and timer: 500 ms and 20 ms ahead give 20000.
    int64_t wait_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::min(deadline, next_timer) - now)
            .count();
    if (wait_us < 0) wait_us = 0;
    uint64_t bus_until = UINT64_MAX;
    // sd-bus gives an absolute time in microseconds of CLOCK_MONOTONIC, with UINT64_MAX for none,
    // so the current time on that clock is subtracted. Without this, call timeouts would be
    // noticed late.
    if (sd_bus_get_timeout(bus_, &bus_until) >= 0 && bus_until != UINT64_MAX) {
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      const uint64_t mono_now = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
      const int64_t bus_wait = bus_until > mono_now ? int64_t(bus_until - mono_now) : 0;
      if (bus_wait < wait_us) wait_us = bus_wait;
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                     {input_fd, POLLIN, 0}};
    // Splits microseconds into seconds and nanoseconds: 1250000 becomes 1 s and 250000000 ns.
    const timespec timeout{static_cast<time_t>(wait_us / 1000000),
                           static_cast<long>(wait_us % 1000000) * 1000};
    // An interrupting signal is no failure: revents is still zero, and the loop goes round with
    // fresh times.
    if (ppoll(fds, input_fd >= 0 ? 2 : 1, &timeout, nullptr) < 0 && errno != EINTR) {
      connected_ = false;
      return false;
    }
    if (input_fd >= 0 && fds[1].revents != 0) return false;
  }
}

// Adds to what the map already holds, and a repeated key keeps its last value. After a failure the
// entries read so far remain in it.
bool ReadStringMap(sd_bus_message* m, StringMap* out) {
  if (sd_bus_message_enter_container(m, 'a', "{ss}") <= 0) return false;
  const char* k = nullptr;
  const char* v = nullptr;
  int r;
  while ((r = sd_bus_message_read(m, "{ss}", &k, &v)) > 0) (*out)[k] = v;
  return r == 0 && sd_bus_message_exit_container(m) >= 0;
}

bool ReadBytes(sd_bus_message* m, Bytes* out) {
  const void* p = nullptr;
  size_t n = 0;
  if (sd_bus_message_read_array(m, 'y', &p, &n) < 0) return false;
  const auto* b = static_cast<const uint8_t*>(p);
  // Copied because the array read above belongs to the message.
  out->assign(b, b + n);
  return true;
}

// Consumes the whole variant on success. A type without a branch of its own is skipped and
// described by style.other, which still counts as success.
bool ReadVariant(sd_bus_message* m, const VariantStyle& style, std::string* out) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v') return false;
  const std::string sig = contents;
  if (sd_bus_message_enter_container(m, 'v', sig.c_str()) <= 0) return false;
  bool ok = true;
  if (sig == "s" || sig == "o" || sig == "g") {
    const char* s = nullptr;
    ok = sd_bus_message_read_basic(m, sig[0], &s) > 0;
    if (ok) *out = style.string(s);
  } else if (sig == "b") {
    int b = 0;
    ok = sd_bus_message_read_basic(m, 'b', &b) > 0;
    if (ok) *out = b ? "true" : "false";
  } else if (sig == "u" || sig == "i") {
    // Both types are 32 bits wide and share one variable; the cast restores the sign, so
    // 4294967295 read as "i" prints -1.
    uint32_t u = 0;
    ok = sd_bus_message_read_basic(m, sig[0], &u) > 0;
    if (ok) *out = sig == "u" ? std::to_string(u) : std::to_string(int32_t(u));
  } else if (sig == "a{ss}") {
    StringMap map;
    ok = ReadStringMap(m, &map);
    *out = style.map(map);
  } else {
    ok = sd_bus_message_skip(m, sig.c_str()) >= 0;
    *out = style.other(sig);
  }
  return ok && sd_bus_message_exit_container(m) >= 0;
}

bool ReadVariantText(sd_bus_message* m, std::string* out) {
  static constexpr VariantStyle kText{[](std::string_view s) { return Quote(s); },
                                      [](const StringMap& map) {
                                        std::string text = "{";
                                        for (const auto& [k, v] : map) {
                                          // A size above 1 means an entry already follows the
                                          // brace, so commas stand only between entries.
                                          if (text.size() > 1) text += ",";
                                          text.append(Quote(k)).append(":").append(Quote(v));
                                        }
                                        return text + "}";
                                      },
                                      [](const std::string& sig) { return "<" + sig + ">"; }};
  return ReadVariant(m, kText, out);
}

// An empty map becomes an empty array. After a failure the container stays open, so the caller
// should drop the message.
int AppendStringMap(sd_bus_message* m, const StringMap& map) {
  int r = sd_bus_message_open_container(m, 'a', "{ss}");
  for (auto it = map.begin(); r >= 0 && it != map.end(); ++it) {
    r = sd_bus_message_append(m, "{ss}", it->first.c_str(), it->second.c_str());
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

int AppendBytes(sd_bus_message* m, const Bytes& bytes) {
  return sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
}

}  // namespace tarnwick::stub
