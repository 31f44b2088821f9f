#include "echo.h"

#include <cstdio>
#include <ctime>

#include "tarnwick/base/format.h"
#include "tarnwick/log/log.h"

namespace tarnwick::echo {

const std::string& NowRFC3339() {
  // Made once a second, not for every echo: each send records the time, and
  // the text changes only with the second.
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now == cached_at) return cached;
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[64];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(text + n, sizeof text - n, "Z");
  } else {
    const long a = off < 0 ? -off : off;
    std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600,
                  a / 60 % 60);
  }
  cached = text;
  cached_at = now;
  return cached;
}

namespace {

// The WORKING event prints the data in full up to this size. Beyond it the
// printout (about four bytes of text per byte) would outgrow what a bus
// carries in one message, and a bus drops a connection that sends more:
// such data is shown by its first bytes and "...".
constexpr size_t kWorkingDataShown = size_t{1} << 20;

// The WORKING event's data: {"message": "echoing [..bytes..]"}. One map per
// thread serves every job in turn (jobs run on the I/O thread, one at a
// time): its entry and the text's buffer are made once, not for every echo.
// The buffer keeps the size of the longest text so far, at most the
// printout of kWorkingDataShown bytes (about 4 MB): writing megabytes into
// fresh memory for every large echo costs more than the text itself.
const StringMap& WorkingData(const worker::Payload& data) {
  thread_local StringMap working{{"message", ""}};
  std::string& text = working.begin()->second;
  const bool cut = data.size() > kWorkingDataShown;
  text.assign("echoing ");
  AppendFormattedBytes(text, data.chars().substr(0, kWorkingDataShown));
  if (cut) text.insert(text.size() - 1, " ...");
  return working;
}

}  // namespace

worker::AsyncRxFunc EchoService::Handler() {
  return [this](worker::Worker& worker, const std::string& addr, const std::string& id,
                const std::string& responseTo, const StringMap& metadata,
                const worker::Payload& data) {
    return echo(worker, addr, id, responseTo, metadata, data);
  };
}

worker::AsyncCancelRxFunc EchoService::CancelHandler() {
  return
      [this](worker::Worker& worker, const std::string& directive, const std::string& id,
             const std::string& cancelID) { return cancelEcho(worker, directive, id, cancelID); };
}

worker::Job EchoService::echo(worker::Worker& worker, const std::string& addr,
                              const std::string& id, const std::string& responseTo,
                              const StringMap& metadata, const worker::Payload& data) {
  {
    Error e = worker.EmitEvent(ipc::WorkerEventName::kWorking, id, responseTo, WorkingData(data));
    if (e) co_return Error::Wrap("cannot call EmitEvent: ", e);
  }
  // Under the job's own id argument, which lives as long as the job.
  worker::CancelRegistration registration = running_echoes_.Register(id);

  for (int64_t index = 0; index < settings_.loop; ++index) {
    if (settings_.sleep > Duration::zero()) {
      if (log::Enabled(log::Level::kInfo)) {
        log::Info("sleeping: " + FormatDuration(settings_.sleep));
      }
      co_await worker.Sleep(settings_.sleep);
    }
    // Our own token, not whatever the registry holds under the id now: a
    // later job under the same id has its own, and a cancel fired for us
    // before it came must still stop us.
    if (registration.Cancelled()) {
      if (log::Enabled(log::Level::kTrace))
        log::Trace("canceled echo message id: " + Shortened(id));
      break;
    }
    if (Error e = co_await sendEchoMessage(worker, addr, id, responseTo, metadata, index, data)) {
      registration.Unregister();
      co_return e;
    }
  }
  log::Trace("deleting channel from map");
  registration.Unregister();
  co_return Error();
}

worker::Job EchoService::sendEchoMessage(worker::Worker& worker, const std::string& addr,
                                         const std::string& id, const std::string& responseTo,
                                         const StringMap& metadata, int64_t index,
                                         const worker::Payload& data) {
  (void)responseTo;  // the echo answers the received message, not what it answered
  auto [newID, id_err] = worker::NewUUID();
  if (id_err) co_return Error::Wrap("cannot make message id: ", id_err);
  auto [code, responseMetadata, responseData, err] =
      co_await worker.TransmitAsync(addr, std::move(newID), id, metadata, data);
  if (err) co_return Error::Wrap("cannot call Transmit: ", err);
  if (log::Enabled(log::Level::kInfo)) {
    log::Info("responseCode = " + std::to_string(code));
    log::Info("responseMetadata = " + Shortened(FormatStringMap(responseMetadata)));
    log::Info("responseData = " + Shortened(FormatBytes(responseData)));
    log::Info("message " + std::to_string(index + 1) + " of " + std::to_string(settings_.loop));
  }
  if (Error e = worker.SetFeature("DispatchedAt", NowRFC3339())) {
    co_return Error::Wrap("cannot set feature: ", e);
  }
  co_return Error();
}

worker::Job EchoService::cancelEcho(worker::Worker& worker, const std::string& directive,
                                    const std::string& id, const std::string& cancelID) {
  (void)worker;
  (void)directive;
  (void)id;
  if (log::Enabled(log::Level::kInfo))
    log::Info("cancelling message with id " + Shortened(cancelID));
  // Fails for an id with no running job; a second cancel of a running job
  // succeeds too.
  co_return running_echoes_.Cancel(cancelID);
}

}  // namespace tarnwick::echo
