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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
    "Strings are UTF-8: control characters are escaped (\\n \\t \\r \\u00XX), and\n"
    "bytes that are not UTF-8 (in a note, a command, a program's name) become\n"
    "U+FFFD, one for each maximal subpart, as the Unicode standard recommends.\n"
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

constexpr uint32_t kEnd = 2;
constexpr uint32_t kStarted = 4;
constexpr uint32_t kStopped = 5;

const Clock::time_point kStartTime = Clock::now();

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

std::string Str(const char* s) { return s == nullptr ? "" : s; }

std::string Text(const Bytes& b) { return Quote(std::string(b.begin(), b.end())); }

std::string Map(const StringMap& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ", ";
    out += Quote(k) + ":" + Quote(v);
  }
  return out + "}";
}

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

// The length of the well-formed UTF-8 sequence that starts at s[i] (the
// Unicode standard's table 3-7: no overlong forms, no surrogates, nothing past
// U+10FFFF), or 0 when there is none; then *bad is the length of the maximal
// subpart there, the bytes one U+FFFD stands for (1 to 3).
size_t Utf8SequenceAt(std::string_view s, size_t i, size_t* bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
  if (b0 < 0x80) return 1;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) {
      *bad = k;
      return 0;
    }
  }
  return len;
}

bool IsUtf8(std::string_view s) {
  size_t bad = 0;
  for (size_t i = 0, len; i < s.size(); i += len) {
    len = Utf8SequenceAt(s, i, &bad);
    if (len == 0) return false;
  }
  return true;
}

// What a D-Bus string may hold: valid UTF-8 without NUL. A command's words
// are checked before they are sent, so that a bad one is named as such, not
// refused by sd-bus or cut at a NUL.
bool IsText(std::string_view s) { return IsUtf8(s) && s.find('\0') == std::string_view::npos; }

// Appends the inside of a JSON string of any bytes: control characters
// escaped, and every maximal subpart of an invalid UTF-8 sequence replaced
// with U+FFFD (as decoders that follow the Unicode standard's practice do),
// so that the output is always valid UTF-8 JSON, whatever a note, a command
// line or a program's name holds.
void AppendJsonChars(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char ch = s[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      size_t bad = 0;
      const size_t len = Utf8SequenceAt(s, i, &bad);
      if (len == 0) {
        out += "\xef\xbf\xbd";
        i += bad;
      } else {
        out.append(s, i, len);
        i += len;
      }
      continue;
    }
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
    ++i;
  }
}

// Writes what Json(s) returns, a piece at a time: a note may be megabytes
// long. A piece ends before a byte that is not a UTF-8 continuation byte, one
// of the last 3 of its bytes or the next; where all 4 are continuation bytes
// no sequence spans the end, since none is longer than 4 bytes. So no cut
// splits a character or changes which bytes one U+FFFD stands for.
void WriteJson(std::ostream& os, std::string_view s) {
  constexpr size_t kPiece = 64 * 1024;
  std::string piece;
  os << '"';
  while (!s.empty()) {
    size_t cut = std::min(kPiece, s.size());
    for (size_t back = 0; back <= 3 && cut < s.size(); ++back) {
      if ((static_cast<unsigned char>(s[cut - back]) & 0xc0) != 0x80) {
        cut -= back;
        break;
      }
    }
    piece.clear();
    AppendJsonChars(piece, s.substr(0, cut));
    os << piece;
    s.remove_prefix(cut);
  }
  os << '"';
}

std::string Json(std::string_view s) {
  std::string out = "\"";
  AppendJsonChars(out, s);
  out += '"';
  return out;
}

std::string Json(const StringMap& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ",";
    out += Json(k) + ":" + Json(v);
  }
  return out + "}";
}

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
  // leading comma. A `text` ends the line, printed from where it is (a note
  // may be megabytes long): after `human` as it is, or as the JSON string
  // that is the value of the last member, whose name ends `fields`.
  void Line(std::string_view human, std::string_view type, std::string_view fields,
            std::optional<std::string_view> text = std::nullopt) {
    if (json_) {
      char time[32];
      std::snprintf(time, sizeof time, "%.3f",
                    std::chrono::duration<double>(Clock::now() - kStartTime).count());
      std::cout << "{\"type\":" << Json(type) << ",\"time\":" << time << fields;
      if (text) WriteJson(std::cout, *text);
      std::cout << "}" << std::endl;
    } else {
      std::cout << Now() << " " << human << text.value_or("") << std::endl;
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
bool Split(std::string_view line, std::vector<std::string>* words, std::string* error) {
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
          default:
            word += e;
        }
        continue;
      }
      if (c == '"' || c == '\'') {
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
  int hi = -1;
  for (const char c : text) {
    if (c == ' ' || c == ':') {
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
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !(v >= 0) || v > 1e6) return false;
  *out = v;
  return true;
}

bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max) return false;
  *out = v;
  return true;
}

// A D-Bus error name: two or more dot-separated elements of [A-Za-z0-9_],
// none starting with a digit.
bool IsErrorName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  size_t elements = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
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
  std::optional<std::string> response_to;
  bool once = false;
  Answer answer;
};

// What the dispatcher knows of the worker's events, for the wait commands:
// which (code, message id) pairs it has seen.
class EventLog {
 public:
  void Add(uint32_t code, const std::string& id) { seen_.insert({code, id}); }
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
  Stub(StubBus& bus, Output& out, std::string directive, int32_t code)
      : bus_(bus),
        out_(out),
        directive_(std::move(directive)),
        worker_name_(std::string(kWorkerIface) + "." + directive_),
        worker_path_("/com/orvane/Tarnwick1/Worker1/" + directive_) {
    default_answer_.code = code;
    bus_.SetMessageHandler([this](sd_bus_message* m) { return OnMessage(m); });
  }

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
  const std::string directive_;
  const std::string worker_name_;
  const std::string worker_path_;
  Answer default_answer_;
  std::vector<Rule> rules_;
  EventLog events_;
  size_t transmits_ = 0;
};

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
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->response_to && *it->response_to != response_to) continue;
    const Answer answer = it->answer;
    if (it->once) rules_.erase(std::next(it).base());
    return answer;
  }
  return default_answer_;
}

void Stub::SendAnswer(sd_bus_message* call, const Answer& answer) {
  int r;
  if (answer.kind == Answer::kError) {
    r = sd_bus_reply_method_errorf(call, answer.error_name.c_str(), "%s",
                                   answer.error_text.c_str());
  } else {
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "i", answer.code);
    if (r >= 0) r = tarnwick::stub::AppendStringMap(reply, {});
    if (r >= 0) r = tarnwick::stub::AppendBytes(reply, {});
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
  }
  if (r < 0) {
    out_.Line("!! cannot answer Transmit: " + std::string(std::strerror(-r)), "note",
              ",\"text\":" + Json("cannot answer Transmit: " + std::string(std::strerror(-r))));
  }
}

void Stub::OnTransmit(sd_bus_message* m) {
  ++transmits_;
  const char *addr = nullptr, *id = nullptr, *response_to = nullptr;
  StringMap metadata;
  Bytes data;
  const bool well_formed = sd_bus_message_read(m, "sss", &addr, &id, &response_to) > 0 &&
                           tarnwick::stub::ReadStringMap(m, &metadata) &&
                           tarnwick::stub::ReadBytes(m, &data);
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
  sd_bus_message_ref(m);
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
  events_.Add(code, Str(id));
  std::string name = EventName(code);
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
  if (Str(sd_bus_message_get_path(m)) != worker_path_) return;
  const char* iface = nullptr;
  if (sd_bus_message_read(m, "s", &iface) <= 0 ||
      sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) {
    return;
  }
  std::string line = "worker   changed";
  std::string json = "{";
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) <= 0) return;
    std::string value;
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
        on_reply(reply);
        answered = true;
      });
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

std::string Stub::Run(std::string_view line) {
  // Comments and notes are taken as they are, not split into words (a note
  // may hold an apostrophe).
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos || line[first] == '#') return "";
  if (line.compare(first, 4, "note") == 0 &&
      (line.size() == first + 4 || line[first + 4] == ' ' || line[first + 4] == '\t')) {
    const std::string_view text = line.size() > first + 5 ? line.substr(first + 5) : "";
    out_.Line("== ", "note", ",\"text\":", text);
    return "";
  }
  std::vector<std::string> words;
  std::string error;
  if (!Split(line, &words, &error)) return error;
  if (words.empty()) return "";
  bool expect_error = false;
  if (words[0] == "!") {
    expect_error = true;
    words.erase(words.begin());
    if (words.empty() || (words[0] != "dispatch" && words[0] != "cancel" && words[0] != "get")) {
      return "! goes before dispatch, cancel or get";
    }
  }
  return RunWords(std::move(words), line, expect_error);
}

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
    const size_t eq = args[k].find('=');
    if (eq == std::string::npos || eq == 0) {
      return "dispatch: metadata " + Quote(args[k]) +
             " is not KEY=VALUE (a non-empty key, '=', a value)";
    }
    metadata[args[k].substr(0, eq)] = args[k].substr(eq + 1);
  }
  if (!IsText(id) || !IsText(response_to)) return "dispatch: ids must be text (UTF-8 without NUL)";
  for (const auto& [k, v] : metadata) {
    if (!IsText(k) || !IsText(v)) return "dispatch: metadata must be text (UTF-8 without NUL)";
  }
  const CallResult result = CallWorker(
      kWorkerIface, "Dispatch",
      [&](sd_bus_message* m) {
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
  Rule rule;
  while (!args.empty()) {
    if (args[0].rfind("response_to=", 0) == 0) {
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
    if (args.size() == 3 && !IsText(args[2])) {
      return "answer: the error's text must be text (UTF-8 without NUL)";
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

std::string Stub::RunWords(std::vector<std::string> words, std::string_view line,
                           bool expect_error) {
  // The words are moved, not copied, on their way to the command: one may
  // be megabytes of data.
  const std::string cmd = std::move(words[0]);
  std::vector<std::string> args(std::make_move_iterator(words.begin() + 1),
                                std::make_move_iterator(words.end()));

  if (cmd == "dispatch") return Dispatch(std::move(args), expect_error);
  if (cmd == "cancel") {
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
    if (expect_error)
      return result.answered_ok ? "Cancel succeeded, but it should have failed" : "";
    return result.answered_ok ? "" : "Cancel " + args[0] + ": " + result.error;
  }
  if (cmd == "event") {
    int64_t event = 0;
    if (args.size() != 1 || !ParseInt(args[0], 0, UINT32_MAX, &event)) {
      return "usage: event CODE (an unsigned 32-bit number)";
    }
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
      done = [this, n] { return transmits_ >= size_t(n); };
    } else {
      const std::string id = what == "end" ? args[1] : "";
      const uint32_t code = what == "end" ? kEnd : what == "started" ? kStarted : kStopped;
      done = [this, code, id] { return events_.Has(code, id); };
    }
    const auto deadline =
        Clock::now() + std::chrono::microseconds(static_cast<int64_t>(secs * 1e6));
    if (!bus_.Pump(done, deadline)) {
      std::string why = bus_.connected() ? "timed out" : "the bus connection was lost";
      why.append(" waiting for ").append(line.substr(line.find("wait") + 5));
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

// Standard input as command lines. Each byte is looked at once: a line that
// comes in many reads (megabytes of a note or of \xHH data) is searched for
// its end only in what each read added. It is held once, in the buffer it
// was read into, and handed out from there; the buffer grows with realloc,
// which moves a large buffer's pages instead of copying them.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() { std::free(buffer_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, without its '\n'; at the end of input, the last one even
  // without a '\n'. It stays valid until the next Fill. Nothing when no whole
  // line has been read yet.
  std::optional<std::string_view> Next() {
    const void* eol =
        size_ > scanned_ ? std::memchr(buffer_ + scanned_, '\n', size_ - scanned_) : nullptr;
    size_t end;
    if (eol != nullptr) {
      end = static_cast<size_t>(static_cast<const char*>(eol) - buffer_);
    } else {
      scanned_ = size_;
      if (open_ || start_ == size_) return std::nullopt;
      end = size_;
    }
    const std::string_view line(buffer_ + start_, end - start_);
    start_ = scanned_ = std::min(end + 1, size_);
    return line;
  }

  // Reads once (it may block) what is there; the end of input, or an error
  // other than an interruption, closes it.
  void Fill() {
    // What is left is the start of a line (at most one read's worth): moved
    // to the front, so that the buffer holds no line already handed out.
    if (start_ > 0) {
      std::memmove(buffer_, buffer_ + start_, size_ - start_);
      size_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    size_t capacity = capacity_;
    if (capacity - size_ < kChunk) {
      capacity = std::max(size_ + kChunk, 2 * capacity);
    } else if (capacity > 16 * kChunk && size_ + kChunk < capacity / 4) {
      capacity = 2 * (size_ + kChunk);  // a long line was run: its memory goes back
    }
    if (capacity != capacity_) {
      char* grown = static_cast<char*>(std::realloc(buffer_, capacity));
      if (grown == nullptr) throw std::bad_alloc();
      buffer_ = grown;
      capacity_ = capacity;
    }
    const ssize_t n = read(fd_, buffer_ + size_, capacity_ - size_);
    if (n > 0) size_ += static_cast<size_t>(n);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) open_ = false;
  }

  bool open() const { return open_; }

 private:
  static constexpr size_t kChunk = 64 * 1024;  // a pipe's worth
  const int fd_;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
  size_t start_ = 0;    // where the next line starts
  size_t scanned_ = 0;  // buffer_[start_, scanned_) holds no '\n'
  bool open_ = true;
};

// The worker program given after "--", run as a child once the dispatcher
// is ready.
class Child {
 public:
  bool Start(char** argv) {
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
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
    if (pid_ <= 0) return 0;
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    auto reaped = [&] {
      ended = ended || waitpid(pid_, &status, WNOHANG) == pid_;
      return ended;
    };
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!reaped() && Clock::now() < give_up) {
      bus.Pump(reaped, Clock::now() + std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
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
  auto run = [&](std::string_view line) {
    ++line_number;
    const std::string why = stub.Run(line);
    if (why.empty()) return true;
    out.Line("!! line " + std::to_string(line_number) + ": " + why, "failed",
             ",\"line\":" + std::to_string(line_number) + ",\"command\":" + Json(line) +
                 ",\"reason\":" + Json(why));
    failures.push_back("line " + std::to_string(line_number) + " (" + std::string(line) +
                       "): " + why);
    return false;
  };

  // Commands run one after another; while one waits, and while no command
  // is there to run, the bus is handled.
  LineReader input(STDIN_FILENO);
  while (bus->connected()) {
    const std::optional<std::string_view> next = input.Next();
    if (!next) {
      if (!input.open()) break;
      if (!bus->Pump({}, Clock::time_point::max(), STDIN_FILENO) && bus->connected()) {
        input.Fill();
      }
      continue;
    }
    std::string_view line = *next;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line.substr(first) == "quit") break;
    if (!run(line) && exit_on_error) break;
  }
  if (!bus->connected()) {
    out.Line("!! the bus connection is lost", "failed",
             ",\"line\":" + std::to_string(line_number) +
                 ",\"command\":\"\",\"reason\":\"the bus connection is lost\"");
    failures.push_back("the bus connection is lost");
  }
  if (program != nullptr) {
    const int status = child.Stop(*bus);
    out.Line("== " + child.name() + " exited with status " + std::to_string(status), "exit",
             ",\"program\":" + Json(child.name()) + ",\"status\":" + std::to_string(status));
    if (status != 0)
      failures.push_back(child.name() + " exited with status " + std::to_string(status));
  }
  // Let the last signals be printed.
  bus->Pump({}, Clock::now() + std::chrono::milliseconds(200));
  for (const std::string& f : failures) std::cerr << "dispatcher-stub: failed: " << f << "\n";
  return failures.empty() ? 0 : 1;
}
