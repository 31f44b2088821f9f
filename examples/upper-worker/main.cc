// upper-worker: an example worker on the Tarnwick worker library. It serves
// the directive "upper": every dispatched message goes back to the
// dispatcher once, with its data upper-cased (ASCII letters; other bytes stay
// as they are) and its metadata unchanged.
//
//   upper-worker [-v]
//
// It connects to the session bus when DBUS_SESSION_BUS_ADDRESS is set, else
// to the system bus, owns com.orvane.Tarnwick1.Worker1.upper, and runs until
// SIGTERM or SIGINT. -v logs every message it handles.
#include <signal.h>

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

Bytes Upper(const worker::Payload& data) {
  Bytes out;
  out.reserve(data.size());
  for (uint8_t b : data) {
    out.push_back(b >= 'a' && b <= 'z' ? static_cast<uint8_t>(b - 'a' + 'A') : b);
  }
  return out;
}

// The message handler, a coroutine: it runs on the library's bus thread,
// right after the library has answered the call and announced BEGIN, and
// suspends (costing no thread) while it waits for the dispatcher's answer;
// END follows when it returns. It must never block: a handler that has to
// call something blocking is written as a plain function returning Error
// instead (the library runs those on threads of their own), with
// w.Transmit(...) in place of co_await w.TransmitAsync(...).
// Its arguments are the library's, kept until the job has ended, so it takes
// them by reference and may read them after any co_await.
worker::Job HandleUpper(worker::Worker& w, const std::string& addr, const std::string& id,
                        const std::string& responseTo, const StringMap& metadata,
                        const worker::Payload& data) {
  (void)responseTo;
  if (log::Enabled(log::Level::kInfo)) {
    log::Info("message " + Quote(id) + " from " + Quote(addr) + ": " + FormatBytes(data.chars()));
  }
  // The answer is a message of its own, in response to the one received.
  auto [answer_id, id_err] = worker::NewUUID();
  if (id_err) co_return Error::Wrap("cannot make message id: ", id_err);
  const worker::TransmitResult result =
      co_await w.TransmitAsync(addr, answer_id, id, metadata, Upper(data));
  if (result.err) co_return Error::Wrap("cannot call Transmit: ", result.err);
  if (log::Enabled(log::Level::kInfo)) {
    log::Info("dispatcher answered " + std::to_string(result.code));
  }
  co_return Error();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "-v") != 0)) {
    log::Err("usage: upper-worker [-v]");
    return 2;
  }
  log::SetLevel(argc == 2 ? log::Level::kInfo : log::Level::kError);

  // First, before anything starts a thread: SIGTERM and SIGINT go to the
  // queue that Connect waits on instead of ending the process.
  worker::SignalQueue quit;
  if (Error e = quit.Deliver({SIGTERM, SIGINT})) {
    log::Err("cannot handle signals: " + e.Text());
    return 1;
  }

  // No cancel handler: every message is answered at once, so there is
  // nothing to cancel, and the library refuses Cancel calls. No dispatcher
  // event handler either.
  auto [w, err] = worker::NewWorker("upper", /*remoteContent=*/false, {{"Version", "1"}},
                                    worker::AsyncCancelRxFunc(), HandleUpper,
                                    /*eventHandler=*/nullptr);
  if (err) {
    log::Err("cannot create worker: " + err.Text());
    return 1;
  }
  if (Error e = w->Connect(quit)) {
    log::Err("cannot connect: " + e.Text());
    return 1;
  }
  return 0;
}
