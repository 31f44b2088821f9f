#include <signal.h>

#include <string>

#include <tarnwick/base/error.h>
#include <tarnwick/base/types.h>
#include <tarnwick/log/log.h>
#include <tarnwick/worker/job.h>
#include <tarnwick/worker/signal_queue.h>
#include <tarnwick/worker/worker.h>

using namespace tarnwick;

// Runs on the library's bus thread once BEGIN and the Dispatch reply have
// gone out; END follows when it returns, whatever it returns. The arguments
// are the library's, kept until the job has ended: read them after any
// co_await.
worker::Job Hello(worker::Worker& w, const std::string& addr, const std::string& id,
                  const std::string& /*responseTo*/, const StringMap& metadata,
                  const worker::Payload& data) {
  // The answer is a message of its own: a fresh id, in response to `id`.
  auto [answer_id, id_err] = worker::NewUUID();
  if (id_err) co_return id_err;
  const worker::TransmitResult r = co_await w.TransmitAsync(addr, answer_id, id, metadata, data);
  co_return r.err;  // an error is logged ("cannot call rx: ..."), END still follows
}

int main() {
  // First, before anything starts a thread: SIGTERM and SIGINT go to the
  // queue that Connect waits on instead of ending the process.
  worker::SignalQueue quit;
  if (Error e = quit.Deliver({SIGTERM, SIGINT})) {
    log::Err("cannot handle signals: " + e.Text());
    return 1;
  }
  auto [w, err] = worker::NewWorker("hello", /*remoteContent=*/false, {{"Version", "1"}},
                                    worker::AsyncCancelRxFunc(), Hello, /*eventHandler=*/nullptr);
  if (err) {
    log::Err("cannot create worker: " + err.Text());
    return 1;
  }
  // Serves until a signal arrives on `quit`, then announces STOPPED.
  if (Error e = w->Connect(quit)) {
    log::Err("cannot connect: " + e.Text());
    return 1;
  }
  return 0;
}
