// dispatcher-stub's command language: one command a line, split into words as a shell splits
// them (see the usage text), and the values its words hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/types.h"

namespace tarnwick::stub {

// One command line, read.
struct CommandLine {
  enum Kind {
    kNothing,  // empty, blank or a comment (#)
    kNote,     // "note TEXT": the text as it is, unsplit (a note may hold an apostrophe)
    kWords,    // a command: its words, without a leading "!"
  } kind = kNothing;
  std::string_view note;  // kNote: a view into the line
  std::vector<std::string> words;
  bool expect_error = false;  // "! COMMAND": its call must be answered with an error
};
// Reads a line; an empty text, else what is wrong with it.
std::string ParseLine(std::string_view line, CommandLine* out);

// Splits a line into words as a shell does (see the usage text). False and *error set for an
// unterminated quote or a bad escape.
bool Split(std::string_view line, std::vector<std::string>* words, std::string* error);
// Hex digits, with spaces and colons allowed between bytes, as bytes. False and *error set if
// anything else is there or a digit is left over.
bool ParseHex(const std::string& text, Bytes* out, std::string* error);
// A number of seconds from 0 to 1e6.
bool ParseSeconds(const std::string& text, double* out);
// An integer from min to max, decimal or with a C prefix (0x..., 0...).
bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out);
// A D-Bus error name: two or more dot-separated elements of [A-Za-z0-9_], none starting with a
// digit.
bool IsErrorName(const std::string& name);
// What a D-Bus string may hold: valid UTF-8 without NUL. A command's words are checked before
// they are sent, so that a bad one is named as such, not refused by sd-bus or cut at a NUL.
bool IsText(std::string_view s);

}  // namespace tarnwick::stub
