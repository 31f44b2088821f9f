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

#include "base/error.h"
#include "base/format.h"
#include "base/types.h"
#include "log/log.h"
#include "worker/signal_queue.h"
#include "worker/worker.h"

namespace {

using namespace tarnwick;

Bytes Upper(const Bytes& data) {
  Bytes out = data;
  for (uint8_t& b : out) {
    if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
  }
  return out;
}

// The message handler: runs on a task of its own for every Dispatch, after
// the library has answered the call and announced BEGIN; END follows when it
// returns.
Error HandleUpper(worker::Worker& w, const std::string& addr, const std::string& id,
                  const std::string& responseTo, const StringMap& metadata, const Bytes& data) {
  (void)responseTo;
  if (log::Enabled(log::Level::kInfo)) {
    log::Info("message " + Quote(id) + " from " + Quote(addr) + ": " + FormatBytes(data));
  }
  // The answer is a message of its own, in response to the one received.
  auto [answerID, idErr] = worker::NewUUID();
  if (idErr) return Error::Wrap("cannot make message id: ", idErr);
  const worker::TransmitResult result = w.Transmit(addr, answerID, id, metadata, Upper(data));
  if (result.err) return Error::Wrap("cannot call Transmit: ", result.err);
  if (log::Enabled(log::Level::kInfo)) {
    log::Info("dispatcher answered " + std::to_string(result.code));
  }
  return Error();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "-v") != 0)) {
    log::Err("usage: upper-worker [-v]");
    return 2;
  }
  log::SetLevel(argc == 2 ? log::Level::kInfo : log::Level::kError);

  // No cancel handler: every message is answered at once, so there is
  // nothing to cancel, and the library refuses Cancel calls. No dispatcher
  // event handler either.
  auto [w, err] = worker::NewWorker("upper", /*remoteContent=*/false, {{"Version", "1"}},
                                    /*cancelRx=*/nullptr, HandleUpper, /*eventHandler=*/nullptr);
  if (err) {
    log::Err("cannot create worker: " + err.Text());
    return 1;
  }

  worker::SignalQueue quit;
  if (Error e = quit.Deliver({SIGTERM, SIGINT})) {
    log::Err("cannot handle signals: " + e.Text());
    return 1;
  }
  if (Error e = w->Connect(quit)) {
    log::Err("cannot connect: " + e.Text());
    return 1;
  }
  return 0;
}
