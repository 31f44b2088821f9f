/*
 * Turns the reply to GetAll into a map from property name to value. ReadValues walks the
 * dictionary and compares the type each variant announces with the one SignatureOf gives before it
 * reads the contents; ReadHistogram takes over for a histogram. Both rely on the message's read
 * position, so a container that was entered must be left before the next element can be read.
 * Types and the number of buckets are judged here, while the numbers themselves are left to
 * CheckValues.
 */
#include "tools/metrics_reply.h"

#include <string>
#include <string_view>
#include <utility>

#include "ipc/metrics.h"
#include "tools/errno_text.h"

namespace tarnwick::metrics {
namespace {

// Reads a histogram, "(a(dt)dt)", at the message's position. Stops at
// more than kMaxBuckets buckets, leaving the message half read: the reply
// is refused whole then, and reading millions of them would only cost time.
Error ReadHistogram(sd_bus_message* m, Value* out) {
  int r = sd_bus_message_enter_container(m, 'r', "a(dt)dt");
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(dt)");
  while (r >= 0) {
    double bound = 0;
    uint64_t count = 0;
    r = sd_bus_message_read(m, "(dt)", &bound, &count);
    // 0 marks the end of the array and leads on to the exit below; a negative code skips the
    // remaining steps and becomes the error.
    if (r <= 0) break;
    // Tested before the append, so exactly 1024 buckets are accepted and the 1025th is refused.
    if (out->buckets.size() == kMaxBuckets) {
      return Error::New("more than " + std::to_string(kMaxBuckets) + " buckets");
    }
    out->buckets.emplace_back(bound, count);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r >= 0) r = sd_bus_message_read(m, "dt", &out->sum, &out->count);
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r < 0) return Error::New("the histogram does not fit: " + tools::ErrnoText(r));
  return Error();
}

}  // namespace

// On an error, `out` keeps the entries read before it, so a caller must not use it then.
Error ReadValues(sd_bus_message* m, Values* out) {
  auto unfit = [](int r) { return Error::New("the reply does not fit: " + tools::ErrnoText(r)); };
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r >= 0) {
    r = sd_bus_message_enter_container(m, 'e', "sv");
    if (r <= 0) break;
    const char* name = nullptr;
    const char* contents = nullptr;
    r = sd_bus_message_read(m, "s", &name);
    // Peeking gives the variant's signature without moving the read position, so the variant can
    // still be skipped, entered or read below.
    if (r >= 0) r = sd_bus_message_peek_type(m, nullptr, &contents);
    if (r < 0) break;
    const std::string_view type = contents != nullptr ? contents : "";
    const std::string_view want = SignatureOf(name);
    Value v;
    // The skip still has to consume the variant, or leaving the dictionary entry below would fail.
    if (want.empty()) {
      r = sd_bus_message_skip(m, "v");
    } else if (type != want) {
      return Error::New(std::string(name) + ": sent as \"" + std::string(type) + "\", not \"" +
                        std::string(want) + "\"");
    } else if (type == tarnwick::ipc::kHistogramSignature) {
      r = sd_bus_message_enter_container(m, 'v', contents);
      if (r < 0) return unfit(r);
      if (Error e = ReadHistogram(m, &v)) return Error::Wrap(std::string(name) + ": ", e);
      r = sd_bus_message_exit_container(m);
      // The map makes its own copy of the name, which points into the message. A name sent twice
      // keeps the later value.
      if (r >= 0) (*out)[name] = std::move(v);
    } else {
      r = sd_bus_message_read(m, "v", "t", &v.number);
      if (r >= 0) (*out)[name] = v;
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r < 0) return unfit(r);
  return Error();
}

}  // namespace tarnwick::metrics
