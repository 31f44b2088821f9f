// Calls to the dispatcher's Transmit: building the call, reading its reply,
// the blocking form, and the awaiters of asynchronous jobs (TransmitAsync,
// and Sleep, which waits on the same I/O loop).
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "log/job_context.h"
#include "tarnwick/worker/worker.h"
#include "worker/bus/bus_connection.h"
#include "worker/bus/timers.h"
#include "worker/cancel_registry.h"
#include "worker/worker_impl.h"

namespace tarnwick::worker {

namespace {

// A reply that is not what Transmit answers with.
Error Mismatch(std::string text) {
  return Error::WithCode(ErrorCode::kInvalidArgument, std::move(text));
}

// Reads the dispatcher's response code: any integer type, or a double
// truncated toward zero.
Error ReadResponseCode(Message& reply, char type, int64_t* code) {
  union {
    uint8_t y;
    int16_t n;
    uint16_t q;
    int32_t i;
    uint32_t u;
    int64_t x;
    uint64_t t;
    double d;
  } v{};
  switch (type) {
    case 'y':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x':
    case 't':
    case 'd':
      break;
    case '\0':
      return Mismatch("response mismatch: empty reply, expected 3 values");
    default:
      return Mismatch(std::string("response mismatch: code has type '") + type +
                      "', expected an integer");
  }
  if (Error e = reply.ReadBasic(type, &v)) return e;
  switch (type) {
    case 'y':
      *code = v.y;
      break;
    case 'n':
      *code = v.n;
      break;
    case 'q':
      *code = v.q;
      break;
    case 'i':
      *code = v.i;
      break;
    case 'u':
      *code = v.u;
      break;
    case 'x':
      *code = v.x;
      break;
    case 't':
      *code = static_cast<int64_t>(v.t);
      break;
    case 'd': {
      const double t = std::trunc(v.d);
      // Outside this range the conversion is undefined; such a code is no code.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
        return Mismatch("response mismatch: code " + std::to_string(v.d) +
                        " is not a 64-bit integer");
      }
      *code = static_cast<int64_t>(t);
      break;
    }
  }
  return Error();
}

// The integer and floating types a response code may have.
bool IsCodeType(char type) {
  return type != '\0' && std::string_view("ynqiuxtd").find(type) != std::string_view::npos;
}

Error ReadTransmitReply(Message& reply, TransmitResult* out) {
  // The usual reply, told from its signature alone: read without looking
  // at each value's type first (which costs sd-bus an allocation a value).
  const std::string_view sig = reply.Signature();
  if (sig.size() >= 7 && IsCodeType(sig[0]) && sig.substr(1, 5) == "a{ss}" &&
      (sig.substr(6) == "ay" || sig.substr(6) == "s")) {
    if (Error e = ReadResponseCode(reply, sig[0], &out->code)) return e;
    if (Error e = reply.ReadStringMap(&out->metadata)) return e;
    if (sig[6] == 'a') return reply.ReadBytes(&out->data);
    std::string s;
    if (Error e = reply.ReadString(&s)) return e;
    out->data.assign(s.begin(), s.end());
    return Error();
  }
  // Anything else is looked at value by value, to say what is wrong.
  std::string contents;
  char type = reply.PeekType(&contents);
  if (Error e = ReadResponseCode(reply, type, &out->code)) return e;
  type = reply.PeekType(&contents);
  if (type == '\0') return Mismatch("response mismatch: reply has 1 value, expected 3");
  if (type != 'a' || contents != "{ss}") {
    return Mismatch("response mismatch: metadata has type '" + std::string(1, type) + contents +
                    "', expected 'a{ss}'");
  }
  if (Error e = reply.ReadStringMap(&out->metadata)) return e;
  type = reply.PeekType(&contents);
  if (type == '\0') return Mismatch("response mismatch: reply has 2 values, expected 3");
  if (type == 'a' && contents == "y") {
    if (Error e = reply.ReadBytes(&out->data)) return e;
  } else if (type == 's') {
    std::string s;
    if (Error e = reply.ReadString(&s)) return e;
    out->data.assign(s.begin(), s.end());
  } else {
    return Mismatch("response mismatch: data has type '" + std::string(1, type) + contents +
                    "', expected 'ay'");
  }
  if (reply.PeekType() != '\0') {
    return Mismatch("response mismatch: reply has more than 3 values");
  }
  return Error();
}

}  // namespace

Result<Message> Worker::Impl::NewTransmitCall(const std::string& addr, const std::string& id,
                                              const std::string& responseTo,
                                              const StringMap& metadata,
                                              std::span<const uint8_t> data) {
  if (phase == Phase::kStopped) return {Message(), Stopped()};
  auto [call, err] =
      conn->NewMethodCall(ipc::kDispatcherBusName.data(), ipc::kDispatcherObjectPath.data(),
                          ipc::kDispatcherInterface.data(), ipc::kDispatcherTransmitMember.data());
  if (!err) err = call.AppendString(addr);
  if (!err) err = call.AppendString(id);
  if (!err) err = call.AppendString(responseTo);
  if (!err) err = call.AppendStringMap(metadata);
  if (!err) err = call.AppendBytes(data.data(), data.size());
  return {std::move(call), err};
}

namespace {

// The result of a Transmit call from its reply; the bus lock is held.
TransmitResult TransmitResultOf(Message& reply, Error err) {
  TransmitResult out;
  if (err) {
    out.err = std::move(err);
    return out;
  }
  if (Error e = ReadTransmitReply(reply, &out)) {
    out = TransmitResult{};
    out.err = e;
  }
  return out;
}

}  // namespace

TransmitResult Worker::Impl::Transmit(const std::string& addr, const std::string& id,
                                      const std::string& responseTo, const StringMap& metadata,
                                      const Bytes& data) {
  TransmitResult out;
  if (!Connected()) {
    out.err = ErrnoError(-ENOTCONN);
    return out;
  }
  AssertSetupFixed();
  const uint64_t started = Metrics::Now();
  // The job that calls, for the listing: queued until the call goes out.
  JobActivity* activity = CurrentJob::Activity();
  if (activity != nullptr) {
    activity->CountTransmit();
    activity->Set(JobActivity::State::kQueued, started);
  }
  auto res = conn->Call([&] {
    AssertBusLocked();  // the connection builds its calls under the bus lock
    if (activity != nullptr) activity->Set(JobActivity::State::kTransmitting, Metrics::Now());
    return NewTransmitCall(addr, id, responseTo, metadata, data);
  });
  if (activity != nullptr) activity->Set(JobActivity::State::kRunning);
  BusLock lock(conn->Mutex());
  out = TransmitResultOf(res.value, std::move(res.err));
  metrics.TransmitEnded(started, static_cast<bool>(out.err));
  return out;
}

// The call of one TransmitAsync: lives until the reply has resumed the
// awaiting coroutine. It refers to the caller's arguments, which outlive the
// co_await (an id, an address or metadata may be megabytes, and a copy of
// each for every call in progress would be memory the job's count does not
// see), owns only the new id, and writes the message when the call is sent,
// once more if the bus refuses it for its limits: a message kept from one
// send to the next would stay in memory for as long as the dispatcher takes
// to answer, for every call in progress, and the allocator pays for that at
// every echo.
struct TransmitAwaiter::State : CallWaiter, Recycled {
  Worker::Impl* worker = nullptr;
  const std::string* addr = nullptr;
  std::string id;
  const std::string* responseTo = nullptr;
  const StringMap* metadata = nullptr;
  std::span<const uint8_t> data;
  std::coroutine_handle<> waiting;
  const log::JobContext* log_job = nullptr;  // the awaiting job's log context
  JobActivity* activity = nullptr;           // the awaiting job's, for the listing
  bool starting = false;                     // inside StartCall: sent now, not from the queue
  TransmitResult result;
  // For a cancellable job: what a cancel ends early.
  std::shared_ptr<AsyncWait> wait;
  uint64_t started_ns = 0;  // when the call was made (Metrics::Now)

  Result<Message> Build() override {
    worker->AssertBusLocked();  // the connection builds its calls under the bus lock
    if (activity != nullptr) {
      activity->Set(JobActivity::State::kTransmitting, starting ? started_ns : Metrics::Now());
    }
    return worker->NewTransmitCall(*addr, id, *responseTo, *metadata, data);
  }
  void Requeued() override {
    if (activity != nullptr) activity->Set(JobActivity::State::kQueued, Metrics::Now());
  }
  void Complete(Message reply, Error err) override {
    worker->AssertBusLocked();
    try {
      result = TransmitResultOf(reply, std::move(err));
    } catch (const std::bad_alloc&) {
      // The job is resumed whatever happens: it learns why it got no answer.
      result = TransmitResult{};
      result.err =
          Error::WithCode(ErrorCode::kLimitsExceeded, "cannot read the reply: out of memory");
    }
    reply = Message();
    worker->metrics.TransmitEnded(started_ns, static_cast<bool>(result.err));
    if (wait) {
      worker->EndWait(*wait, false);
    } else {
      worker->ResumeJob(waiting);
    }
  }
};

namespace {

TransmitResult CancelledResult() {
  TransmitResult out;
  out.err = Error::WithCode(ErrorCode::kCancelled, kCancelledText);
  return out;
}

}  // namespace

TransmitAwaiter::TransmitAwaiter(std::unique_ptr<State> state) : state_(std::move(state)) {}
TransmitAwaiter::TransmitAwaiter(TransmitAwaiter&&) noexcept = default;
TransmitAwaiter::~TransmitAwaiter() = default;

bool TransmitAwaiter::await_suspend(std::coroutine_handle<> h) {
  State& st = *state_;
  st.log_job = log::JobScope::Current();
  st.activity = CurrentJob::Activity();
  if (!st.worker->Connected()) {
    st.result.err = ErrnoError(-ENOTCONN);
    return false;
  }
  // An asynchronous job runs on the I/O thread, inside its resumption.
  st.worker->AssertBusLocked();
  CancelState* job = CurrentJob::Get();
  if (job != nullptr && job->fired.load(std::memory_order_acquire)) {
    st.result = CancelledResult();
    return false;  // cancelled already: nothing is sent
  }
  st.waiting = h;
  st.io_thread_only = true;
  if (job != nullptr) {
    // Made before the call goes out: once it is out, nothing may fail here.
    st.wait = std::make_shared<AsyncWait>();
    st.wait->waiting = h;
    st.wait->job = job->shared_from_this();
    st.wait->on_cancel = [&st] {
      st.worker->AssertBusLocked();  // run by EndWait
      // Given up: its answer, if one comes, is dropped.
      if (!st.worker->conn->Abandon(&st)) return;
      st.result = CancelledResult();
      st.worker->metrics.TransmitAbandoned();
    };
  }
  st.started_ns = Metrics::Now();
  if (st.activity != nullptr) {
    // Queued until the call goes out (Build): at once as a rule.
    st.activity->CountTransmit();
    st.activity->Set(JobActivity::State::kQueued, st.started_ns);
  }
  st.starting = true;
  Error started = st.worker->conn->StartCall(&st);
  st.starting = false;
  if (Error e = std::move(started)) {
    st.worker->metrics.TransmitEnded(st.started_ns, true);
    st.wait.reset();
    st.result.err = std::move(e);
    return false;  // not sent: go on at once with the error
  }
  if (job != nullptr) {
    sync::MutexLock lock(job->mu);
    job->wait = st.wait;
  }
  return true;
}

TransmitResult TransmitAwaiter::await_resume() {
  log::JobScope::Resume(state_->log_job);
  CurrentJob::ResumeActivity(state_->activity);
  return std::move(state_->result);
}

TransmitAwaiter Worker::TransmitAsync(const std::string& addr, std::string id,
                                      const std::string& responseTo, const StringMap& metadata,
                                      std::span<const uint8_t> data) {
  auto st = std::make_unique<TransmitAwaiter::State>();
  st->worker = impl_.get();
  st->addr = &addr;
  st->id = std::move(id);
  st->responseTo = &responseTo;
  st->metadata = &metadata;
  st->data = data;
  return TransmitAwaiter(std::move(st));
}

SleepAwaiter::SleepAwaiter(Worker* w, std::chrono::nanoseconds d)
    : worker_(w),
      d_(d),
      job_(CurrentJob::Get()),
      log_job_(log::JobScope::Current()),
      activity_(CurrentJob::Activity()) {}

bool SleepAwaiter::await_ready() const noexcept {
  return d_.count() <= 0 || (job_ != nullptr && job_->fired.load(std::memory_order_acquire));
}

SleepEnd SleepAwaiter::await_resume() const noexcept {
  log::JobScope::Resume(log_job_);
  CurrentJob::ResumeActivity(activity_);
  return job_ != nullptr && job_->fired.load(std::memory_order_acquire) ? SleepEnd::kCancelled
                                                                        : SleepEnd::kElapsed;
}

bool SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  Worker::Impl* impl = worker_->impl_.get();
  if (!impl->Connected()) return false;
  // An asynchronous job runs on the I/O thread, inside its resumption.
  impl->AssertBusLocked();
  const auto usec = std::chrono::ceil<std::chrono::microseconds>(d_).count();
  const uint64_t now = MonotonicUsec();
  const uint64_t deadline = now + static_cast<uint64_t>(usec);
  if (activity_ != nullptr) {
    activity_->Set(JobActivity::State::kAsleep, now * 1000, deadline * 1000);
  }
  if (job_ == nullptr) {
    impl->conn->AddTimer(deadline, [impl, h] {
      impl->AssertBusLocked();
      impl->ResumeJob(h);
    });
    return true;
  }
  // A cancellable job: the pause ends at its deadline or at a cancel,
  // whichever comes first.
  auto wait = std::make_shared<AsyncWait>();
  wait->waiting = h;
  wait->job = job_->shared_from_this();
  impl->conn->AddTimer(deadline, [impl, wait] {
    impl->AssertBusLocked();
    impl->EndWait(*wait, false);
  });
  sync::MutexLock lock(job_->mu);
  job_->wait = std::move(wait);  // once the pause is sure to end
  return true;
}

}  // namespace tarnwick::worker
