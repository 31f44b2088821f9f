#include "tools/ctl/jobs.h"

#include <cstring>
#include <set>
#include <string>

#include "ipc/jobs.h"

namespace tarnwick::ctl {

Error ReadJobsPage(sd_bus_message* reply, JobsPage* page) {
  if (sd_bus_message_has_signature(reply, ipc::kListJobsOutSignature.data()) <= 0) {
    const char* sig = sd_bus_message_get_signature(reply, 1);
    return Error::New("the listing was sent as \"" + std::string(sig ? sig : "") + "\", not \"" +
                      std::string(ipc::kListJobsOutSignature) + "\"");
  }
  page->jobs.clear();
  int r = sd_bus_message_enter_container(reply, 'a', ipc::kJobEntrySignature.data());
  while (r >= 0) {
    const char *kind = nullptr, *id = nullptr, *response_to = nullptr, *state = nullptr;
    JobEntry j;
    r = sd_bus_message_read(reply, ipc::kJobEntrySignature.data(), &kind, &id, &response_to, &state,
                            &j.started, &j.age, &j.since, &j.until, &j.bytes, &j.transmits);
    if (r <= 0) break;
    j.kind = kind;
    j.id = id;
    j.response_to = response_to;
    j.state = state;
    page->jobs.push_back(std::move(j));
  }
  if (r >= 0) r = sd_bus_message_exit_container(reply);
  if (r >= 0) r = sd_bus_message_read(reply, "tt", &page->next, &page->total);
  if (r < 0) {
    return Error::New(std::string("the listing does not fit: ") + std::strerror(-r));
  }
  return Error();
}

Error ListAll(const PageFetch& fetch, JobsListing* out) {
  out->jobs.clear();
  std::set<uint64_t> asked;
  uint64_t cursor = 0;
  for (;;) {
    asked.insert(cursor);
    JobsPage page;
    if (Error e = fetch(cursor, &page)) return e;
    out->total = page.total;
    for (JobEntry& j : page.jobs) out->jobs.push_back(std::move(j));
    if (page.next == 0) return Error();
    if (asked.count(page.next) != 0) {
      return Error::New("the listing goes back to the cursor " + std::to_string(page.next) +
                        ", which it gave before");
    }
    cursor = page.next;
  }
}

}  // namespace tarnwick::ctl
