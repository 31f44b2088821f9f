// The running jobs as tarnwickctl prints them: a table for a person, one
// JSON document for a script; and the pieces of both (times, ages, sizes,
// ids).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/ctl/jobs.h"

namespace tarnwick::ctl {

// The table: a header and one line a job, columns aligned; "-" for an empty
// response id and for a time the listing does not give; then one line with
// how many jobs were listed and run now. "no jobs running" alone when the
// listing is empty.
std::string JobsTable(const JobsListing& listing);

// {"total":N,"jobs":[{...},...]} and a newline: every field of the wire,
// the strings in full as JSON strings, each time both as microseconds
// ("started_usec") and as RFC 3339 ("started", null when the time is 0).
std::string JobsJson(const JobsListing& listing);

// Microseconds since the epoch in RFC 3339, UTC, to the microsecond:
// "2027-01-04T10:11:12.000042Z".
std::string Rfc3339(uint64_t usec);
// The local time of day, "10:11:12", for the table; "-" for 0.
std::string TimeOfDay(uint64_t usec);
// A duration in microseconds as a person reads it: "850ms", "12.3s",
// "4m05s", "2h03m", "3d04h".
std::string Age(uint64_t usec);
// Bytes: "512 B", "1.5 KiB", "20.0 MiB", "3.2 GiB".
std::string Size(uint64_t bytes);
// An id as the table shows it: as it is when it is short and printable; a
// quoted, escaped form when it holds a space or a control character (so a
// column never breaks); cut to kTableIdMax characters ("...") when longer.
inline constexpr size_t kTableIdMax = 16;
std::string TableId(std::string_view id);

}  // namespace tarnwick::ctl
