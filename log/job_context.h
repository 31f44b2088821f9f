// Which job a thread works for now, for the journal: the lines logged while
// a job's code runs carry that job's fields (see log.h), and its handler can
// read the trace context it came with. Private to the library: the worker
// sets the context where a job's code runs (a coroutine job started or
// resumed on the I/O thread, a blocking handler on its task), and nowhere
// else.
//
//   log::JobContext ctx(directive, id, responseTo, traceparent);
//   {
//     log::JobScope scope(&ctx);   // this thread's lines are the job's
//     log::Info("...");
//   }                              // and no longer
//
// Thread-safety: a JobContext is constant once made and may be read by any
// thread while its owner keeps it; JobScope is per thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tarnwick::log {

// A traceparent in the W3C Trace Context form that passed validation:
//   VERSION-TRACEID-PARENTID-FLAGS
// two, 32, 16 and two lowercase hex digits, neither id all zeros, version
// ff refused. Version 00 is exactly those 55 characters; a later version
// may go on after a '-', and only its first 55 characters are read (and
// kept). Anything else is no trace context at all: the header is ignored,
// not repaired. Kept by value, so that it outlives the metadata it was read
// from.
class TraceParent {
 public:
  static constexpr size_t kSize = 55;

  TraceParent() = default;
  // The trace context in `header`, or an empty one when it is not valid.
  static TraceParent Parse(std::string_view header);

  explicit operator bool() const { return valid_; }
  // The 55 characters read, or empty.
  std::string_view Header() const {
    return valid_ ? std::string_view(text_.data(), kSize) : std::string_view();
  }
  // The 32 hex digits of the trace id, or empty.
  std::string_view TraceId() const {
    return valid_ ? std::string_view(text_.data() + 3, 32) : std::string_view();
  }

 private:
  std::array<char, kSize> text_{};
  bool valid_ = false;
};

// What the lines about one job carry in the journal: its directive, message
// id and response id (outside text, shortened as log lines shorten it), and
// its trace context. The journal's fields are made once, with the context,
// and only while the journal's native protocol is in use: elsewhere a
// context costs no copy of the job's text.
class JobContext {
 public:
  JobContext() = default;
  // `response_id` may be empty (a Cancel has none); `traceparent` is the
  // header as received, checked here (see TraceParent).
  JobContext(std::string_view directive, std::string_view message_id, std::string_view response_id,
             std::string_view traceparent);

  const TraceParent& Trace() const { return trace_; }
  // The entry's fields for the job, each "NAME=value\n"; empty off the
  // journal.
  const std::string& JournalFields() const { return fields_; }

 private:
  TraceParent trace_;
  std::string fields_;
};

// Makes a job's context this thread's for the scope's life, then gives the
// previous one back. Costs a pointer store and its restore.
class JobScope {
 public:
  explicit JobScope(const JobContext* job) noexcept : prev_(current_) { current_ = job; }
  ~JobScope() { current_ = prev_; }
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

  // The context of the job this thread works for now, or null.
  static const JobContext* Current() noexcept { return current_; }
  // For a suspended coroutine job that goes on: makes its context (taken
  // with Current() when it suspended) this thread's again. Its resumer
  // holds a JobScope, which gives the previous context back when the job
  // suspends or ends.
  static void Resume(const JobContext* job) noexcept { current_ = job; }

 private:
  static inline constinit thread_local const JobContext* current_ = nullptr;
  const JobContext* prev_;
};

}  // namespace tarnwick::log
