// dispatcher-stub's output forms: every line it prints, for a person (a time stamp, then the
// text) or as one JSON object for a script (--json), and the pieces both forms are made of.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tarnwick/base/types.h"

namespace tarnwick::stub {

// ---- For a person.

// The local time of day, HH:MM:SS.mmm.
std::string Now();
// Bytes as a quoted string; a{ss} as {"k":"v", ...}.
std::string Text(const Bytes& b);
std::string Map(const StringMap& m);
// BEGIN, END, WORKING, STARTED, STOPPED, or UNKNOWN.
const char* EventName(uint32_t code);

// ---- As JSON.

// A JSON string of any bytes: control characters escaped, and every maximal subpart of an
// invalid UTF-8 sequence replaced with U+FFFD, so that the output is always valid UTF-8.
std::string Json(std::string_view s);
// The same, written a piece at a time (a note may be megabytes long).
void WriteJson(std::ostream& os, std::string_view s);
// An object of strings.
std::string Json(const StringMap& m);
// Lower-case hex digits, two a byte.
std::string Hex(const Bytes& b);
// "data_hex":"..." and, for UTF-8 bytes, "data":"...".
std::string JsonData(const Bytes& b);

// ---- Both forms of what the worker sends.

// Reads one variant for a person (a string quoted, a{ss} as {"k":"v"}, numbers and booleans as
// they are, other types as <signature>) or as a JSON value (the same as JSON, other types as
// the string "<signature>"). 0, or a negative errno.
int ReadVariantText(sd_bus_message* m, std::string* out);
int ReadVariantJson(sd_bus_message* m, std::string* out);
// A reply's outcome: "ok", or the name and text of its error; and the same as the members of a
// JSON reply object (,"ok":true or ,"ok":false,"error":...,"text":...).
std::string Outcome(sd_bus_message* reply);
std::string ReplyFields(sd_bus_message* reply);

// Where every line goes: the human form or one JSON object. Each caller gives both forms.
class Output {
 public:
  explicit Output(bool json, std::ostream& os = std::cout) : json_(json), os_(os) {}
  bool json() const { return json_; }

  // `fields` is the object's members after "type" and "time" (seconds since the program
  // started), each with a leading comma. A `text` ends the line, printed from where it is (a
  // note may be megabytes long): after `human` as it is, or as the JSON string that is the value
  // of the last member, whose name ends `fields`.
  void Line(std::string_view human, std::string_view type, std::string_view fields,
            std::optional<std::string_view> text = std::nullopt);

 private:
  const bool json_;
  std::ostream& os_;
};

}  // namespace tarnwick::stub
