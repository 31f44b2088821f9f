// wait-worker: an example worker whose jobs can be cancelled, on the Tarnwick
// worker library's own cancellation. It serves the directive "wait": every
// dispatched message waits 60 seconds (or the whole number of seconds in its
// metadata's "seconds"), then goes back to the dispatcher once, its data and
// metadata unchanged. A Cancel naming the message's id ends the wait at
// once, and the job ends without sending.
//
//   wait-worker [-v]
//
// It connects to the session bus when DBUS_SESSION_BUS_ADDRESS is set, else
// to the system bus, owns com.orvane.Tarnwick1.Worker1.wait, and runs until
// SIGTERM or SIGINT. -v logs what every job does.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tarnwick/base/error.h>
#include <tarnwick/base/format.h>
#include <tarnwick/base/types.h>
#include <tarnwick/log/log.h>
#include <tarnwick/worker/job.h>
#include <tarnwick/worker/signal_queue.h>
#include <tarnwick/worker/worker.h>

namespace {

using namespace tarnwick;

// How long a job waits: the metadata's "seconds" when it is a whole number
// of seconds, else a minute.
std::chrono::seconds WaitOf(const StringMap& metadata) {
  auto it = metadata.find("seconds");
  if (it != metadata.end() && !it->second.empty()) {
    char* end = nullptr;
    const long long n = std::strtoll(it->second.c_str(), &end, 10);
    if (*end == '\0' && n >= 0) return std::chrono::seconds(n);
  }
  return std::chrono::minutes(1);
}

// The message handler, a coroutine on the library's bus thread. The pause
// costs no thread; a Cancel for the message's id ends it at once with
// SleepEnd::kCancelled (the library keeps the running jobs by id: see
// <tarnwick/worker/cancel.h>), and END follows when the handler returns.
worker::Job HandleWait(worker::Worker& w, const std::string& addr, const std::string& id,
                       const std::string& responseTo, const StringMap& metadata,
                       const worker::Payload& data) {
  (void)responseTo;
  const std::chrono::seconds wait = WaitOf(metadata);
  if (log::Enabled(log::Level::kInfo)) {
    log::Info("message " + Quote(id) + " waits " + std::to_string(wait.count()) + "s");
  }
  if (co_await w.Sleep(wait) == worker::SleepEnd::kCancelled) {
    if (log::Enabled(log::Level::kInfo)) log::Info("message " + Quote(id) + " cancelled");
    co_return Error();
  }
  auto [answer_id, id_err] = worker::NewUUID();
  if (id_err) co_return Error::Wrap("cannot make message id: ", id_err);
  // A cancel that comes while the dispatcher has not answered ends this wait
  // too, with an error of the code kCancelled: not a failure here.
  const worker::TransmitResult result =
      co_await w.TransmitAsync(addr, answer_id, id, metadata, data);
  if (result.err.Code() == ErrorCode::kCancelled) co_return Error();
  if (result.err) co_return Error::Wrap("cannot call Transmit: ", result.err);
  co_return Error();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "-v") != 0)) {
    log::Err("usage: wait-worker [-v]");
    return 2;
  }
  log::SetLevel(argc == 2 ? log::Level::kInfo : log::Level::kError);

  // The signals first: threads started later inherit their blocking.
  worker::SignalQueue quit;
  if (Error e = quit.Deliver({SIGTERM, SIGINT})) {
    log::Err("cannot handle signals: " + e.Text());
    return 1;
  }
  // The library's cancel handler: a Cancel reaches the newest running job
  // under its cancel id; one for an id with no running job is logged
  // ("message with given id: ... does not exist and cannot be canceled").
  auto [w, err] = worker::NewWorker("wait", /*remoteContent=*/false, {{"Version", "1"}},
                                    worker::CancelRunningJob, HandleWait,
                                    /*eventHandler=*/nullptr);
  if (err) {
    log::Err("cannot create worker: " + err.Text());
    return 1;
  }
  // The worker keeps its running jobs by id from now on: without this the
  // cancel handler finds none.
  if (Error e = w->EnableCancel()) {
    log::Err("cannot enable cancellation: " + e.Text());
    return 1;
  }
  Error e = w->Connect(quit);
  // The process ends now: see that what was sent (STOPPED) reaches the bus.
  (void)w->Disconnect();
  if (e) {
    log::Err("cannot connect: " + e.Text());
    return 1;
  }
  return 0;
}
