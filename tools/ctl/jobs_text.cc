#include "tools/ctl/jobs_text.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <vector>

#include "tarnwick/base/format.h"
#include "tools/stub/output.h"

namespace tarnwick::ctl {
namespace {

// The number of characters (code points) of UTF-8 text, and the byte at
// which the first `n` of them end. The bus carries only valid UTF-8.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}
size_t BytesOfChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80 && seen++ == n) break;
  }
  return i;
}

std::string Printf(const char* format, double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

void AppendTime(std::string& out, const char* name, uint64_t usec) {
  out += ",\"";
  out += name;
  out += "_usec\":";
  out += std::to_string(usec);
  out += ",\"";
  out += name;
  out += "\":";
  if (usec == 0) {
    out += "null";
  } else {
    out += '"';
    out += Rfc3339(usec);
    out += '"';
  }
}

}  // namespace

std::string Rfc3339(uint64_t usec) {
  const time_t secs = static_cast<time_t>(usec / 1'000'000);
  tm t{};
  gmtime_r(&secs, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<unsigned>(usec % 1'000'000));
  return buf;
}

std::string TimeOfDay(uint64_t usec) {
  if (usec == 0) return "-";
  const time_t secs = static_cast<time_t>(usec / 1'000'000);
  tm t{};
  localtime_r(&secs, &t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &t);
  return buf;
}

std::string Age(uint64_t usec) {
  const uint64_t ms = usec / 1000;
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms < 60'000) return Printf("%.1fs", static_cast<double>(ms / 100) / 10);
  const uint64_t s = usec / 1'000'000;
  auto two = [](uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02llu", static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  if (s < 3600) return std::to_string(s / 60) + "m" + two(s % 60) + "s";
  if (s < 86400) return std::to_string(s / 3600) + "h" + two(s / 60 % 60) + "m";
  return std::to_string(s / 86400) + "d" + two(s / 3600 % 24) + "h";
}

std::string Size(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Whole tenths, so that 1048575 bytes read as "1024.0 KiB" never.
  while (v >= 1023.95 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return Printf("%.1f ", v) + kUnits[unit];
}

std::string TableId(std::string_view id) {
  const bool plain = std::all_of(id.begin(), id.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c != 0x7f;
  });
  std::string shown = plain ? std::string(id) : Quote(id);
  if (CharCount(shown) <= kTableIdMax) return shown;
  shown.resize(BytesOfChars(shown, kTableIdMax - 3));
  return shown + "...";
}

std::string JobsTable(const JobsListing& listing) {
  if (listing.jobs.empty()) {
    return listing.total == 0
               ? "no jobs running\n"
               : "no jobs listed; " + std::to_string(listing.total) + " running now\n";
  }
  using Row = std::array<std::string, 9>;
  std::vector<Row> rows;
  rows.push_back(
      {"KIND", "ID", "RESPONSE TO", "STATE", "AGE", "SINCE", "UNTIL", "BYTES", "TRANSMITS"});
  for (const JobEntry& j : listing.jobs) {
    rows.push_back({TableId(j.kind), TableId(j.id),
                    j.response_to.empty() ? "-" : TableId(j.response_to), TableId(j.state),
                    Age(j.age), TimeOfDay(j.since), TimeOfDay(j.until), Size(j.bytes),
                    std::to_string(j.transmits)});
  }
  std::array<size_t, 9> width{};
  for (const Row& r : rows) {
    for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], CharCount(r[c]));
  }
  // Numbers are right-aligned: age, bytes, transmits.
  auto right = [](size_t c) { return c == 4 || c == 7 || c == 8; };
  std::string out;
  for (const Row& r : rows) {
    std::string line;
    for (size_t c = 0; c < r.size(); ++c) {
      const std::string pad(width[c] - CharCount(r[c]), ' ');
      if (c > 0) line += "  ";
      line += right(c) ? pad + r[c] : r[c] + (c + 1 < r.size() ? pad : "");
    }
    out += line + "\n";
  }
  const size_t n = listing.jobs.size();
  out += std::to_string(n) + (n == 1 ? " job" : " jobs") + " listed; " +
         std::to_string(listing.total) + " running now\n";
  return out;
}

std::string JobsJson(const JobsListing& listing) {
  std::string out = "{\"total\":" + std::to_string(listing.total) + ",\"jobs\":[";
  bool first = true;
  for (const JobEntry& j : listing.jobs) {
    if (!first) out += ',';
    first = false;
    out += "{\"kind\":" + stub::Json(j.kind) + ",\"id\":" + stub::Json(j.id) +
           ",\"response_to\":" + stub::Json(j.response_to) + ",\"state\":" + stub::Json(j.state);
    AppendTime(out, "started", j.started);
    out += ",\"age_usec\":" + std::to_string(j.age);
    AppendTime(out, "since", j.since);
    AppendTime(out, "until", j.until);
    out += ",\"bytes\":" + std::to_string(j.bytes) +
           ",\"transmits\":" + std::to_string(j.transmits) + "}";
  }
  return out + "]}\n";
}

}  // namespace tarnwick::ctl
