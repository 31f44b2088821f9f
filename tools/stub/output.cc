#include "tools/stub/output.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "client/message.h"
#include "tarnwick/base/format.h"
#include "tools/stub/utf8.h"

namespace tarnwick::stub {
namespace {

using client::Str;
using Clock = std::chrono::steady_clock;

// The program's start, for the JSON lines' "time".
const Clock::time_point kStartTime = Clock::now();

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

// {k:v, ...}, each key and value as `quote` writes it, the entries apart by `separator`.
std::string MapOf(const StringMap& m, std::string_view separator,
                  std::string (*quote)(std::string_view)) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += separator;
    out.append(quote(k)).append(":").append(quote(v));
  }
  return out + "}";
}

std::string JsonString(std::string_view s) { return Json(s); }

}  // namespace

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

std::string Text(const Bytes& b) { return Quote(std::string(b.begin(), b.end())); }

std::string Map(const StringMap& m) { return MapOf(m, ", ", Quote); }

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

std::string Json(const StringMap& m) { return MapOf(m, ",", JsonString); }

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

int ReadVariantText(sd_bus_message* m, std::string* out) {
  static constexpr client::VariantStyle kText{
      [](std::string_view s) { return Quote(s); },
      [](const StringMap& map) { return MapOf(map, ",", Quote); },
      [](const std::string& sig) { return "<" + sig + ">"; }};
  return client::ReadVariant(m, kText, out);
}

int ReadVariantJson(sd_bus_message* m, std::string* out) {
  static constexpr client::VariantStyle kJson{
      [](std::string_view s) { return Json(s); }, [](const StringMap& map) { return Json(map); },
      [](const std::string& sig) { return Json("<" + sig + ">"); }};
  return client::ReadVariant(m, kJson, out);
}

// "ok", or the error a reply carries.
std::string Outcome(sd_bus_message* reply) {
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  if (e == nullptr) return "ok";
  return Str(e->name) + " " + Str(e->message);
}

// The fields of a reply object for the JSON output.
std::string ReplyFields(sd_bus_message* reply) {
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  if (e == nullptr) return ",\"ok\":true";
  return ",\"ok\":false,\"error\":" + Json(Str(e->name)) + ",\"text\":" + Json(Str(e->message));
}

void Output::Line(std::string_view human, std::string_view type, std::string_view fields,
                  std::optional<std::string_view> text) {
  if (json_) {
    char time[32];
    std::snprintf(time, sizeof time, "%.3f",
                  std::chrono::duration<double>(Clock::now() - kStartTime).count());
    os_ << "{\"type\":" << Json(type) << ",\"time\":" << time << fields;
    if (text) WriteJson(os_, *text);
    os_ << "}" << std::endl;
  } else {
    os_ << Now() << " " << human << text.value_or("") << std::endl;
  }
}

}  // namespace tarnwick::stub
