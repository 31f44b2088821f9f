// The public Worker: NewWorker, and each call forwarded to the Worker's
// Impl (worker/worker_impl.h), where the work is done.
#include "tarnwick/worker/worker.h"

#include <memory>
#include <string>
#include <utility>

#include "tarnwick/worker/cancel.h"
#include "worker/bus/bus_connection.h"
#include "worker/object_path.h"
#include "worker/service_notify.h"
#include "worker/task_pool.h"
#include "worker/worker_impl.h"

namespace tarnwick::worker {

namespace {

// Why NewWorker refuses `directive`, or nothing.
Error CheckNewDirective(const std::string& directive) {
  // The result is compared with npos because a dash at the very start gives index 0, which would
  // read as false. So "-echo" and "my-echo" are both refused here, while "echo" goes on to
  // ipc::CheckDirective.
  if (directive.find('-') != std::string::npos) {
    return Error::WithCode(ErrorCode::kInvalidArgument, "invalid directive '" + directive + "'");
  }
  // Any other directive that cannot form the names would fail only in Connect.
  return ipc::CheckDirective(directive);
}

}  // namespace

Result<std::unique_ptr<Worker>> NewWorker(std::string directive, bool remoteContent,
                                          StringMap features, CancelRxFunc cancelRx, RxFunc rx,
                                          EventHandlerFunc eventHandler) {
  // The check comes before anything is built because the Impl constructor derives the object path
  // and bus name from the directive and has no way to return an error.
  if (Error e = CheckNewDirective(directive)) return {nullptr, e};
  // Plain new, since the constructor is private and std::make_unique could not reach it.
  std::unique_ptr<Worker> w(new Worker());
  Worker::Impl::Handlers handlers;
  handlers.rx = std::move(rx);
  handlers.cancelRx = std::move(cancelRx);
  handlers.eventHandler = std::move(eventHandler);
  // The Impl keeps a reference to *w. Moving the unique_ptr out to the caller leaves the Worker at
  // the same heap address, so that reference stays valid.
  w->impl_ = std::make_unique<Worker::Impl>(*w, std::move(directive), remoteContent,
                                            std::move(features), std::move(handlers));
  return {std::move(w), Error()};
}

// The same steps for asynchronous handlers: only the async pair of Handlers is filled, so rx and
// cancelRx stay empty in the Impl.
Result<std::unique_ptr<Worker>> NewWorker(std::string directive, bool remoteContent,
                                          StringMap features, AsyncCancelRxFunc cancelRx,
                                          AsyncRxFunc rx, EventHandlerFunc eventHandler) {
  if (Error e = CheckNewDirective(directive)) return {nullptr, e};
  std::unique_ptr<Worker> w(new Worker());
  Worker::Impl::Handlers handlers;
  handlers.async_rx = std::move(rx);
  handlers.async_cancel_rx = std::move(cancelRx);
  handlers.eventHandler = std::move(eventHandler);
  w->impl_ = std::make_unique<Worker::Impl>(*w, std::move(directive), remoteContent,
                                            std::move(features), std::move(handlers));
  return {std::move(w), Error()};
}

// The public Worker: each call goes to its Impl, which NewWorker makes.
Worker::Worker() = default;

// The null test covers a Worker destroyed before it got its Impl, as when building the Impl throws
// inside NewWorker.
Worker::~Worker() {
  // The Impl stays in place until the work is over: blocking handlers still
  // running may call the Worker meanwhile.
  if (impl_) impl_->Shutdown();
}

// The forwarding calls use impl_ without a test, because NewWorker hands out a Worker only after
// its Impl is set.
Error Worker::Connect(SignalQueue& quit) { return impl_->Connect(quit); }
Error Worker::Disconnect(std::chrono::milliseconds deadline) { return impl_->Disconnect(deadline); }
Error Worker::EmitEvent(ipc::WorkerEventName name, const std::string& messageID,
                        const std::string& responseTo, const StringMap& data) {
  return impl_->EmitEvent(name, messageID, responseTo, data);
}
Error Worker::SetFeature(const std::string& name, const std::string& value) {
  return impl_->SetFeature(name, value);
}
std::string Worker::GetFeature(const std::string& name) { return impl_->GetFeature(name); }
// Blocks the calling thread until the answer arrives. The I/O thread needs the bus lock to run the
// worker's code, so a caller must not hold that lock here.
TransmitResult Worker::Transmit(const std::string& addr, const std::string& id,
                                const std::string& responseTo, const StringMap& metadata,
                                const Bytes& data) {
  return impl_->Transmit(addr, id, responseTo, metadata, data);
}

// The setters: each changes its setting under setup_mu, unless Connect has
// begun (see Worker::Impl::setup_mu).
Error Worker::SetMaxMessageSize(size_t bytes) {
  // The lock spans both the test and the write. Connect sets connect_began under the same lock, so
  // it cannot begin between the two and find a setting still changing.
  sync::MutexLock lock(impl_->setup_mu);
  if (Error e = impl_->RefuseOnceConnecting("SetMaxMessageSize")) return e;
  // Zero is stored as it is, because here it means a limit chosen by the kind of bus.
  impl_->max_message_size = bytes;
  return Error();
}
Error Worker::SetStopDeadline(std::chrono::milliseconds deadline) {
  sync::MutexLock lock(impl_->setup_mu);
  if (Error e = impl_->RefuseOnceConnecting("SetStopDeadline")) return e;
  impl_->stop_deadline = deadline;
  return Error();
}
Error Worker::SetMaxJobs(size_t jobs) {
  sync::MutexLock lock(impl_->setup_mu);
  if (Error e = impl_->RefuseOnceConnecting("SetMaxJobs")) return e;
  // Zero does not mean unlimited: SetMaxJobs(0) stores 1, and SetMaxJobs(8) stores 8.
  impl_->max_jobs = jobs > 0 ? jobs : 1;
  return Error();
}
Error Worker::SetMaxJobMemory(size_t bytes) {
  sync::MutexLock lock(impl_->setup_mu);
  if (Error e = impl_->RefuseOnceConnecting("SetMaxJobMemory")) return e;
  // Raised to at least 1 byte, as with the job count, so zero cannot be used to switch the bound
  // off.
  impl_->max_job_memory = bytes > 0 ? bytes : 1;
  return Error();
}

// The caller holds setup_mu, which already orders this read after Connect's write of the flag, so
// a relaxed load is enough. The setter's name opens the message, as in "SetMaxJobs: the settings
// cannot change...".
Error Worker::Impl::RefuseOnceConnecting(const char* setter) const {
  if (!connect_began.load(std::memory_order_relaxed)) return Error();
  return Error::WithCode(
      ErrorCode::kInternal,
      std::string(setter) + ": the settings cannot change once Connect has begun");
}

size_t Worker::JobMemory() const { return impl_->JobMemory(); }
// Read without a lock, so the count may be out of date by the time the caller sees it, and it
// forms no consistent snapshot with ServedMessages.
size_t Worker::RunningHandlers() const { return impl_->running.load(std::memory_order_relaxed); }
uint64_t Worker::ServedMessages() const { return impl_->served.load(std::memory_order_relaxed); }
size_t Worker::CallsInFlight() const { return impl_->CallsInFlight(); }
size_t Worker::CallsQueued() const { return impl_->CallsQueued(); }
size_t Worker::CallsOnFormerDispatchers() const { return impl_->CallsOnFormerDispatchers(); }
// This and the next two getters return references into const members of the Impl. They need no
// lock, but the references are valid only while the Worker lives.
const std::string& Worker::Directive() const { return impl_->directive; }
const std::string& Worker::ObjectPath() const { return impl_->objectPath; }
const std::string& Worker::BusName() const { return impl_->busName; }

// Members are initialized in the order the struct declares them, so directive must stay declared
// ahead of objectPath and busName. Both read this->directive because the parameter of the same
// name has been moved from by then. For "echo" the path is the prefix, a slash and "echo", with
// any doubled slash collapsed by CleanPath.
Worker::Impl::Impl(Worker& owner, std::string directive, bool remoteContent, StringMap features,
                   Handlers handlers)
    : owner(owner),
      directive(std::move(directive)),
      objectPath(CleanPath(std::string(ipc::kWorkerObjectPathPrefix) + "/" + this->directive)),
      busName(ipc::WorkerBusName(this->directive)),
      remoteContent(remoteContent),
      rx(std::move(handlers.rx)),
      cancelRx(std::move(handlers.cancelRx)),
      async_rx(std::move(handlers.async_rx)),
      async_cancel_rx(std::move(handlers.async_cancel_rx)),
      eventHandler(std::move(handlers.eventHandler)),
      tasks(std::make_unique<TaskPool>()),
      features(std::move(features)) {}

}  // namespace tarnwick::worker
