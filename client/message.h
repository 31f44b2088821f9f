// Building and reading the values the clients of the bus exchange, on plain sd-bus messages:
// string maps (a{ss}), byte arrays (ay) and variants; owning handles for messages and slots;
// error replies. Every function here works on a message of a connection that the calling thread
// drives (sd-bus is not thread-safe).
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <string_view>

#include "tarnwick/base/types.h"

namespace tarnwick::client {

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
// Owns one reference to a message.
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
// Owns a slot (a call in progress, a match): resetting it drops what the slot stands for.
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// A C string of sd-bus as a std::string; null is empty.
inline std::string Str(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// Appends an a{ss} / an ay to a message under construction; 0 or a negative errno.
int AppendStringMap(sd_bus_message* m, const StringMap& map);
int AppendBytes(sd_bus_message* m, const Bytes& bytes);

// Read one complete a{ss} / ay at the read position into *out (a key met twice keeps its last
// value); 0, or a negative errno on a type mismatch or a malformed value, when the read position
// is undefined. At the end of the message ReadBytes reads no bytes.
int ReadStringMap(sd_bus_message* m, StringMap* out);
int ReadBytes(sd_bus_message* m, Bytes* out);

// How ReadVariant renders a variant's strings and a{ss} maps; booleans and 32-bit integers are
// written as they are (true, -5).
struct VariantStyle {
  std::string (*string)(std::string_view);
  std::string (*map)(const StringMap&);
  // A value of any other type, shown by its signature alone.
  std::string (*other)(const std::string& signature);
};
// Reads one variant of a string, object path, signature, boolean, 32-bit integer or a{ss} as
// text in `style`; any other type is skipped and shown by `style.other`. 0, or a negative errno.
int ReadVariant(sd_bus_message* m, const VariantStyle& style, std::string* out);

// Replies to `call` with the error `name` and the text `text` as it is (no format). 0 or a
// negative errno.
int ReplyError(sd_bus_message* call, const std::string& name, const std::string& text);

}  // namespace tarnwick::client
