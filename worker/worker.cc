// The public Worker: NewWorker, and each call forwarded to the Worker's
// Impl (worker/worker_impl.h), where the work is done.
#include "tarnwick/worker/worker.h"

#include <memory>
#include <string>
#include <utility>

#include "tarnwick/worker/cancel.h"
#include "worker/bus_connection.h"
#include "worker/object_path.h"
#include "worker/service_notify.h"
#include "worker/task_pool.h"
#include "worker/worker_impl.h"

namespace tarnwick::worker {

Result<std::unique_ptr<Worker>> NewWorker(std::string directive, bool remoteContent,
                                          StringMap features, CancelRxFunc cancelRx, RxFunc rx,
                                          EventHandlerFunc eventHandler) {
  if (directive.find('-') != std::string::npos) {
    return {nullptr, Error::New("invalid directive '" + directive + "'")};
  }
  // Any other directive that cannot form the names would fail only in Connect.
  if (Error e = ipc::CheckDirective(directive)) return {nullptr, e};
  std::unique_ptr<Worker> w(new Worker());
  Worker::Impl& impl = *w->impl_;
  impl.objectPath = CleanPath(std::string(ipc::kWorkerObjectPathPrefix) + "/" + directive);
  impl.busName = ipc::WorkerBusName(directive);
  impl.directive = std::move(directive);
  {
    sync::MutexLock lock(impl.features_mu);
    impl.features = std::move(features);
  }
  impl.remoteContent = remoteContent;
  impl.rx = std::move(rx);
  impl.cancelRx = std::move(cancelRx);
  impl.eventHandler = std::move(eventHandler);
  return {std::move(w), Error()};
}

Result<std::unique_ptr<Worker>> NewWorker(std::string directive, bool remoteContent,
                                          StringMap features, AsyncCancelRxFunc cancelRx,
                                          AsyncRxFunc rx, EventHandlerFunc eventHandler) {
  auto [w, err] = NewWorker(std::move(directive), remoteContent, std::move(features),
                            CancelRxFunc(), RxFunc(), std::move(eventHandler));
  if (err) return {nullptr, err};
  w->impl_->async_rx = std::move(rx);
  w->impl_->async_cancel_rx = std::move(cancelRx);
  return {std::move(w), Error()};
}

// The public Worker: each call goes to its Impl.
Worker::Worker() : impl_(std::make_unique<Impl>(*this)) {}

Worker::~Worker() {
  // The Impl stays in place until the work is over: blocking handlers still
  // running may call the Worker meanwhile.
  impl_->Shutdown();
}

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
TransmitResult Worker::Transmit(const std::string& addr, const std::string& id,
                                const std::string& responseTo, const StringMap& metadata,
                                const Bytes& data) {
  return impl_->Transmit(addr, id, responseTo, metadata, data);
}
void Worker::SetMaxMessageSize(size_t bytes) { impl_->max_message_size = bytes; }
void Worker::SetStopDeadline(std::chrono::milliseconds deadline) {
  impl_->stop_deadline = deadline;
}
void Worker::SetMaxJobs(size_t jobs) { impl_->max_jobs = jobs > 0 ? jobs : 1; }
void Worker::SetMaxJobMemory(size_t bytes) { impl_->max_job_memory = bytes > 0 ? bytes : 1; }
size_t Worker::JobMemory() const { return impl_->JobMemory(); }
size_t Worker::RunningHandlers() const { return impl_->running.load(std::memory_order_relaxed); }
uint64_t Worker::ServedMessages() const { return impl_->served.load(std::memory_order_relaxed); }
size_t Worker::CallsInFlight() const { return impl_->CallsInFlight(); }
size_t Worker::CallsQueued() const { return impl_->CallsQueued(); }
size_t Worker::CallsOnFormerDispatchers() const { return impl_->CallsOnFormerDispatchers(); }
const std::string& Worker::Directive() const { return impl_->directive; }
const std::string& Worker::ObjectPath() const { return impl_->objectPath; }
const std::string& Worker::BusName() const { return impl_->busName; }

Worker::Impl::Impl(Worker& owner) : owner(owner), tasks(std::make_unique<TaskPool>()) {}

}  // namespace tarnwick::worker
