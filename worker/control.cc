// The operators' control: ipc::kControlInterface at the worker's object
// path, beside the metrics and outside the worker's fixed introspection
// document.
//
//   Quiet()          new Dispatch calls are refused with ipc::kQuietErrorName
//                    before BEGIN; running jobs go on, Cancel is served
//   Resume()         undoes Quiet
//   CancelJob(s id)  cancels the newest running Dispatch job under `id`
//                    through the library's cancellation: the worker's own
//                    registry (EnableCancel) or the program's
//                    (CancelThrough)
//
// Only root may call them: the packaged bus policy lets no one else send
// them, and the worker asks the bus for the caller's uid before it acts, as
// the log settings' Set does. Nothing here survives the process. Runs on the
// I/O thread with the bus lock held and never blocks: the uid is asked of
// the bus asynchronously, past the calls a slow dispatcher holds.
#include <optional>
#include <string>

#include "ipc/control.h"
#include "tarnwick/base/format.h"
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

}  // namespace

void Worker::Impl::ServeControl(Message& m, std::string_view member) {
  std::string id;
  if (member != kQuietMember && member != kResumeMember && m.ReadString(&id)) {
    return SendError(*conn, m, ipc::kInvalidArgsErrorName, "Invalid type / number of args");
  }
  AnswerAsAdmin(
      *conn, m, "Only root may quiet, resume or cancel the jobs of this worker",
      [this, member = std::string(member), id = std::move(id)]() -> std::optional<AdminRefusal> {
        AssertBusLocked();  // as every completion runs
        std::optional<ErrorReply> refusal = Control(member, id);
        if (!refusal) return std::nullopt;
        return AdminRefusal{std::move(refusal->name), std::move(refusal->body)};
      });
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
  Error e;
  if (cancels) {
    e = CancelJobLocked(id);
  } else if (program_cancels != nullptr) {
    e = program_cancels->Cancel(id);
  } else {
    return ErrorReply{std::string(ipc::kNotSupportedErrorName),
                      "this worker cannot cancel a job: cancellation by id is not enabled"};
  }
  if (e) return ErrorReply{std::string(ipc::kFailedErrorName), e.Text()};
  if (log::Enabled(log::Level::kInfo)) log::Info("cancelled by an operator: " + Shortened(id));
  return std::nullopt;
}

}  // namespace tarnwick::worker
