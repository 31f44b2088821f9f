// The operators' control: ipc::kControlInterface at the worker's object
// path, beside the metrics and outside the worker's fixed introspection
// document.
//
//   Quiet()          new Dispatch calls are refused with ipc::kQuietErrorName
//                    before BEGIN; running jobs go on, Cancel is served
//   Resume()         undoes Quiet
//   CancelJob(s id)  cancels the newest running Dispatch job under `id`
//                    through the library's cancellation (EnableCancel)
//
// Only root may call them: the packaged bus policy lets no one else send
// them, and the worker asks the bus for the caller's uid before it acts, as
// the log settings' Set does. Nothing here survives the process. Runs on the
// I/O thread with the bus lock held and never blocks: the uid is asked of
// the bus asynchronously, past the calls a slow dispatcher holds.
#include <memory>
#include <string>

#include "ipc/control.h"
#include "tarnwick/ipc/errors.h"
#include "tarnwick/log/log.h"
#include "worker/bus/bus_connection.h"
#include "worker/log_control.h"
#include "worker/worker_impl.h"

namespace tarnwick::worker {

namespace {

using ipc::kQuietMember;
using ipc::kResumeMember;

void SendError(BusConnection& conn, const Message& call, std::string_view name,
               const std::string& body) {
  auto [r, e] = conn.NewMethodError(call, name.data(), &body);
  if (!e) e = conn.Send(r);
  if (e) log::Debug("cannot send error reply: " + e.Text());
}

// A control call waiting for the bus to tell the caller's uid. Owns itself:
// deleted once completed (or when the call cannot be made).
template <typename Impl>
class ControlWaiter : public CallWaiter {
 public:
  ControlWaiter(Impl& impl, BusConnection& conn, Message call, std::string member, std::string id)
      : impl_(impl),
        conn_(conn),
        call_(std::move(call)),
        sender_(call_.Sender()),
        member_(std::move(member)),
        id_(std::move(id)) {
    // An operator steps in exactly when the worker is stuck on a slow
    // dispatcher: ask the bus itself, past the calls queued for it.
    to_bus = true;
  }

  Result<Message> Build() override {
    auto [m, e] = conn_.NewMethodCall(ipc::kBusDriverName.data(), ipc::kBusDriverPath.data(),
                                      ipc::kBusDriverInterface.data(), "GetConnectionUnixUser");
    if (!e) e = m.AppendString(sender_);
    return {std::move(m), e};
  }

  void Complete(Message reply, Error err) override {
    std::unique_ptr<ControlWaiter> self(this);
    BusConnection& conn = conn_;
    uint32_t uid = 0;
    if (!err) err = reply.ReadU32(&uid);
    if (err) {
      // Without knowing who asks, nothing is done.
      return SendError(conn, call_, ipc::kFailedErrorName,
                       "cannot tell the caller's uid: " + err.Text());
    }
    if (uid != AdminUid()) {
      return SendError(conn, call_, ipc::kAccessDeniedErrorName,
                       "Only root may quiet, resume or cancel the jobs of this worker");
    }
    impl_.AssertBusLocked();  // as every completion runs
    if (auto refusal = impl_.Control(member_, id_)) {
      return SendError(conn, call_, refusal->name, refusal->body);
    }
    auto [r, e] = conn.NewMethodReturn(call_);
    if (!e) e = conn.Send(r);
    if (e) log::Debug("cannot send reply: " + e.Text());
  }

 private:
  Impl& impl_;
  BusConnection& conn_;
  Message call_;
  std::string sender_, member_, id_;
};

}  // namespace

void Worker::Impl::ServeControl(Message& m, std::string_view member) {
  std::string id;
  if (member != kQuietMember && member != kResumeMember && m.ReadString(&id)) {
    return SendError(*conn, m, ipc::kInvalidArgsErrorName, "Invalid type / number of args");
  }
  auto* waiter = new ControlWaiter<Impl>(*this, *conn, m.Ref(), std::string(member), std::move(id));
  if (Error e = conn->StartCall(waiter)) {
    // Complete will not run.
    delete waiter;
    SendError(*conn, m, ipc::kFailedErrorName, "cannot tell the caller's uid: " + e.Text());
  }
}

std::optional<Worker::Impl::ErrorReply> Worker::Impl::Control(std::string_view member,
                                                              const std::string& id) {
  if (member == kQuietMember || member == kResumeMember) {
    const bool now = member == kQuietMember;
    if (quiet.exchange(now, std::memory_order_relaxed) != now) {
      log::Info(now ? "quiet: new messages are refused until the worker is resumed"
                    : "resumed: new messages are accepted again");
    }
    return std::nullopt;
  }
  if (!cancels) {
    return ErrorReply{std::string(ipc::kNotSupportedErrorName),
                      "this worker cannot cancel a job: cancellation by id is not enabled"};
  }
  if (Error e = CancelJobLocked(id))
    return ErrorReply{std::string(ipc::kFailedErrorName), e.Text()};
  return std::nullopt;
}

}  // namespace tarnwick::worker
