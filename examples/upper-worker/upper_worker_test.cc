// A test of upper-worker written with the Tarnwick test kit alone, as a
// worker's author would write one: the program itself runs as a child on a
// private bus (dbus-daemon, or dbus-broker with TARNWICK_TEST_BUS=dbus-broker),
// and a dispatcher double on the same bus dispatches to it and records what it
// sends back. No test framework is needed; each check prints a line, and the
// exit status is 0 only when all passed.
//
//   upper-worker-test PATH-TO-UPPER-WORKER
#include <tarnwick/base/types.h>
#include <tarnwick/testing/bus_daemon.h>
#include <tarnwick/testing/dispatcher_double.h>
#include <tarnwick/testing/worker_process.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using tarnwick::Bytes;
using tarnwick::Error;
using tarnwick::testing::DispatcherDouble;
using tarnwick::testing::PrivateBus;
using tarnwick::testing::WorkerProcess;

int failures = 0;

void Check(bool ok, const std::string& what, const std::string& detail = "") {
  std::cout << (ok ? "ok   " : "FAIL ") << what << "\n";
  if (!ok) {
    ++failures;
    if (!detail.empty()) std::cout << "     " << detail << "\n";
  }
}

// Checks that `e` is no error.
void Check(const Error& e, const std::string& what) { Check(!e, what, e ? e.Text() : ""); }

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: upper-worker-test PATH-TO-UPPER-WORKER\n";
    return 2;
  }
  auto [bus, bus_err] = PrivateBus::Start();
  if (bus_err) {
    std::cerr << "cannot start a private bus: " << bus_err.Text() << "\n";
    return 1;
  }
  std::cout << "on " << tarnwick::testing::BusName(bus->kind()) << "\n";
  auto [dispatcher, dispatcher_err] = DispatcherDouble::Start(bus->address());
  if (dispatcher_err) {
    std::cerr << "cannot start the dispatcher double: " << dispatcher_err.Text() << "\n";
    return 1;
  }
  Check(dispatcher->WatchEvents(), "the dispatcher watches the worker's events");
  auto [worker, worker_err] = WorkerProcess::Start({argv[1], "-v"}, bus->address());
  if (worker_err) {
    std::cerr << worker_err.Text() << "\n";
    return 1;
  }
  Check(dispatcher->AwaitEvent(DispatcherDouble::kStarted, "", 10s),
        "the worker announces STARTED");

  // The echo: one Transmit in response to m1, with the data upper-cased and
  // the metadata as sent.
  auto reply = dispatcher->Dispatch("upper", "m1", B("Hello, World 42! ~z{a}"), {{"lang", "en"}});
  Check(reply.ok, "Dispatch m1 is accepted", reply.ToString());
  Check(dispatcher->AwaitEvent(DispatcherDouble::kEnd, "m1", 10s), "m1 ends");
  Check(dispatcher->AwaitTransmits(1, 10s), "m1 is echoed");
  auto transmits = dispatcher->Transmits();
  if (!transmits.empty()) {
    const auto& t = transmits[0];
    Check(S(t.data) == "HELLO, WORLD 42! ~Z{A}", "the echo is upper-cased", "got " + S(t.data));
    Check(t.addr == "upper" && t.response_to == "m1" && !t.id.empty(),
          "the echo is addressed to upper, in response to m1",
          "addr=" + t.addr + " response_to=" + t.response_to + " id=" + t.id);
    Check(t.metadata == tarnwick::StringMap{{"lang", "en"}}, "the metadata comes back unchanged");
  }

  // Refusals. The worker has no cancel handler: it refuses Cancel.
  reply = dispatcher->Cancel("upper", "c1", "m1");
  Check(!reply.ok && !reply.error_name.empty(), "Cancel is refused with an error",
        reply.ToString());
  // The dispatcher refuses the echo of m2: the worker says so, ends m2 and
  // goes on serving (m3 is echoed).
  dispatcher->AnswerNext(
      DispatcherDouble::TransmitAnswer::Fail("org.example.Error.Busy", "dispatcher busy"));
  reply = dispatcher->Dispatch("upper", "m2", B("x"));
  Check(reply.ok, "Dispatch m2 is accepted", reply.ToString());
  Check(dispatcher->AwaitEvent(DispatcherDouble::kEnd, "m2", 10s), "m2 ends after the refusal");
  reply = dispatcher->Dispatch("upper", "m3", B("y"));
  Check(reply.ok, "Dispatch m3 is accepted", reply.ToString());
  Check(dispatcher->AwaitTransmits(3, 10s), "m3 is echoed after the refused m2");
  transmits = dispatcher->Transmits();
  Check(transmits.size() == 3 && S(transmits[2].data) == "Y", "m3's echo is upper-cased");

  // The stop: SIGTERM, STOPPED, exit status 0; the refused echo is on
  // standard error.
  const int status = worker->Stop(10s);
  Check(status == 0, "the worker exits with status 0 on SIGTERM",
        "status " + std::to_string(status) + ", stderr:\n" + worker->Stderr());
  Check(dispatcher->AwaitEvent(DispatcherDouble::kStopped, "", 10s),
        "the worker announces STOPPED");
  Check(worker->Stderr().find("dispatcher busy") != std::string::npos,
        "the worker logs the dispatcher's refusal", worker->Stderr());

  std::cout << (failures == 0 ? "all passed" : std::to_string(failures) + " failed") << "\n";
  return failures == 0 ? 0 : 1;
}
