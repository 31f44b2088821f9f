/*
 * Runs the worker program given as the argument on a private bus, against a dispatcher double that
 * sends it messages and records its echoes. The double watches events before the worker starts, so
 * that STARTED cannot be missed. The first failed check ends the run with status 1.
 */
#include <tarnwick/testing/bus_daemon.h>
#include <tarnwick/testing/dispatcher_double.h>
#include <tarnwick/testing/worker_process.h>

#include <chrono>
#include <iostream>
#include <string>

using namespace std::chrono_literals;
using tarnwick::Error;
using tarnwick::testing::DispatcherDouble;
using tarnwick::testing::PrivateBus;
using tarnwick::testing::WorkerProcess;

// Returns 1, so that a check can report and leave main in one statement.
int Fail(const std::string& what) {
  std::cerr << "FAIL: " << what << "\n";
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: hello-test PATH-TO-WORKER");
  auto [bus, bus_err] = PrivateBus::Start();  // TARNWICK_TEST_BUS picks the daemon
  if (bus_err) return Fail(bus_err.Text());
  auto [dispatcher, dispatcher_err] = DispatcherDouble::Start(bus->address());
  if (dispatcher_err) return Fail(dispatcher_err.Text());
  if (Error e = dispatcher->WatchEvents()) return Fail(e.Text());
  auto [worker, worker_err] = WorkerProcess::Start({argv[1]}, bus->address());
  if (worker_err) return Fail(worker_err.Text());
  if (Error e = dispatcher->AwaitEvent(DispatcherDouble::kStarted, "", 10s)) {
    return Fail(e.Text() + "\n" + worker->Stderr());
  }

  // The dispatcher answers the first echo with an error, the next ones with 200.
  dispatcher->AnswerNext(DispatcherDouble::TransmitAnswer::Fail("org.example.Error.Busy", "busy"));
  // Waiting for END before the next Dispatch ties the error answer to m1; m2 then shows that the
  // worker still serves after a refusal.
  for (const std::string id : {"m1", "m2"}) {
    const auto reply = dispatcher->Dispatch("hello", id, {'h', 'i'}, {{"lang", "en"}});
    if (!reply.ok) return Fail("Dispatch " + id + ": " + reply.ToString());
    if (Error e = dispatcher->AwaitEvent(DispatcherDouble::kEnd, id, 10s)) return Fail(e.Text());
  }
  // The refused echo of m1 counts too: two messages, two transmits.
  if (Error e = dispatcher->AwaitTransmits(2, 10s)) return Fail(e.Text());
  for (const auto& t : dispatcher->Transmits()) {
    if (t.data != tarnwick::Bytes{'h', 'i'} || t.metadata.at("lang") != "en") {
      return Fail("echo of " + t.response_to + " is not the message as it came");
    }
  }

  if (int status = worker->Stop(10s); status != 0) {
    return Fail("exit status " + std::to_string(status) + "\n" + worker->Stderr());
  }
  // Checked after the exit, so STOPPED must have gone out before the process ended.
  if (Error e = dispatcher->AwaitEvent(DispatcherDouble::kStopped, "", 10s)) return Fail(e.Text());
  std::cout << "hello worker: all passed\n";
  return 0;
}
