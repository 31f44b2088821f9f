// The jobs: a Dispatch or Cancel admitted (or refused at a bound), BEGIN,
// its handler run (blocking on a task, asynchronous on the I/O thread),
// and END when it ends.
#include <malloc.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "log/job_context.h"
#include "tarnwick/base/format.h"
#include "tarnwick/ipc/errors.h"
#include "tarnwick/log/log.h"
#include "tarnwick/worker/worker.h"
#include "worker/bus/bus_connection.h"
#include "worker/cancel_registry.h"
#include "worker/held_size.h"
#include "worker/job_runner.h"
#include "worker/task_pool.h"
#include "worker/worker_impl.h"

namespace tarnwick::worker {

namespace {

// Runs a handler, turning an escaping exception into an error so that one
// faulty handler cannot take the process down.
template <typename F>
Error Guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return detail::JobRunner::ErrorFrom(std::current_exception());
  }
}

constexpr const char* kLimitsExceeded = ipc::kLimitsExceededErrorName.data();

// What an asynchronous handler that returned no job (an empty Job) failed
// with: what awaiting an empty Job gives.
Error EmptyJob() { return Error::New("empty job"); }

}  // namespace

std::optional<Worker::Impl::ErrorReply> Worker::Impl::Admit(size_t bytes) {
  if (phase != Phase::kServing) {
    metrics.Count(ipc::Metric::kCallsRefusedStopping);
    return ErrorReply{kStoppingErrorName, "the worker is stopping and accepts no new messages"};
  }
  if (quiet.load(std::memory_order_relaxed)) {
    metrics.Count(ipc::Metric::kDispatchesRefusedQuiet);
    return ErrorReply{std::string(ipc::kQuietErrorName),
                      "the worker is quiet: an operator keeps it from taking new messages until "
                      "it is resumed; hand this one to another worker or try again later"};
  }
  const size_t now = running.load(std::memory_order_relaxed);
  if (now >= max_jobs) {
    ErrorReply refusal{kLimitsExceeded, "too many messages in progress: " + std::to_string(now) +
                                            " of at most " + std::to_string(max_jobs) +
                                            "; try again when some have ended"};
    NoteRefused(refusal.body);
    return refusal;
  }
  const size_t held = JobMemory();
  if (held + bytes > max_job_memory) {
    ErrorReply refusal{kLimitsExceeded,
                       "too much memory held by messages in progress: " + std::to_string(held) +
                           " bytes, and " + std::to_string(bytes) + " for this one, of at most " +
                           std::to_string(max_job_memory) + "; try again when some have ended"};
    NoteRefused(refusal.body);
    return refusal;
  }
  return std::nullopt;
}

namespace {

// Received metadata this large (about) is worth giving back to the system
// when its job ends: the allocator keeps freed memory otherwise.
constexpr size_t kLargeJobBytes = size_t{1} << 20;

// A handler's error text in the log: errors quote what they failed on, and a
// caller controls that text.
constexpr size_t kHandlerErrorShown = 64 * 1024;

// What every job holds beyond its message: its frame, its call, its place in
// the books (a few hundred bytes each, rounded up).
constexpr size_t kJobBytes = 1024;

// The metadata entry of a Dispatch that carries its W3C trace context.
constexpr char kTraceParentKey[] = "traceparent";

}  // namespace

std::optional<Worker::Impl::ErrorReply> Worker::Impl::AdmitCancel(size_t bytes) {
  if (cancels_running >= kMaxCancelsRunning) {
    ErrorReply refusal{kLimitsExceeded,
                       "too many cancel requests in progress: " + std::to_string(cancels_running) +
                           " of at most " + std::to_string(kMaxCancelsRunning) +
                           "; try again when some have ended"};
    NoteRefused(refusal.body, true);
    return refusal;
  }
  // Output the bus has not read grows with every BEGIN and END a Cancel
  // sends: a bus that stopped reading must not make it grow without bound.
  const size_t held = cancel_bytes + conn->UnsentBytes();
  if (held + bytes > max_job_memory) {
    ErrorReply refusal{kLimitsExceeded,
                       "too much memory held by cancel requests in progress and output the bus "
                       "has not read: " +
                           std::to_string(held) + " bytes, and " + std::to_string(bytes) +
                           " for this one, of at most " + std::to_string(max_job_memory) +
                           "; try again when the bus has read the worker's output"};
    NoteRefused(refusal.body, true);
    return refusal;
  }
  return std::nullopt;
}

size_t Worker::Impl::JobCallSize(const JobCall& call) {
  // A job of either form keeps its call, in `jobs`, until it ends: its
  // token and the books use the call's own texts. A blocking handler's
  // data is a copy of its own, and the received one goes.
  size_t n = kJobBytes + HeldSize(call.addr) + HeldSize(call.cancelID) + HeldSize(call.run.id) +
             HeldSize(call.run.responseTo) + HeldSize(call.metadata) + call.data.size() +
             HeldSize(call.run.log.JournalFields());
  // Data read in place keeps the whole received message: its metadata and
  // strings once more, as they are on the wire.
  if (call.data_shares_message) {
    n += call.addr.size() + call.run.id.size() + call.run.responseTo.size() + 64;
    for (const auto& [k, v] : call.metadata) n += k.size() + v.size() + 16;
  }
  return n;
}

namespace {

// What the message brought goes before END: a stop waiting for the last
// job may end the process right after.
void DropContent(StringMap& metadata, Payload& data) {
  StringMap().swap(metadata);
  data = Payload();
}

}  // namespace

void Worker::Impl::Dispatch(Accepted& out) {
  JobCall& call = out.call.front();
  RunningJob& run = call.run;
  const auto traceparent = call.metadata.find(kTraceParentKey);
  run.log = log::JobContext(call.addr, run.id, run.responseTo,
                            traceparent != call.metadata.end() ? traceparent->second : "");
  const size_t bytes = JobCallSize(call);
  // Refused before anything is said about it: no BEGIN, no END.
  if ((out.error = Admit(bytes))) return;
  // From here on the lines are about this job, up to its handler's start.
  log::JobScope job_log(&run.log);
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace("addr = " + Shortened(call.addr));
    log::Trace("id = " + Shortened(run.id));
    log::Trace("responseTo = " + Shortened(run.responseTo));
    log::Trace("metadata = " + Shortened(FormatStringMap(call.metadata)));
    // The printout takes about four bytes a byte: only what is shown is made.
    const std::string_view shown = call.data.chars().substr(0, kLoggedTextMax);
    std::string line = "data = ";
    AppendFormattedBytes(line, shown);
    if (shown.size() < call.data.size()) {
      line.insert(line.size() - 1, " ...");
      line += " (" + std::to_string(call.data.size() - shown.size()) + " bytes left out)";
    }
    log::Trace(line);
  }
  if (Error e = SendEvent(ipc::WorkerEventName::kBegin, run.id, run.responseTo, {})) {
    out.error = ErrorReply{std::string(ipc::kEventErrorName), e.Text()};
    return;
  }
  ++served;
  ++running;
  metrics.Count(ipc::Metric::kDispatchesAccepted);
  run.began_ns = Metrics::Now();
  run.bytes = bytes;
  if (const size_t held = held_bytes += bytes; held > held_peak) held_peak = held;
  run.failure = "cannot call rx: ";
  // Memory a large job frees goes back to the system at its end when its
  // metadata was large (the allocator would keep it all), or when the jobs
  // hold more than half the bound: the bound counts what jobs hold, and
  // freed memory the allocator keeps must not push the process far past
  // it. Below that, large data reuses the memory its predecessor freed,
  // instead of faulting in fresh pages for every message.
  run.large = HeldSize(call.metadata) >= kLargeJobBytes ||
              (bytes >= kLargeJobBytes && JobMemory() > max_job_memory / 2);
  // The token keeps the id's text, in the call, which stays in place.
  if (cancels) run.cancel = cancels->Add(run.id);
  if (async_rx) {
    try {
      out.job = async_rx(owner, call.addr, run.id, run.responseTo, call.metadata, call.data);
    } catch (...) {
      // No job (no memory for its frame, say): it ended before it began.
      DropContent(call.metadata, call.data);
      HandlerDone(detail::JobRunner::ErrorFrom(std::current_exception()), run);
      return;
    }
    if (!out.job) {
      // Nothing to run: it ended before it began, as a handler that failed.
      DropContent(call.metadata, call.data);
      HandlerDone(EmptyJob(), run);
    }
    return;
  }
  // A blocking handler's task uses the call in place, in `jobs`, with a
  // copy of the data: the received message stays on the I/O thread.
  Bytes data = call.data.ToBytes();
  call.data = Payload();
  const JobCalls::iterator it = AddJob(out.call);
  out.error = RunHandler(it, [this, it, data = std::move(data)]() mutable {
    AssertSetupFixed();  // a task started by the I/O thread
    JobCall& job = *it;  // nobody else changes it while the task runs
    log::JobScope job_log(&job.run.log);
    Error err = Guarded([&] {
      if (!rx) return Error::WithCode(ErrorCode::kInternal, "no message handler");
      CurrentJob current(job.run.cancel.get(), &job.run.activity);
      return rx(owner, job.addr, job.run.id, job.run.responseTo, job.metadata, data);
    });
    StringMap().swap(job.metadata);
    Bytes().swap(data);
    BlockingHandlerDone(err, it);
  });
}

Worker::Impl::JobCalls::iterator Worker::Impl::AddJob(JobCalls& from) {
  const auto it = from.begin();
  it->run.seq = ++last_job_seq;
  jobs.splice(jobs.end(), from, it);
  return it;
}

void Worker::Impl::EraseJob(JobCalls::iterator it) {
  // A listing's next page that was to begin here begins at the next job.
  if (page_starts_used != 0) [[unlikely]] {
    for (PageStart& start : page_starts) {
      if (start.seq != 0 && start.at == it) ++start.at;
    }
  }
  jobs.erase(it);
}

void Worker::Impl::StartJob(Accepted&& accepted) {
  if (!accepted.job) return;
  void* frame = detail::JobRunner::Release(std::move(accepted.job));
  // The call moves into `jobs` as it is: the job holds references into it.
  const auto it = AddJob(accepted.call);
  it->frame = frame;
  // The job's context lives in its call, which its end erases last: nothing
  // logs between that and this scope's end.
  log::JobScope job_log(&it->run.log);
  try {
    detail::JobRunner::OnDone(frame, [this, it](Error result) {
      // The job ended inside a resumption, on the I/O thread.
      AssertBusLocked();
      // The frame is gone: nothing refers to the call any more.
      DropContent(it->metadata, it->data);
      HandlerDone(result, it->run);
      EraseJob(it);
    });
  } catch (const std::bad_alloc&) {
    // Not started: it ends here, as a handler that failed.
    detail::JobRunner::Destroy(frame);
    DropContent(it->metadata, it->data);
    HandlerDone(Error::WithCode(ErrorCode::kLimitsExceeded, "cannot start the job: out of memory"),
                it->run);
    EraseJob(it);
    return;
  }
  CurrentJob current(it->run.cancel.get(), &it->run.activity);
  detail::JobRunner::Resume(frame);
}

void Worker::Impl::ResumeJob(std::coroutine_handle<> h, CancelState* job) {
  if (phase == Phase::kStopped) return;
  CurrentJob current(job);
  // The job makes its context current again as it goes on (its awaiter's
  // await_resume); this gives back none when it suspends or ends.
  log::JobScope job_log(nullptr);
  h.resume();
}

std::string_view Worker::JobTraceParent() const {
  const log::JobContext* job = log::JobScope::Current();
  return job != nullptr ? job->Trace().Header() : std::string_view();
}

namespace {

// Gives the memory of a job that held much (`large`) back to the system; without this
// the allocator would keep it. Its memory is free by now.
void ReturnMemory(bool large) {
#ifdef __GLIBC__
  if (large) malloc_trim(0);
#else
  (void)large;
#endif
}

}  // namespace

void Worker::Impl::HandlerDone(const Error& err, const RunningJob& run) {
  EndHandler(err, run);
  ReturnMemory(run.large);
}

void Worker::Impl::BlockingHandlerDone(const Error& err, JobCalls::iterator it) {
  bool large = false;
  {
    BusLock lock(conn->Mutex());
    EndHandler(err, it->run);
    large = it->run.large;
    EraseJob(it);
  }
  ReturnMemory(large);
}

void Worker::Impl::EndHandler(const Error& err, const RunningJob& run) {
  UnregisterCancel(run);
  // After STOPPED a job that ends is no news: the stop named it already.
  if (phase != Phase::kStopped) {
    if (err) log::Err(run.failure + Shortened(err.Text(), kHandlerErrorShown));
    EmitEnd(run.id, run.responseTo);
    metrics.HandlerEnded(run.is_cancel ? 0 : run.began_ns, static_cast<bool>(err));
  }
  // A stop may be waiting for the last job. The notice is dropped when the
  // queue is full: then whoever waits is woken anyway.
  ReleaseJob(run);
  if (--running == 0 && phase == Phase::kDraining) {
    quit_queue->Notify(SignalQueue::Notice::kJobsEnded);
  }
}

std::optional<Worker::Impl::ErrorReply> Worker::Impl::RunHandler(JobCalls::iterator it,
                                                                 std::function<void()> job) {
  Error started = tasks->Run(std::move(job));
  if (!started) return std::nullopt;
  // No task, no handler: it ends as a handler that failed, the caller
  // learns it, and the BEGIN gets its END.
  EndHandler(started, it->run);
  EraseJob(it);
  return ErrorReply{kLimitsExceeded, started.Text()};
}

void Worker::Impl::ReleaseJob(const RunningJob& run) {
  held_bytes -= run.bytes;
  if (run.is_cancel) {
    --cancels_running;
    cancel_bytes -= run.bytes;
  }
}

void Worker::Impl::EmitEnd(const std::string& id, const std::string& responseTo) {
  if (Error e = SendEvent(ipc::WorkerEventName::kEnd, id, responseTo, {})) {
    log::Err("cannot emit event: " + e.Text());
  }
}

void Worker::Impl::Cancel(Accepted& out) {
  // A stopping worker still cancels (that is how its jobs may end sooner);
  // a stopped one takes nothing.
  if (phase == Phase::kStopped) {
    metrics.Count(ipc::Metric::kCallsRefusedStopping);
    out.error = ErrorReply{kStoppingErrorName, "the worker has stopped and accepts no requests"};
    return;
  }
  if (!cancelRx && !async_cancel_rx) {
    log::Debug("worker does not support cancellation messages");
    out.error =
        ErrorReply{std::string(ipc::kUnsupportedCancelErrorName), "cancel method not implemented"};
    return;
  }
  JobCall& call = out.call.front();
  RunningJob& run = call.run;
  run.log = log::JobContext(call.addr, run.id, "", "");
  // Refused before anything is said about it, like a Dispatch at a bound.
  const size_t bytes = JobCallSize(call);
  if ((out.error = AdmitCancel(bytes))) return;
  log::JobScope job_log(&run.log);
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace("cancelling message:");
    log::Trace("addr = " + Shortened(call.addr));
    log::Trace("id = " + Shortened(run.id));
    log::Trace("cancel-id = " + Shortened(call.cancelID));
  }
  if (Error e = SendEvent(ipc::WorkerEventName::kBegin, run.id, "", {})) {
    out.error = ErrorReply{std::string(ipc::kEventErrorName), e.Text()};
    return;
  }
  ++served;
  ++running;
  metrics.Count(ipc::Metric::kCancelsAccepted);
  run.began_ns = Metrics::Now();
  // Counted with the jobs, but bounded only by what Cancels hold and the
  // output the bus has not read: a cancel is how memory is made free.
  run.bytes = bytes;
  run.is_cancel = true;
  held_bytes += bytes;
  ++cancels_running;
  cancel_bytes += bytes;
  run.failure = "callback function cancelRx() was terminated: ";
  if (async_cancel_rx) {
    try {
      out.job = async_cancel_rx(owner, call.addr, run.id, call.cancelID);
    } catch (...) {
      HandlerDone(detail::JobRunner::ErrorFrom(std::current_exception()), run);
      return;
    }
    if (!out.job) HandlerDone(EmptyJob(), run);
    return;
  }
  const JobCalls::iterator it = AddJob(out.call);
  out.error = RunHandler(it, [this, it] {
    AssertSetupFixed();  // a task started by the I/O thread
    JobCall& job = *it;  // nobody else changes it while the task runs
    log::JobScope job_log(&job.run.log);
    Error err = Guarded([&] {
      CurrentJob current(nullptr, &job.run.activity);
      return cancelRx(owner, job.addr, job.run.id, job.cancelID);
    });
    BlockingHandlerDone(err, it);
  });
}

}  // namespace tarnwick::worker
