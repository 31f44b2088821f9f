#include "log/job_context.h"

#include "log/log_internal.h"

namespace tarnwick::log {

namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether `s` holds lowercase hex digits only and not only zeros.
bool NonZeroHex(std::string_view s) {
  bool nonzero = false;
  for (char c : s) {
    if (!IsLowerHex(c)) return false;
    nonzero |= c != '0';
  }
  return nonzero;
}

}  // namespace

TraceParent TraceParent::Parse(std::string_view h) {
  TraceParent out;
  if (h.size() < kSize) return out;
  if (!IsLowerHex(h[0]) || !IsLowerHex(h[1]) || h.substr(0, 2) == "ff") return out;
  // Version 00 has nothing after its flags; a later version may add fields,
  // each after a '-', which this form does not know and does not read.
  if (h.substr(0, 2) == "00" ? h.size() != kSize : h.size() > kSize && h[kSize] != '-') {
    return out;
  }
  if (h[2] != '-' || h[35] != '-' || h[52] != '-') return out;
  if (!NonZeroHex(h.substr(3, 32)) || !NonZeroHex(h.substr(36, 16))) return out;
  if (!IsLowerHex(h[53]) || !IsLowerHex(h[54])) return out;
  h.copy(out.text_.data(), kSize);
  out.valid_ = true;
  return out;
}

JobContext::JobContext(std::string_view directive, std::string_view message_id,
                       std::string_view response_id, std::string_view traceparent)
    : trace_(TraceParent::Parse(traceparent)) {
  if (!UsesNativeJournal()) return;
  AppendJournalField(fields_, "TARNWICK_DIRECTIVE", directive);
  AppendJournalField(fields_, "TARNWICK_MESSAGE_ID", message_id);
  AppendJournalField(fields_, "TARNWICK_RESPONSE_ID", response_id);
  if (trace_) {
    AppendJournalField(fields_, "TRACEPARENT", trace_.Header());
    AppendJournalField(fields_, "TRACE_ID", trace_.TraceId());
  }
}

}  // namespace tarnwick::log
