// bench-sleeper: the echo worker's job, and a job that only sleeps, in one
// worker: the program bench/listing measures, with many jobs asleep in it
// while bench-loadgen drives echoes through it.
//
//   bench-sleeper
//
// A Dispatch whose metadata has "sleep" (seconds) pauses that long and
// ends, sending nothing; any other is the echo program's echo (WORKING, one
// Transmit after no pause). Serves the session bus, stops on SIGTERM.
#include <signal.h>

#include <chrono>
#include <string>

#include "echo/echo.h"
#include "tarnwick/log/log.h"
#include "tarnwick/worker/worker.h"

using namespace tarnwick;

int main() {
  log::SetLevel(log::Level::kError);
  echo::EchoService service(echo::EchoSettings{});
  const worker::AsyncRxFunc echo = service.Handler();
  worker::AsyncRxFunc rx = [&](worker::Worker& w, const std::string& addr, const std::string& id,
                               const std::string& response_to, const StringMap& metadata,
                               const worker::Payload& data) -> worker::Job {
    const auto sleep = metadata.find("sleep");
    if (sleep == metadata.end()) return echo(w, addr, id, response_to, metadata, data);
    return [](worker::Worker& w, std::chrono::seconds s) -> worker::Job {
      co_await w.Sleep(s);
      co_return Error();
    }(w, std::chrono::seconds(std::stoll(sleep->second)));
  };
  auto [w, err] = worker::NewWorker("echo", false, {{"DispatchedAt", ""}, {"Version", "1"}},
                                    service.CancelHandler(), std::move(rx), {});
  if (err) log::Fatal("bench-sleeper: " + err.Text());
  // Room for the sleeping jobs besides the load.
  if (Error e = w->SetMaxJobs(1'000'000)) log::Fatal("bench-sleeper: " + e.Text());
  worker::SignalQueue quit;
  if (Error e = quit.Deliver({SIGTERM, SIGINT})) log::Fatal("bench-sleeper: " + e.Text());
  if (Error e = w->Connect(quit)) log::Fatal("bench-sleeper: " + e.Text());
  (void)w->Disconnect(std::chrono::milliseconds(100));
  return 0;
}
