/*
 * Moves string maps, byte arrays and variants between C++ values and sd-bus messages, and sends
 * error replies. Containers are entered, walked and left in strict pairs, and the first negative
 * result stops the walk and is returned. sd-bus reads answer 1 for a value and 0 for the end, so
 * success is folded to 0 here and an unexpected end mostly becomes -ENXIO.
 */
#include "client/message.h"

#include <cerrno>

namespace tarnwick::client {

int AppendStringMap(sd_bus_message* m, const StringMap& map) {
  int r = sd_bus_message_open_container(m, 'a', "{ss}");
  for (auto it = map.begin(); r >= 0 && it != map.end(); ++it) {
    r = sd_bus_message_append(m, "{ss}", it->first.c_str(), it->second.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r < 0 ? r : 0;
}

int AppendBytes(sd_bus_message* m, const Bytes& bytes) {
  return sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
}

int ReadStringMap(sd_bus_message* m, StringMap* out) {
  int r = sd_bus_message_enter_container(m, 'a', "{ss}");
  if (r <= 0) return r < 0 ? r : -ENXIO;  // 0: the message (or container) ended here
  // Both point into the message's own memory; the assignment in the loop copies them into the map.
  const char* key = nullptr;
  const char* value = nullptr;
  while ((r = sd_bus_message_read(m, "{ss}", &key, &value)) > 0) (*out)[key] = value;
  if (r >= 0) r = sd_bus_message_exit_container(m);
  return r < 0 ? r : 0;
}

int ReadBytes(sd_bus_message* m, Bytes* out) {
  const void* p = nullptr;
  size_t n = 0;
  // 0 (the message ended) reads as no bytes.
  const int r = sd_bus_message_read_array(m, 'y', &p, &n);
  if (r < 0) return r;
  const auto* b = static_cast<const uint8_t*>(p);
  // A null pointer gives the empty range, whatever n holds.
  out->assign(b, b + (b == nullptr ? 0 : n));
  return 0;
}

int ReadVariant(sd_bus_message* m, const VariantStyle& style, std::string* out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0 || type != 'v') return r < 0 ? r : -ENXIO;
  // Copied, since it is still needed after the read position has moved into the variant.
  const std::string sig = contents;
  r = sd_bus_message_enter_container(m, 'v', sig.c_str());
  if (r <= 0) return r < 0 ? r : -ENXIO;
  if (sig == "s" || sig == "o" || sig == "g") {
    const char* s = nullptr;
    r = sd_bus_message_read_basic(m, sig[0], &s);
    if (r > 0) *out = style.string(s);
  } else if (sig == "b") {
    // sd-bus stores a boolean as an int, so a bool here would be overrun.
    int b = 0;
    r = sd_bus_message_read_basic(m, 'b', &b);
    if (r > 0) *out = b ? "true" : "false";
  } else if (sig == "u" || sig == "i") {
    uint32_t u = 0;
    r = sd_bus_message_read_basic(m, sig[0], &u);
    // Both types fill the same 32 bits: 0xFFFFFFFB prints as 4294967291 for "u" and -5 for "i".
    if (r > 0) *out = sig == "u" ? std::to_string(u) : std::to_string(static_cast<int32_t>(u));
  } else if (sig == "a{ss}") {
    StringMap map;
    r = ReadStringMap(m, &map);
    *out = style.map(map);
    // ReadStringMap's 0 means success, but the shared check below takes 0 as a missing value.
    if (r >= 0) r = 1;
  } else {
    r = sd_bus_message_skip(m, sig.c_str());
    *out = style.other(sig);
    if (r >= 0) r = 1;
  }
  if (r <= 0) return r < 0 ? r : -ENXIO;
  r = sd_bus_message_exit_container(m);
  return r < 0 ? r : 0;
}

int ReplyError(sd_bus_message* call, const std::string& name, const std::string& text) {
  // Passing the text through "%s" keeps a percent sign in it literal.
  return sd_bus_reply_method_errorf(call, name.c_str(), "%s", text.c_str());
}

}  // namespace tarnwick::client
