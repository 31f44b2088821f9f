// The running jobs as tarnwickctl reads them: one page of the worker's
// listing (ipc/jobs.h) off the wire, and the pages put together into one
// listing.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarnwick/base/error.h"

namespace tarnwick::ctl {

// One job as the listing carries it; times in microseconds since the epoch,
// 0 where the listing gives none.
struct JobEntry {
  std::string kind, id, response_to, state;
  uint64_t started = 0;
  uint64_t age = 0;  // microseconds
  uint64_t since = 0;
  uint64_t until = 0;
  uint64_t bytes = 0;
  uint32_t transmits = 0;
};

struct JobsPage {
  std::vector<JobEntry> jobs;
  uint64_t next = 0;  // the cursor of the page after; 0: the listing is complete
  uint64_t total = 0;
};

struct JobsListing {
  uint64_t total = 0;  // the jobs running when the last page was made
  std::vector<JobEntry> jobs;
};

// Reads a List reply ("a(sssstttttu)tt") into *page. An error names what
// does not fit: another signature, or a malformed body.
Error ReadJobsPage(sd_bus_message* reply, JobsPage* page);

// Fetches one page at `cursor` into *page (0 for the first).
using PageFetch = std::function<Error(uint64_t cursor, JobsPage* page)>;

// Every page, from cursor 0 on until a page's `next` is 0: the jobs in the
// order the pages list them, and the last page's total. A `next` that was
// asked for before would list the same jobs again without end: an error
// then, as for a failed fetch (whose error is returned as it is).
Error ListAll(const PageFetch& fetch, JobsListing* out);

}  // namespace tarnwick::ctl
