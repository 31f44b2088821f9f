// dispatcher-stub: a stand-in dispatcher for demos, for smoke-testing a
// deployed worker and for scripted tests of one. It owns the dispatcher's bus
// name, answers every Transmit as its rules say, prints what the worker does
// (its events, its Transmit calls and its feature changes) for a person or as
// JSON lines for a script, and sends the worker the commands it reads from
// standard input, one per line. Its exit status tells a script whether every
// command did what it asked.
//
// One thread does everything: it handles the bus one message at a time, so
// every line is printed in the order its message is on the wire (a worker's
// BEGIN before the reply to the Dispatch that caused it).
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/base/format.h"
#include "tools/stub_bus.h"

namespace {

using tarnwick::Bytes;
using tarnwick::Quote;
using tarnwick::StringMap;
using tarnwick::stub::StubBus;
using Clock = StubBus::Clock;

// The wording here must change together with the parsers: the default of 30 seconds for wait lives
// in RunWords, the code 200 in main, the escapes in Split and the answer forms in AnswerCommand.
// Both --help and an unknown argument print this text, the first on standard output with status 0,
// the second on standard error with status 2.
const char kUsage[] =
    "Usage: dispatcher-stub [OPTION...] [-- PROGRAM [ARG...]]\n"
    "\n"
    "Owns com.orvane.Tarnwick1.Dispatcher1, answers the worker's Transmit calls,\n"
    "prints what the worker does, and runs the commands read from standard input.\n"
    "With PROGRAM, runs it (the worker) once the dispatcher is ready, and stops it\n"
    "with SIGTERM at the end.\n"
    "\n"
    "Options:\n"
    "  --address ADDRESS  the bus; default $DBUS_SESSION_BUS_ADDRESS, else\n"
    "                     $DBUS_SYSTEM_BUS_ADDRESS, else the system bus\n"
    "  --directive NAME   the worker's directive (default echo)\n"
    "  --code N           answer Transmit with code N (default 200)\n"
    "  --json             print one JSON object per line (see OUTPUT)\n"
    "  -e, --exit-on-error  stop at the first command that fails\n"
    "  -h, --help         this text\n"
    "\n"
    "Commands, one per line. Words are split as a shell splits them: \"double\"\n"
    "or 'single' quotes keep spaces; outside single quotes a backslash escapes\n"
    "the next character, and \\n \\t \\r \\0 \\xHH stand for a newline, a tab, a\n"
    "carriage return, a NUL and any byte. Empty lines and lines starting with #\n"
    "are skipped.\n"
    "  dispatch [--hex] [--response-to R] ID [DATA [KEY=VALUE...]]\n"
    "                      call the worker's Dispatch; --hex: DATA is hex digits\n"
    "                      (spaces and colons between bytes allowed)\n"
    "  cancel ID CANCEL_ID call the worker's Cancel\n"
    "  event CODE          send the dispatcher's Event signal to the worker\n"
    "  get                 read the worker's properties\n"
    "  wait started|stopped [SECONDS]  wait for the worker's STARTED / STOPPED\n"
    "  wait end ID [SECONDS]           wait for the worker's END of ID\n"
    "  wait transmits N [SECONDS]      wait until N Transmit calls arrived in all\n"
    "                      (a wait gives up after SECONDS, default 30)\n"
    "  answer [response_to=ID] [--once] code N [delay SECONDS]\n"
    "  answer [response_to=ID] [--once] error NAME [TEXT] [delay SECONDS]\n"
    "  answer [response_to=ID] [--once] never\n"
    "                      how to answer Transmit calls from now on: with code N\n"
    "                      (and empty metadata and data), with the D-Bus error\n"
    "                      NAME, or not at all; after a delay if given. The newest\n"
    "                      rule that matches a call answers it; response_to=ID\n"
    "                      matches only calls answering message ID; --once rules\n"
    "                      answer one call and are gone. Calls no rule matches get\n"
    "                      --code.\n"
    "  answer reset        drop every rule\n"
    "  sleep SECONDS       pause (the bus is still handled)\n"
    "  note TEXT           print TEXT (as it is, unsplit), in order with the rest\n"
    "  ! COMMAND           COMMAND's call must be answered with an error (a\n"
    "                      refusal); it fails if the call succeeds\n"
    "  quit                end (also at the end of input)\n"
    "\n"
    "A command fails when it is malformed, its call is answered with an error,\n"
    "a wait runs out, or the bus connection is lost; the failure is printed\n"
    "(\"!! line N: ...\", or a \"failed\" object) and the run goes on unless -e.\n"
    "\n"
    "Exit status: 0 when every command succeeded and PROGRAM (if any) exited\n"
    "with 0; 1 when a command failed (each is named on standard error) or\n"
    "PROGRAM did not exit with 0; 2 for a wrong command line; 1 when the bus\n"
    "cannot be used at all.\n"
    "\n"
    "OUTPUT with --json: one object per line, each with \"type\" and \"time\" (seconds\n"
    "since the start). Members are only ever added, never renamed or removed.\n"
    "  ready     address, worker\n"
    "  transmit  sender, addr, id, response_to, metadata {}, data_hex, data (only\n"
    "            when the bytes are UTF-8), answer {code, delay} | {error, text,\n"
    "            delay} | {never: true}\n"
    "  event     code, name, id, response_to, data {}  (the worker's Event)\n"
    "  changed   properties {}  (the worker's PropertiesChanged)\n"
    "  reply     call (Dispatch, Cancel, GetAll), id, ok, error, text, properties\n"
    "  sent      call (Event), code, ok\n"
    "  note      text\n"
    "  failed    line, command, reason\n"
    "  exit      program, status\n";

constexpr char kDispatcherName[] = "com.orvane.Tarnwick1.Dispatcher1";
constexpr char kDispatcherPath[] = "/com/orvane/Tarnwick1/Dispatcher1";
constexpr char kDispatcherIface[] = "com.orvane.Tarnwick1.Dispatcher1";
constexpr char kWorkerIface[] = "com.orvane.Tarnwick1.Worker1";
constexpr char kPropertiesIface[] = "org.freedesktop.DBus.Properties";

// These values must agree with the switch in EventName. The wait command looks them up in the
// EventLog under the number that came in the signal, so a wrong value here would make a wait run
// until its deadline.
constexpr uint32_t kEnd = 2;
constexpr uint32_t kStarted = 4;
constexpr uint32_t kStopped = 5;

// Initialised before main runs, so the "time" member of the JSON lines counts from the start of
// the process, not from the moment the dispatcher became ready.
const Clock::time_point kStartTime = Clock::now();

// Local wall-clock time for the human output, cut to milliseconds and not rounded: 123999
// microseconds are printed as .123. The JSON form uses the time elapsed since kStartTime instead.
std::string Now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(tv.tv_usec / 1000));
  return buf;
}

// Building a std::string from a null pointer is undefined, and the sd-bus getters used here, as
// well as the message of an sd_bus_error, may be null. Such values pass through here first and
// become empty text.
std::string Str(const char* s) { return s == nullptr ? "" : s; }

std::string Text(const Bytes& b) { return Quote(std::string(b.begin(), b.end())); }

std::string Map(const StringMap& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    // The opening brace is one character, so a size above 1 means that a pair has already been
    // written and a comma is due. The JSON builders below use the same test.
    if (out.size() > 1) out += ", ";
    out += Quote(k) + ":" + Quote(v);
  }
  return out + "}";
}

// Returns a string literal, so the pointer stays valid for the whole run. A code outside 1 to 5
// still gets a name, which lets OnEvent print and record events it has no name for.
const char* EventName(uint32_t code) {
  switch (code) {
    case 1:
      return "BEGIN";
    case 2:
      return "END";
    case 3:
      return "WORKING";
    case 4:
      return "STARTED";
    case 5:
      return "STOPPED";
  }
  return "UNKNOWN";
}

// ---------------------------------------------------------------------------
// JSON output.

bool IsUtf8(std::string_view s) {
  // Works out from each lead byte how many continuation bytes must follow, then checks that they
  // are there and have the form 10xxxxxx. The bytes c3 a9 pass as one character, while a lone c3
  // fails because its second byte is missing. Empty input passes.
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t more;
    if (c < 0x80) {
      more = 0;
    } else if (c >= 0xc2 && c <= 0xdf) {
      more = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      more = 2;
    } else if (c >= 0xf0 && c <= 0xf4) {
      more = 3;
    } else {
      return false;
    }
    // Must come before the loop below, which reads s[i + 1] to s[i + more]. For a sequence of two
    // or more bytes the last index, i + more, has to be less than the size; a one-byte character
    // needs no check, since i is already in range.
    if (i + more >= s.size() + (more == 0 ? 1 : 0) && more > 0) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

// A JSON string; `s` is valid UTF-8 (D-Bus strings are).
std::string Json(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Taken as unsigned because plain char may be signed: a UTF-8 byte such as c3 would then be
    // negative, pass the test for c < 0x20 and be escaped as a control character.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Gives an object whose values are all strings, and {} for an empty map. Being an overload of the
// string form, it lets the callers build nested objects without naming the type.
std::string Json(const StringMap& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ",";
    out += Json(k) + ":" + Json(v);
  }
  return out + "}";
}

// Two lower-case digits for each byte, high half first and without separators: the bytes 0a ff
// give 0aff. This is a form that dispatch --hex accepts back through ParseHex.
std::string Hex(const Bytes& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// "data_hex":"..." and, for UTF-8 bytes, "data":"...".
std::string JsonData(const Bytes& b) {
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  std::string out = "\"data_hex\":\"" + Hex(b) + "\"";
  if (IsUtf8(text)) out += ",\"data\":" + Json(text);
  return out;
}

// Reads a variant as a JSON value: strings, numbers, booleans and a{ss} as
// themselves, anything else as the string "<signature>".
bool ReadVariantJson(sd_bus_message* m, std::string* out) {
  static constexpr tarnwick::stub::VariantStyle kJson{
      [](std::string_view s) { return Json(s); }, [](const StringMap& map) { return Json(map); },
      [](const std::string& sig) { return Json("<" + sig + ">"); }};
  return tarnwick::stub::ReadVariant(m, kJson, out);
}

// Where every line goes: the human form (time stamp, then the text) or one
// JSON object. Each caller gives both forms.
class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  bool json() const { return json_; }

  // `fields` is the object's members after "type" and "time", each with a
  // leading comma.
  void Line(const std::string& human, const std::string& type, const std::string& fields) {
    // The stream is flushed after each line, in both forms, so that a script reading through a
    // pipe sees an event when it happens and not when a buffer fills up. It also leaves nothing of
    // these lines in the buffer when Child::Start forks.
    if (json_) {
      char time[32];
      std::snprintf(time, sizeof time, "%.3f",
                    std::chrono::duration<double>(Clock::now() - kStartTime).count());
      std::cout << "{\"type\":" << Json(type) << ",\"time\":" << time << fields << "}" << std::endl;
    } else {
      std::cout << Now() << " " << human << std::endl;
    }
  }

 private:
  const bool json_;
};

// ---------------------------------------------------------------------------
// The command language.

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a line into words as a shell does (see the usage text). False and
// *error set for an unterminated quote or a bad escape.
bool Split(const std::string& line, std::vector<std::string>* words, std::string* error) {
  // The outer loop makes one word per turn and the inner one reads characters until a blank
  // outside quotes. Quotes may open and close inside a word, so a"b c"d is the single word ab cd,
  // and a pair of quotes with nothing in it gives an empty word, the way to pass empty DATA to
  // dispatch.
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) return true;
    std::string word;
    char quote = 0;
    while (i < n) {
      const char c = line[i];
      if (quote == 0 && (c == ' ' || c == '\t')) break;
      // Checked before the backslash, since inside single quotes a backslash is an ordinary
      // character. Only the closing quote has a meaning there.
      if (quote == '\'') {
        if (c == '\'') {
          quote = 0;
        } else {
          word += c;
        }
        ++i;
        continue;
      }
      if (c == '\\') {
        if (i + 1 >= n) {
          *error = "a backslash ends the line";
          return false;
        }
        const char e = line[i + 1];
        // Steps over the backslash and the letter at once, so in the x case i already stands on
        // the first hex digit and needs to move by just two more. For \x41 the digits 4 and 1 give
        // 4 * 16 + 1 = 65, the letter A.
        i += 2;
        switch (e) {
          case 'n':
            word += '\n';
            break;
          case 't':
            word += '\t';
            break;
          case 'r':
            word += '\r';
            break;
          case '0':
            word += '\0';
            break;
          case 'x': {
            const int hi = i < n ? HexDigit(line[i]) : -1;
            const int lo = i + 1 < n ? HexDigit(line[i + 1]) : -1;
            if (hi < 0 || lo < 0) {
              *error = "\\x needs two hex digits";
              return false;
            }
            word += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
          }
          // Another character stands for itself, which covers an escaped blank, quote or
          // backslash. It is added here without going through the quote handling, so an escaped
          // quote neither opens nor closes anything.
          default:
            word += e;
        }
        continue;
      }
      if (c == '"' || c == '\'') {
        // Inside double quotes a single quote is text; single quotes were dealt with further up.
        // The quote that opened the section is the one that closes it.
        if (quote == 0) {
          quote = c;
        } else if (quote == c) {
          quote = 0;
        } else {
          word += c;
        }
        ++i;
        continue;
      }
      word += c;
      ++i;
    }
    if (quote != 0) {
      *error = std::string("unterminated ") + (quote == '"' ? "double" : "single") + " quote";
      return false;
    }
    words->push_back(std::move(word));
  }
}

bool ParseHex(const std::string& text, Bytes* out, std::string* error) {
  // Holds the first digit of a byte until the second arrives, and -1 between bytes.
  int hi = -1;
  for (const char c : text) {
    if (c == ' ' || c == ':') {
      // A separator in the middle of a byte ends the loop with hi still set, so the check after
      // the loop reports it. "0a:ff" gives two bytes, while "0:aff" is refused although its number
      // of digits is even.
      if (hi >= 0) break;
      continue;
    }
    const int d = HexDigit(c);
    if (d < 0) {
      *error = "not a hex digit in --hex data: " + Quote(std::string(1, c));
      return false;
    }
    if (hi < 0) {
      hi = d;
    } else {
      out->push_back(static_cast<uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  if (hi >= 0) {
    *error = "--hex data has an odd number of digits (or a lone digit between separators)";
    return false;
  }
  return true;
}

bool ParseSeconds(const std::string& text, double* out) {
  char* end = nullptr;
  // Cleared first because strtod reports a value out of range through errno and never resets it,
  // so an earlier error would be taken for this one's.
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // An empty text needs its own test, as strtod then leaves end on the terminating NUL as if all
  // had been read. Writing !(v >= 0) and not v < 0 also refuses NaN, which compares false with
  // everything. The upper limit keeps the later conversion to microseconds, at most 1e12, well
  // inside an int64_t.
  if (text.empty() || *end != '\0' || errno != 0 || !(v >= 0) || v > 1e6) return false;
  *out = v;
  return true;
}

bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  char* end = nullptr;
  errno = 0;
  // Base 0 reads the usual C prefixes: 0x10 is 16 and 010 is 8, not 10. Both limits are inclusive,
  // and *out is left untouched on failure.
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max) return false;
  *out = v;
  return true;
}

// A D-Bus error name: two or more dot-separated elements of [A-Za-z0-9_],
// none starting with a digit.
bool IsErrorName(const std::string& name) {
  // 255 is the greatest length D-Bus allows for a name. Refusing a bad name when the rule is made
  // reports the mistake at the command that holds it, and not later when a Transmit has to be
  // answered.
  if (name.empty() || name.size() > 255) return false;
  size_t elements = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    // With no further dot the length is npos, which takes the rest of the text. The name
    // org.example.Error.Busy is read as four elements; Busy alone has one and fails at the end,
    // and a..b fails at the empty element in the middle.
    const std::string element = name.substr(start, dot == std::string::npos ? dot : dot - start);
    if (element.empty() || (element[0] >= '0' && element[0] <= '9')) return false;
    for (const char c : element) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    ++elements;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return elements >= 2;
}

// How one Transmit is answered.
struct Answer {
  // The kind decides which of the other members count: code for kCode, the two error strings for
  // kError, and neither for kNever. The defaults make a plain Answer a reply with code 200 at
  // once.
  enum Kind { kCode, kError, kNever } kind = kCode;
  int32_t code = 200;
  std::string error_name, error_text;
  double delay = 0;

  std::string Human() const {
    std::string out = kind == kNever  ? "never"
                      : kind == kCode ? "code " + std::to_string(code)
                                      : "error " + error_name + " " + Quote(error_text);
    if (delay > 0 && kind != kNever) out += " after " + std::to_string(delay).substr(0, 5) + "s";
    return out;
  }
  // The inner calls need the leading :: because this member hides the free functions of the same
  // name inside the struct. A kNever answer has no delay member, since nothing is sent.
  std::string Json() const {
    char delay_text[32];
    std::snprintf(delay_text, sizeof delay_text, "%.3f", delay);
    if (kind == kNever) return "{\"never\":true}";
    if (kind == kCode) {
      return "{\"code\":" + std::to_string(code) + ",\"delay\":" + delay_text + "}";
    }
    return "{\"error\":" + ::Json(error_name) + ",\"text\":" + ::Json(error_text) +
           ",\"delay\":" + delay_text + "}";
  }
};

struct Rule {
  // Unset matches every call. Set to an empty string, as "response_to=" with nothing after it
  // does, it matches only the calls whose response_to is empty, so the two must not be merged into
  // one plain string.
  std::optional<std::string> response_to;
  bool once = false;
  Answer answer;
};

// What the dispatcher knows of the worker's events, for the wait commands:
// which (code, message id) pairs it has seen.
class EventLog {
 public:
  // Pairs are never removed and duplicates collapse into one. A wait therefore asks whether an
  // event has been seen since the start of the run, and one that came before the wait command
  // counts as well.
  void Add(uint32_t code, const std::string& id) { seen_.insert({code, id}); }
  bool Has(uint32_t code, const std::string& id) const {
    // An empty id asks for the code with any message id, as wait started does.
    if (!id.empty()) return seen_.count({code, id}) > 0;
    // The set is sorted by code and then by id, and the empty string sorts first, so lower_bound
    // lands on the first pair with this code if there is one. With (2,"a") and (4,"") stored, a
    // search for 4 finds (4,""), and a search for 3 lands on that same pair but fails the
    // comparison of codes.
    auto it = seen_.lower_bound({code, ""});
    return it != seen_.end() && it->first == code;
  }

 private:
  std::set<std::pair<uint32_t, std::string>> seen_;
};

// Ties the command language to the bus. Run takes one line and returns once the command is
// finished; meanwhile the bus is pumped, and OnMessage answers Transmit calls and records events.
// The two sides share rules_, events_ and transmits_, which need no lock because handlers run
// inside Pump on the same thread. The directive fixes the worker's bus name and object path for
// good.
class Stub {
 public:
  Stub(StubBus& bus, Output& out, std::string directive, int32_t code)
      : bus_(bus),
        out_(out),
        directive_(std::move(directive)),
        worker_name_(std::string(kWorkerIface) + "." + directive_),
        worker_path_("/com/orvane/Tarnwick1/Worker1/" + directive_) {
    default_answer_.code = code;
    // The handler keeps a pointer to this object, so a Stub must stay where it was built. Setting
    // it in the constructor puts it in place before main asks for the bus name, after which a
    // Transmit may arrive.
    bus_.SetMessageHandler([this](sd_bus_message* m) { return OnMessage(m); });
  }

  const std::string& worker_name() const { return worker_name_; }
  const std::string& worker_path() const { return worker_path_; }

  // Runs one command line: an empty text when it succeeded, else why not.
  std::string Run(const std::string& line);

 private:
  // The outcome of a call: empty if the worker answered without an error.
  struct CallResult {
    // Stays false both for an error reply and for a call that could not be completed; the error
    // text tells the two apart.
    bool answered_ok = false;
    std::string error;  // name and text of the error reply, or why the call failed
  };

  std::string RunWords(const std::vector<std::string>& words, const std::string& line,
                       bool expect_error);
  std::string Dispatch(std::vector<std::string> args, bool expect_error);
  std::string AnswerCommand(std::vector<std::string> args);
  bool OnMessage(sd_bus_message* m);
  void OnTransmit(sd_bus_message* m);
  void OnEvent(sd_bus_message* m);
  void OnPropertiesChanged(sd_bus_message* m);
  Answer AnswerFor(const std::string& response_to);
  void SendAnswer(sd_bus_message* call, const Answer& answer);
  // Calls a method of the worker and handles the bus until its reply was
  // handled by on_reply.
  CallResult CallWorker(const std::string& iface, const std::string& member,
                        const std::function<int(sd_bus_message*)>& append,
                        const std::function<void(sd_bus_message*)>& on_reply);

  StubBus& bus_;
  Output& out_;
  // Must be declared before the two names below. Members are initialised in the order of their
  // declaration, and both are built from this one: with echo they become
  // com.orvane.Tarnwick1.Worker1.echo and /com/orvane/Tarnwick1/Worker1/echo.
  const std::string directive_;
  const std::string worker_name_;
  const std::string worker_path_;
  Answer default_answer_;
  // In the order the answer commands were given, newest last. AnswerFor depends on that order.
  std::vector<Rule> rules_;
  EventLog events_;
  // Counts each Transmit on arrival, including those with a malformed body and those that are
  // never answered. It is not reset, so wait transmits N compares with the total of the run.
  size_t transmits_ = 0;
};

// Returns true just for a Transmit call on the dispatcher's own path, which OnTransmit takes over,
// reply included. Signals are only observed, so they give false like everything else that is not
// handled here.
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

Answer Stub::AnswerFor(const std::string& response_to) {
  // Goes from the newest rule to the oldest. After "answer code 500" and then "answer --once code
  // 429", the first call gets 429, the second finds that rule gone and gets 500.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->response_to && *it->response_to != response_to) continue;
    // Copied before the erase below, which destroys the rule it comes from.
    const Answer answer = it->answer;
    // A reverse iterator's base() points one element past the one it refers to, so the iterator is
    // moved on by one first to make base() name this very rule. The erase invalidates the
    // iterator, which does no harm because the function returns right after it.
    if (it->once) rules_.erase(std::next(it).base());
    return answer;
  }
  return default_answer_;
}

void Stub::SendAnswer(sd_bus_message* call, const Answer& answer) {
  // Each step runs only if the one before it gave no negative errno, so r holds the first failure
  // and the reply is not sent half built.
  int r;
  if (answer.kind == Answer::kError) {
    // The text goes in as an argument of "%s" and not as the format itself, so a percent sign
    // typed in an answer command is sent as it is.
    r = sd_bus_reply_method_errorf(call, answer.error_name.c_str(), "%s",
                                   answer.error_text.c_str());
  } else {
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    // The order of the three appends is the signature of the reply: the code, then the metadata
    // map, then the data bytes, the last two empty.
    if (r >= 0) r = sd_bus_message_append(reply, "i", answer.code);
    if (r >= 0) r = tarnwick::stub::AppendStringMap(reply, {});
    if (r >= 0) r = tarnwick::stub::AppendBytes(reply, {});
    // With a null bus, sd-bus sends the message on the connection it was created for, which is the
    // one the call came in on.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    // Reached on failure too. sd_bus_message_unref accepts null, which is what reply still is when
    // it could not be created.
    sd_bus_message_unref(reply);
  }
  if (r < 0) {
    out_.Line("!! cannot answer Transmit: " + std::string(std::strerror(-r)), "note",
              ",\"text\":" + Json("cannot answer Transmit: " + std::string(std::strerror(-r))));
  }
}

void Stub::OnTransmit(sd_bus_message* m) {
  ++transmits_;
  // sd-bus sets these to memory inside the message, so they are valid only as long as the message
  // is. They are copied into strings for the output and not kept beyond this call.
  const char *addr = nullptr, *id = nullptr, *response_to = nullptr;
  StringMap metadata;
  Bytes data;
  const bool well_formed = sd_bus_message_read(m, "sss", &addr, &id, &response_to) > 0 &&
                           tarnwick::stub::ReadStringMap(m, &metadata) &&
                           tarnwick::stub::ReadBytes(m, &data);
  // The rule is chosen, and a --once rule used up, before the line is printed, so that the line
  // can tell how the call will be answered. A malformed body counts as an empty response_to and
  // still gets an answer, so its caller is not left waiting unless the rule says never.
  const Answer answer = AnswerFor(well_formed ? Str(response_to) : "");
  if (well_formed) {
    std::string human = "<< Transmit id=" + Str(id) + " response_to=" + Str(response_to) +
                        " data=" + Text(data) + " metadata=" + Map(metadata);
    // The answer is shown only when it is not the plain default, so that the
    // lines of a stub without rules stay as they always were.
    if (answer.kind != Answer::kCode || answer.code != default_answer_.code || answer.delay > 0) {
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
  // The bus may drop its own reference once the handler returns, but the reply has to be built
  // from this call later. The reference taken here is given back by the timer function after the
  // answer is sent.
  sd_bus_message_ref(m);
  // A delay of 0.5 becomes 500000 microseconds from now. The timer holds its own copy of the
  // answer, so an answer reset or a new rule given in the meantime does not change a call that has
  // already been decided.
  bus_.At(Clock::now() + std::chrono::microseconds(static_cast<int64_t>(answer.delay * 1e6)),
          [this, m, answer] {
            SendAnswer(m, answer);
            sd_bus_message_unref(m);
          });
}

void Stub::OnEvent(sd_bus_message* m) {
  uint32_t code = 0;
  const char *id = nullptr, *response_to = nullptr;
  StringMap data;
  if (sd_bus_message_read(m, "uss", &code, &id, &response_to) <= 0 ||
      !tarnwick::stub::ReadStringMap(m, &data)) {
    return;
  }
  // Recorded before the line is printed and regardless of whether the code has a name. This is
  // what ends a wait started, wait stopped or wait end, whose condition looks only at this log.
  events_.Add(code, Str(id));
  std::string name = EventName(code);
  // Pads the name to eight columns so that the fields after it line up. For an event with no
  // fields the padding would end the line, hence the trimming of trailing blanks further down.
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

void Stub::OnPropertiesChanged(sd_bus_message* m) {
  // PropertiesChanged is a standard signal that many objects send, and its interface name says
  // nothing about the sender. The path is what shows that it is about this worker.
  if (Str(sd_bus_message_get_path(m)) != worker_path_) return;
  const char* iface = nullptr;
  if (sd_bus_message_read(m, "s", &iface) <= 0 ||
      sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) {
    return;
  }
  std::string line = "worker   changed";
  std::string json = "{";
  // Each entry is entered, read and left again; without leaving it, the next entry could not be
  // opened. The loop ends when the array has no more entries. If an entry cannot be read, the
  // function returns and prints no partial line.
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) <= 0) return;
    std::string value;
    // The value is rendered just once, in the form the current output mode needs, and then
    // appended to both texts. Output::Line prints only the matching one of the two.
    if (out_.json() ? !ReadVariantJson(m, &value) : !tarnwick::stub::ReadVariantText(m, &value)) {
      return;
    }
    line.append(" ").append(Str(name)).append("=").append(value);
    if (json.size() > 1) json += ",";
    json += Json(Str(name)) + ":" + value;
    sd_bus_message_exit_container(m);
  }
  out_.Line(line, "changed", ",\"properties\":" + json + "}");
}

Stub::CallResult Stub::CallWorker(const std::string& iface, const std::string& member,
                                  const std::function<int(sd_bus_message*)>& append,
                                  const std::function<void(sd_bus_message*)>& on_reply) {
  // The reply function below fills these locals by reference while Pump runs, which is why this
  // method waits for the answer and does not return early once the call is sent.
  CallResult result;
  bool answered = false;
  const std::string error =
      bus_.Call(worker_name_, worker_path_, iface, member, append, [&](sd_bus_message* reply) {
        const sd_bus_error* e = sd_bus_message_get_error(reply);
        if (e == nullptr) {
          result.answered_ok = true;
        } else {
          result.error = Str(e->name) + ": " + Str(e->message);
        }
        // The caller's function runs for error replies too, so it must look at the reply before it
        // reads a body. It prints its line before answered is set, hence before the command's
        // success or failure is reported.
        on_reply(reply);
        answered = true;
      });
  // The call could not be sent at all, so no reply will come and on_reply does not run. The text
  // becomes the reason of the failed command.
  if (!error.empty()) {
    result.error = error;
    return result;
  }
  // sd-bus ends the call with an error of its own if no reply comes.
  if (!bus_.Pump([&] { return answered; }, Clock::time_point::max())) {
    result.error = "the bus connection was lost before " + member + " was answered";
  }
  return result;
}

// The fields of a reply object for the JSON output.
std::string ReplyFields(sd_bus_message* reply) {
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  if (e == nullptr) return ",\"ok\":true";
  return ",\"ok\":false,\"error\":" + Json(Str(e->name)) + ",\"text\":" + Json(Str(e->message));
}

// "ok", or the error a reply carries.
std::string Outcome(sd_bus_message* reply) {
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  if (e == nullptr) return "ok";
  return Str(e->name) + " " + Str(e->message);
}

std::string Stub::Run(const std::string& line) {
  // Comments and notes are taken as they are, not split into words (a note
  // may hold an apostrophe).
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos || line[first] == '#') return "";
  // The character after the word is checked so that a word such as "notes" is not taken for this
  // command but goes on to be refused as unknown.
  if (line.compare(first, 4, "note") == 0 &&
      (line.size() == first + 4 || line[first + 4] == ' ' || line[first + 4] == '\t')) {
    // Drops the word and exactly one separator, so further blanks in front of the text are kept.
    // For "note it's done" the text is "it's done", where Split would have complained about an
    // unterminated quote.
    const std::string text = line.size() > first + 5 ? line.substr(first + 5) : "";
    out_.Line("== " + text, "note", ",\"text\":" + Json(text));
    return "";
  }
  std::vector<std::string> words;
  std::string error;
  if (!Split(line, &words, &error)) return error;
  if (words.empty()) return "";
  bool expect_error = false;
  // The mark must be a word of its own: "! get" works, while "!get" is looked up as a command name
  // and refused. Only the three commands that call a method of the worker have a reply that could
  // be an error.
  if (words[0] == "!") {
    expect_error = true;
    words.erase(words.begin());
    if (words.empty() || (words[0] != "dispatch" && words[0] != "cancel" && words[0] != "get")) {
      return "! goes before dispatch, cancel or get";
    }
  }
  return RunWords(words, line, expect_error);
}

std::string Stub::Dispatch(std::vector<std::string> args, bool expect_error) {
  bool hex = false;
  std::string response_to;
  // Options are accepted only in front of the ID, in either order, so a later argument beginning
  // with two dashes is ordinary data. A --response-to with nothing after it ends up in the else
  // branch.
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
    // Without --hex the bytes of the word are sent as Split left them, so \0 and \xHH can put
    // arbitrary bytes into the data. With DATA missing the data stays empty.
    if (hex) {
      if (!ParseHex(args[1], &data, &error)) return "dispatch: " + error;
    } else {
      data.assign(args[1].begin(), args[1].end());
    }
  }
  StringMap metadata;
  // Starts at 2 because the ID and DATA come first, so metadata can be given only together with
  // DATA, which may be an empty quoted word. The first '=' divides the pair: a=b=c is the key a
  // with the value b=c. A key given twice keeps its last value.
  for (size_t k = 2; k < args.size(); ++k) {
    const size_t eq = args[k].find('=');
    if (eq == std::string::npos || eq == 0) {
      return "dispatch: metadata " + Quote(args[k]) +
             " is not KEY=VALUE (a non-empty key, '=', a value)";
    }
    metadata[args[k].substr(0, eq)] = args[k].substr(eq + 1);
  }
  // D-Bus strings must be UTF-8 without NUL, and c_str() would silently cut an id at a NUL made
  // with \0. The checks here turn such input into a failed command before anything is sent. The
  // data needs no such check, since it goes as a byte array.
  for (const std::string& s : {id, response_to}) {
    if (!IsUtf8(s) || s.find('\0') != std::string::npos) {
      return "dispatch: ids must be text (UTF-8 without NUL)";
    }
  }
  for (const auto& [k, v] : metadata) {
    if (!IsUtf8(k) || !IsUtf8(v) || k.find('\0') != std::string::npos ||
        v.find('\0') != std::string::npos) {
      return "dispatch: metadata must be text (UTF-8 without NUL)";
    }
  }
  const CallResult result = CallWorker(
      kWorkerIface, "Dispatch",
      [&](sd_bus_message* m) {
        // The directive goes first, then the id and the id being answered, followed by the
        // metadata and the data. The order must match what the worker's Dispatch takes.
        int r =
            sd_bus_message_append(m, "sss", directive_.c_str(), id.c_str(), response_to.c_str());
        if (r >= 0) r = tarnwick::stub::AppendStringMap(m, metadata);
        if (r >= 0) r = tarnwick::stub::AppendBytes(m, data);
        return r;
      },
      [&](sd_bus_message* reply) {
        out_.Line(">> Dispatch id=" + id + " data=" + Text(data) + " metadata=" + Map(metadata) +
                      ": " + Outcome(reply),
                  "reply", ",\"call\":\"Dispatch\",\"id\":" + Json(id) + ReplyFields(reply));
      });
  if (expect_error) {
    return result.answered_ok ? "Dispatch " + id + " succeeded, but it should have failed" : "";
  }
  return result.answered_ok ? "" : "Dispatch " + id + ": " + result.error;
}

std::string Stub::AnswerCommand(std::vector<std::string> args) {
  const std::string usage =
      "answer [response_to=ID] [--once] code N [delay S] | error NAME [TEXT] [delay S] | never "
      "| reset";
  if (args.size() == 1 && args[0] == "reset") {
    rules_.clear();
    return "";
  }
  // Filled in step by step and added to rules_ only at the very end, so a command that is refused
  // half way leaves the rules as they were.
  Rule rule;
  while (!args.empty()) {
    if (args[0].rfind("response_to=", 0) == 0) {
      // 12 is the length of "response_to=". What follows may be empty, which still sets the
      // member.
      rule.response_to = args[0].substr(12);
    } else if (args[0] == "--once") {
      rule.once = true;
    } else {
      break;
    }
    args.erase(args.begin());
  }
  if (args.empty()) return "usage: " + usage;
  // A trailing "delay S".
  if (args.size() >= 3 && args[args.size() - 2] == "delay") {
    if (!ParseSeconds(args.back(), &rule.answer.delay)) {
      return "answer: delay " + Quote(args.back()) + " is not a number of seconds";
    }
    args.resize(args.size() - 2);
  }
  if (args[0] == "code" && args.size() == 2) {
    int64_t code = 0;
    if (!ParseInt(args[1], INT32_MIN, INT32_MAX, &code)) {
      return "answer: code " + Quote(args[1]) + " is not a 32-bit integer";
    }
    rule.answer.code = static_cast<int32_t>(code);
  } else if (args[0] == "error" && (args.size() == 2 || args.size() == 3)) {
    if (!IsErrorName(args[1])) {
      return "answer: " + Quote(args[1]) +
             " is not a D-Bus error name (like org.example.Error.Busy)";
    }
    rule.answer.kind = Answer::kError;
    rule.answer.error_name = args[1];
    rule.answer.error_text = args.size() == 3 ? args[2] : "";
  } else if (args[0] == "never" && args.size() == 1) {
    if (rule.answer.delay > 0) return "answer: never takes no delay";
    rule.answer.kind = Answer::kNever;
  } else {
    return "usage: " + usage;
  }
  rules_.push_back(std::move(rule));
  return "";
}

std::string Stub::RunWords(const std::vector<std::string>& words, const std::string& line,
                           bool expect_error) {
  // Needs at least one word, which Run makes sure of. It is called with the words after a leading
  // "!", while line is still the whole line as typed.
  const std::string& cmd = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());

  if (cmd == "dispatch") return Dispatch(args, expect_error);
  if (cmd == "cancel") {
    if (args.size() != 2) return "usage: cancel ID CANCEL_ID";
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
    if (expect_error)
      return result.answered_ok ? "Cancel succeeded, but it should have failed" : "";
    return result.answered_ok ? "" : "Cancel " + args[0] + ": " + result.error;
  }
  if (cmd == "event") {
    int64_t event = 0;
    // Zero and codes without a name are accepted as well, so a script can try how the worker takes
    // a number it does not know.
    if (args.size() != 1 || !ParseInt(args[0], 0, UINT32_MAX, &event)) {
      return "usage: event CODE (an unsigned 32-bit number)";
    }
    // A signal has no reply, so success means only that it was handed to the bus. Whether the
    // worker acted on it shows in its own events.
    const int r = bus_.Signal(
        worker_name_, kDispatcherPath, kDispatcherIface, "Event",
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", uint32_t(event)); });
    out_.Line(">> Event " + std::to_string(event) + (r < 0 ? ": failed" : ""), "sent",
              ",\"call\":\"Event\",\"code\":" + std::to_string(event) +
                  ",\"ok\":" + (r < 0 ? "false" : "true"));
    return r < 0 ? "cannot send the Event signal: " + std::string(std::strerror(-r)) : "";
  }
  if (cmd == "get") {
    if (!args.empty()) return "usage: get";
    const CallResult result = CallWorker(
        kPropertiesIface, "GetAll",
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", kWorkerIface); },
        [&](sd_bus_message* reply) {
          // An error reply carries no property array, so it is printed on its own and the reading
          // below is skipped.
          if (sd_bus_message_is_method_error(reply, nullptr)) {
            out_.Line(">> properties: " + Outcome(reply), "reply",
                      ",\"call\":\"GetAll\"" + ReplyFields(reply));
            return;
          }
          std::string props;
          std::string json = "{";
          if (sd_bus_message_enter_container(reply, 'a', "{sv}") > 0) {
            while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
              const char* name = nullptr;
              std::string value;
              // An entry that cannot be read ends the loop, and the properties collected up to
              // there are still printed. OnPropertiesChanged differs: it prints nothing in that
              // case.
              if (sd_bus_message_read(reply, "s", &name) <= 0 ||
                  (out_.json() ? !ReadVariantJson(reply, &value)
                               : !tarnwick::stub::ReadVariantText(reply, &value))) {
                break;
              }
              props.append(" ").append(Str(name)).append("=").append(value);
              if (json.size() > 1) json += ",";
              json += Json(Str(name)) + ":" + value;
              sd_bus_message_exit_container(reply);
            }
          }
          out_.Line(">> properties:" + props, "reply",
                    ",\"call\":\"GetAll\",\"ok\":true,\"properties\":" + json + "}");
        });
    if (expect_error)
      return result.answered_ok ? "GetAll succeeded, but it should have failed" : "";
    return result.answered_ok ? "" : "GetAll: " + result.error;
  }
  if (cmd == "wait") {
    const std::string usage = "usage: wait started|stopped|end ID|transmits N [SECONDS]";
    if (args.empty()) return usage;
    const std::string& what = args[0];
    // The two forms with an argument shift the optional SECONDS by one place: "wait started 5" has
    // it at index 1, "wait end m1 5" at index 2. The size limits checked below follow from the
    // same distinction and guarantee that args[1] exists for those forms.
    const bool with_arg = what == "end" || what == "transmits";
    if (!with_arg && what != "started" && what != "stopped") return usage;
    if (args.size() < (with_arg ? 2u : 1u) || args.size() > (with_arg ? 3u : 2u)) return usage;
    double secs = 30;
    const size_t secs_at = with_arg ? 2 : 1;
    if (args.size() > secs_at && !ParseSeconds(args[secs_at], &secs)) {
      return "wait: " + Quote(args[secs_at]) + " is not a number of seconds";
    }
    std::function<bool()> done;
    std::string seen_text;
    if (what == "transmits") {
      int64_t n = 0;
      if (!ParseInt(args[1], 0, INT32_MAX, &n)) return "wait transmits: N must be a count";
      // Compares with >=, so calls that arrived before the command count and extra ones do no
      // harm. Both conditions capture by value, since they are used after the block that holds n,
      // or code and id, has ended.
      done = [this, n] { return transmits_ >= size_t(n); };
    } else {
      const std::string id = what == "end" ? args[1] : "";
      const uint32_t code = what == "end" ? kEnd : what == "started" ? kStarted : kStopped;
      done = [this, code, id] { return events_.Has(code, id); };
    }
    const auto deadline =
        Clock::now() + std::chrono::microseconds(static_cast<int64_t>(secs * 1e6));
    if (!bus_.Pump(done, deadline)) {
      // A failed Pump means either that the deadline passed or that the connection went away;
      // asking connected() tells which one to report.
      std::string why = bus_.connected() ? "timed out" : "the bus connection was lost";
      why += " waiting for " + line.substr(line.find("wait") + 5);
      if (what == "transmits") why += " (" + std::to_string(transmits_) + " arrived)";
      return why;
    }
    return "";
  }
  if (cmd == "answer") return AnswerCommand(args);
  if (cmd == "sleep") {
    double secs = 0;
    if (args.size() != 1 || !ParseSeconds(args[0], &secs)) return "usage: sleep SECONDS";
    // Keeps handling the bus meanwhile: the worker's messages are printed
    // when they arrive, and its Transmit calls answered.
    bus_.Pump({}, Clock::now() + std::chrono::microseconds(static_cast<int64_t>(secs * 1e6)));
    return "";
  }
  return "unknown command: " + cmd;
}

// The worker program given after "--", run as a child once the dispatcher
// is ready.
class Child {
 public:
  bool Start(char** argv) {
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // Searches PATH, and returns only if the program could not be run. The child must then end
      // with _exit, which skips the exit handlers and stream buffers it inherited from the parent.
      // The parent learns of it as exit status 127 in Stop, since fork itself succeeded.
      execvp(argv[0], argv);
      std::fprintf(stderr, "dispatcher-stub: cannot run %s: %s\n", argv[0], std::strerror(errno));
      _exit(127);
    }
    name_ = argv[0];
    return true;
  }
  // Sends SIGTERM and handles the bus until the child ended (so its last
  // signals are printed), SIGKILL after 10 s. Returns its exit status (128
  // plus the signal's number if a signal ended it).
  int Stop(StubBus& bus) {
    // Covers both a child that was never started and a failed fork. A negative number must not
    // reach kill, where -1 would mean every process the user may signal.
    if (pid_ <= 0) return 0;
    // Works for a child that has already ended too: until waitpid collects it, its pid remains
    // reserved, so the signal cannot hit another process. Its real exit status is then picked up
    // below.
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    auto reaped = [&] {
      // Once the child is collected, waitpid must not be called for it again, because it would
      // fail and the result would look like a child still running. Remembering the outcome lets
      // this be called repeatedly, both by Pump and by the loop below.
      ended = ended || waitpid(pid_, &status, WNOHANG) == pid_;
      return ended;
    };
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    // The end of a child does not wake up a wait on the bus, so the pump is limited to 20
    // milliseconds at a time and the child is looked at again after each slice.
    while (!reaped() && Clock::now() < give_up) {
      bus.Pump(reaped, Clock::now() + std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      // Waits without WNOHANG, since SIGKILL cannot be caught or ignored. The status then shows
      // signal 9, which is returned as 128 + 9 = 137.
      waitpid(pid_, &status, 0);
    }
    // Signals sent just before the exit may still be on their way.
    bus.Pump({}, Clock::now() + std::chrono::milliseconds(200));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = 0;
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  for (const char* var : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
    const char* v = std::getenv(var);
    // The first variable that is set and not empty wins, so the session bus is preferred. The
    // --address option read below replaces either one.
    if (address.empty() && v != nullptr && *v != '\0') address = v;
  }
  if (address.empty()) address = "unix:path=/var/run/dbus/system_bus_socket";
  std::string directive = "echo";
  int32_t code = 200;
  bool json = false;
  bool exit_on_error = false;
  char** program = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      // What follows is passed on untouched, including words that look like options. The pointer
      // goes straight into argv, whose terminating null also ends the list that execvp needs. A
      // "--" with nothing after it means no program.
      if (i + 1 < argc) program = argv + i + 1;
      break;
    }
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--json") {
      json = true;
    } else if (a == "-e" || a == "--exit-on-error") {
      exit_on_error = true;
    } else if ((a == "--address" || a == "--directive" || a == "--code") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--address") address = v;
      if (a == "--directive") directive = v;
      if (a == "--code") {
        int64_t n = 0;
        if (!ParseInt(v, INT32_MIN, INT32_MAX, &n)) {
          std::cerr << "dispatcher-stub: --code " << v << " is not a 32-bit integer\n";
          return 2;
        }
        code = static_cast<int32_t>(n);
      }
    } else {
      std::cerr << "dispatcher-stub: unknown argument: " << a << "\n" << kUsage;
      return 2;
    }
  }

  std::string error;
  auto bus = StubBus::Connect(address, &error);
  if (bus == nullptr) {
    std::cerr << "dispatcher-stub: " << error << "\n";
    return 1;
  }
  Output out(json);
  Stub stub(*bus, out, directive, code);
  // The order matters from here on: the handler is set by the Stub constructor, then the name is
  // taken, then the match for the worker's signals is added, and only then is the ready line
  // printed and the worker started. A worker started earlier could send its STARTED event before
  // the stub was listening.
  error = bus->RequestName(kDispatcherName);
  if (error.empty()) error = bus->AddMatch("type='signal',path='" + stub.worker_path() + "'");
  if (!error.empty()) {
    std::cerr << "dispatcher-stub: " << error << "\n";
    return 1;
  }
  out.Line("dispatcher ready on " + address + ", talking to " + stub.worker_name(), "ready",
           ",\"address\":" + Json(address) + ",\"worker\":" + Json(stub.worker_name()));

  Child child;
  if (program != nullptr && !child.Start(program)) {
    std::cerr << "dispatcher-stub: cannot start " << program[0] << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }

  // Every failure, for the summary on standard error.
  std::vector<std::string> failures;
  size_t line_number = 0;
  // Runs one line and records a failure in two places: at once in the output, in order with the
  // bus traffic, and in the list printed at the end. Blank lines and comments are counted too, so
  // the numbers match those of the input file.
  auto run = [&](const std::string& line) {
    ++line_number;
    const std::string why = stub.Run(line);
    if (why.empty()) return true;
    out.Line("!! line " + std::to_string(line_number) + ": " + why, "failed",
             ",\"line\":" + std::to_string(line_number) +
                 ",\"command\":" + Json(IsUtf8(line) ? line : Quote(line)) +
                 ",\"reason\":" + Json(IsUtf8(why) ? why : Quote(why)));
    failures.push_back("line " + std::to_string(line_number) + " (" + line + "): " + why);
    return false;
  };

  // Commands run one after another; while one waits, and while no command
  // is there to run, the bus is handled.
  std::string input;
  bool input_open = true;
  while (bus->connected()) {
    // A read may bring part of a line or several lines at once. Complete lines are taken from the
    // front one by one, and more input is read only when no newline is left in the buffer.
    const size_t eol = input.find('\n');
    if (eol == std::string::npos) {
      if (!input_open) {
        // The input ended without a final newline, so what remains is still a command and is run.
        // The loop ends after it either way.
        if (!input.empty() && input != "quit") run(input);
        break;
      }
      if (bus->Pump({}, Clock::time_point::max(), STDIN_FILENO)) continue;
      char buf[4096];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) {
        input.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        input_open = false;
      }
      continue;
    }
    std::string line = input.substr(0, eol);
    input.erase(0, eol + 1);
    // Lets a script with CRLF line ends work; otherwise the carriage return would become part of
    // the last word.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    // Handled here and not in Stub::Run because it has to end the loop. Lines already read after
    // it are dropped without being run. Leaving the loop, here or through -e, still goes through
    // the stop of the child and the summary below.
    if (first != std::string::npos && line.compare(first, std::string::npos, "quit") == 0) break;
    if (!run(line) && exit_on_error) break;
  }
  // Checked after the loop so that it is noticed whether the connection went away during a command
  // or while waiting for input. It counts as a failure of its own, which makes the exit status 1
  // even if each command before it succeeded.
  if (!bus->connected()) {
    out.Line("!! the bus connection is lost", "failed",
             ",\"line\":" + std::to_string(line_number) +
                 ",\"command\":\"\",\"reason\":\"the bus connection is lost\"");
    failures.push_back("the bus connection is lost");
  }
  if (program != nullptr) {
    // Happens while the bus is still in use, so that what the worker sends during its shutdown,
    // such as STOPPED, is printed before the exit line. A worker that does not handle SIGTERM is
    // ended by it and gives 128 + 15 = 143, which counts as a failure.
    const int status = child.Stop(*bus);
    out.Line("== " + child.name() + " exited with status " + std::to_string(status), "exit",
             ",\"program\":" + Json(child.name()) + ",\"status\":" + std::to_string(status));
    if (status != 0)
      failures.push_back(child.name() + " exited with status " + std::to_string(status));
  }
  // Let the last signals be printed.
  bus->Pump({}, Clock::now() + std::chrono::milliseconds(200));
  // Goes to standard error so that standard output holds nothing but the lines of the run, which
  // matters to a script reading them as JSON.
  for (const std::string& f : failures) std::cerr << "dispatcher-stub: failed: " << f << "\n";
  return failures.empty() ? 0 : 1;
}
