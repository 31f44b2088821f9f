// A worker connected to a private bus, with a dispatcher double and a client
// that watches the worker's signals; log lines are captured for assertions.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "log/log_internal.h"
#include "tarnwick/ipc/interfaces.h"
#include "tarnwick/log/log.h"
#include "tarnwick/testing/bus_daemon.h"
#include "tarnwick/testing/bus_peer.h"
#include "tarnwick/testing/dispatcher_double.h"
#include "tarnwick/worker/worker.h"

namespace tarnwick::worker {

inline constexpr auto kLong = std::chrono::seconds(20);         // for what must happen
inline constexpr auto kShort = std::chrono::milliseconds(300);  // for what must not

inline constexpr char kWorkerName[] = "com.orvane.Tarnwick1.Worker1.echo";
inline constexpr char kWorkerPath[] = "/com/orvane/Tarnwick1/Worker1/echo";
inline constexpr char kWorkerIface[] = "com.orvane.Tarnwick1.Worker1";

// The worker's event codes as a received Event carries them (a D-Bus u),
// taken from the library's own definition (ipc_test pins each number).
inline constexpr uint32_t Code(ipc::WorkerEventName name) { return static_cast<uint32_t>(name); }
inline constexpr uint32_t kBeginCode = Code(ipc::WorkerEventName::kBegin);
inline constexpr uint32_t kEndCode = Code(ipc::WorkerEventName::kEnd);
inline constexpr uint32_t kWorkingCode = Code(ipc::WorkerEventName::kWorking);
inline constexpr uint32_t kStartedCode = Code(ipc::WorkerEventName::kStarted);
inline constexpr uint32_t kStoppedCode = Code(ipc::WorkerEventName::kStopped);

// One Event signal of the worker, decoded.
struct Event {
  uint32_t code = 0;
  std::string id, response_to;
  StringMap data;
  std::string path, sender;
  uint64_t seq = 0;
};

inline std::vector<Event> EventsIn(const std::vector<testing::Recorded>& received) {
  std::vector<Event> out;
  for (const auto& r : received) {
    if (!r.IsSignal(kWorkerIface, "Event") || r.body.size() != 4) continue;
    out.push_back(Event{static_cast<uint32_t>(r.body[0].u), r.body[1].s, r.body[2].s,
                        r.body[3].AsStringMap(), r.path, r.sender, r.seq});
  }
  return out;
}

inline bool IsEvent(const testing::Recorded& r, uint32_t code) {
  return r.type == SD_BUS_MESSAGE_SIGNAL && r.member == "Event" && r.interface == kWorkerIface &&
         r.body.size() == 4 && r.body[0].u == code;
}

inline size_t CountEvents(const std::vector<testing::Recorded>& received, uint32_t code) {
  size_t n = 0;
  for (const auto& r : received) n += IsEvent(r, code);
  return n;
}

// Waits until `peer` has received at least `n` events with `code`. Looks at
// each message once: a wait for thousands of events must not re-count all
// of them on every arrival.
inline bool WaitForEventCount(testing::BusPeer& peer, uint32_t code, size_t n,
                              std::chrono::milliseconds deadline) {
  size_t seen = 0, count = 0;
  return peer.WaitFor(
      [&](const std::vector<testing::Recorded>& r) {
        if (r.size() < seen) seen = count = 0;  // cleared meanwhile
        for (; seen < r.size(); ++seen) count += IsEvent(r[seen], code);
        return count >= n;
      },
      deadline);
}

// The whole of a file's content; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A dispatched message as a test's blocking handler sees it.
struct Dispatched {
  Worker& worker;
  const std::string& addr;
  const std::string& id;
  const std::string& response_to;
  const StringMap& metadata;
  const Bytes& data;
};

// A blocking message handler (RxFunc) made from a function of no argument,
// or of the Dispatched message, for the many tests that need few of the six arguments:
//   o.rx = Rx([&] { ++calls; return Error(); });
//   o.rx = Rx([](const Dispatched& m) { return m.worker.Transmit(m.addr, ...).err; });
template <typename F>
RxFunc Rx(F f) {
  return [f = std::move(f)](Worker& worker, const std::string& addr, const std::string& id,
                            const std::string& response_to, const StringMap& metadata,
                            const Bytes& data) -> Error {
    if constexpr (std::is_invocable_v<const F&>) {
      return f();
    } else {
      return f(Dispatched{worker, addr, id, response_to, metadata, data});
    }
  };
}

struct WorkerOptions {
  std::string directive = "echo";
  bool remote_content = false;
  StringMap features = {{"DispatchedAt", ""}, {"Version", "1"}};
  RxFunc rx = Rx([] { return Error(); });
  CancelRxFunc cancel_rx;
  EventHandlerFunc event_handler;
  // When set, the worker gets the asynchronous forms instead (rx and
  // cancel_rx are then unused).
  AsyncRxFunc async_rx;
  AsyncCancelRxFunc async_cancel_rx;
  // The largest message the worker sends; 0 keeps the default.
  size_t max_message_size = 0;
  // How long a stop waits for running jobs; negative keeps the default.
  std::chrono::milliseconds stop_deadline{-1};
  // Cancellation by id (Worker::EnableCancel).
  bool enable_cancel = false;
  // The most handlers at once (Worker::SetMaxJobs); 0 keeps the default.
  size_t max_jobs = 0;
  // A program's registry that operators cancel through (Worker::CancelThrough).
  CancelRegistry* cancel_through = nullptr;
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [bus, bus_err] = testing::PrivateBus::Start(bus_options_);
    ASSERT_FALSE(bus_err) << bus_err.Text();
    bus_ = std::move(bus);
    auto [dispatcher, dispatcher_err] = testing::DispatcherDouble::Start(bus_->address());
    ASSERT_FALSE(dispatcher_err) << dispatcher_err.Text();
    dispatcher_ = std::move(dispatcher);
    auto [client, client_err] = testing::BusPeer::Connect(bus_->address());
    ASSERT_FALSE(client_err) << client_err.Text();
    client_ = std::move(client);
    for (const char* rule : {"type='signal',path_namespace='/com/orvane/Tarnwick1/Worker1'",
                             "type='signal',interface='org.freedesktop.DBus.Properties'"}) {
      Error e = client_->AddMatch(rule);
      ASSERT_FALSE(e) << e.Text();
    }
    log_fd_ = memfd_create("worker-log", MFD_CLOEXEC);
    old_log_fd_ = log::SetOutputFd(log_fd_);
    log::SetLevel(log::Level::kTrace);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }

  void TearDown() override {
    if (connect_thread_.joinable()) {
      quit_.Notify(SIGTERM);
      connect_thread_.join();
    }
    worker_.reset();
    if (dispatcher_) {
      dispatcher_->peer().Run([this](sd_bus*) {
        std::lock_guard<std::mutex> lock(held_mu_);
        held_.clear();
      });
    }
    if (log_fd_ < 0) return;  // skipped or failed before the log was set up
    log::SetOutputFd(old_log_fd_);
    log::SetLevel(log::Level::kError);
    close(log_fd_);
  }

  // Builds the worker and runs Connect on a thread of its own; with
  // `wait_started`, waits until the client saw STARTED.
  void StartWorker(WorkerOptions o = {}, bool wait_started = true) {
    auto [w, err] = o.async_rx ? NewWorker(o.directive, o.remote_content, o.features,
                                           o.async_cancel_rx, o.async_rx, o.event_handler)
                               : NewWorker(o.directive, o.remote_content, o.features, o.cancel_rx,
                                           o.rx, o.event_handler);
    ASSERT_FALSE(err) << err.Text();
    worker_ = std::move(w);
    Error set;
    if (!set && o.max_message_size != 0) set = worker_->SetMaxMessageSize(o.max_message_size);
    if (!set && o.stop_deadline.count() >= 0) set = worker_->SetStopDeadline(o.stop_deadline);
    if (!set && o.enable_cancel) set = worker_->EnableCancel();
    if (!set && o.max_jobs != 0) set = worker_->SetMaxJobs(o.max_jobs);
    if (!set && o.cancel_through != nullptr) set = worker_->CancelThrough(*o.cancel_through);
    ASSERT_FALSE(set) << set.Text();
    connect_done_ = false;
    connect_thread_ = std::thread([this] {
      connect_err_ = worker_->Connect(quit_);
      connect_done_ = true;
    });
    if (wait_started) {
      ASSERT_TRUE(
          client_->WaitFor([](const auto& r) { return CountEvents(r, kStartedCode) == 1; }, kLong))
          << "no STARTED; log:\n"
          << Logs();
    }
  }

  // Sends the quit notification and waits for Connect to return.
  Error StopWorker() {
    quit_.Notify(SIGTERM);
    connect_thread_.join();
    return connect_err_;
  }

  // Everything the worker logged so far. Lines reach the output from the
  // logger's own thread: those logged before the call are waited for.
  std::string Logs() const {
    log::Flush(kLong);
    std::string out;
    char buf[65536];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(log_fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  bool WaitForLog(const std::string& text, std::chrono::milliseconds deadline = kLong) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (Logs().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testing::Reply CallWorker(const std::string& iface, const std::string& member,
                            std::function<void(sd_bus_message*)> append = {},
                            const std::string& path = kWorkerPath) {
    return client_->Call(kWorkerName, path, iface, member, std::move(append), kLong);
  }

  testing::Reply Dispatch(const std::string& id, const std::string& response_to = "",
                          const StringMap& metadata = {}, const Bytes& data = {'h', 'i'}) {
    return CallWorker(kWorkerIface, "Dispatch", [=](sd_bus_message* m) {
      sd_bus_message_append(m, "sss", "echo", id.c_str(), response_to.c_str());
      EXPECT_FALSE(testing::AppendStringMap(m, metadata));
      EXPECT_FALSE(testing::AppendBytes(m, data));
    });
  }

  testing::Reply Cancel(const std::string& id, const std::string& cancel_id) {
    return CallWorker(kWorkerIface, "Cancel", [=](sd_bus_message* m) {
      sd_bus_message_append(m, "sss", "echo", id.c_str(), cancel_id.c_str());
    });
  }

  std::vector<Event> Events() const { return EventsIn(client_->Received()); }
  // How many events of `code` the worker sent for the message `id`.
  size_t EventsFor(uint32_t code, const std::string& id) const {
    size_t n = 0;
    for (const Event& e : Events()) n += e.code == code && e.id == id;
    return n;
  }
  // Waits (kLong at most) for the END of the message `id`.
  bool WaitForEndOf(const std::string& id) {
    return client_->WaitFor(
        [&](const auto& r) {
          for (const Event& e : EventsIn(r)) {
            if (e.code == kEndCode && e.id == id) return true;
          }
          return false;
        },
        kLong);
  }
  // Has the dispatcher double hold every Transmit unanswered (held_), until
  // AnswerHeldTransmits.
  void HoldTransmits() {
    dispatcher_->SetResponder(
        [this](sd_bus_message* call, const testing::DispatcherDouble::Transmit&) {
          std::lock_guard<std::mutex> lock(held_mu_);
          held_.push_back(testing::Hold(call));
        });
  }
  // Answers the held Transmit calls with 200, on the double's thread
  // (sd-bus is not thread-safe), and every later one at once.
  void AnswerHeldTransmits() {
    dispatcher_->SetResponder({});
    dispatcher_->peer().Run([this](sd_bus*) {
      std::lock_guard<std::mutex> lock(held_mu_);
      for (auto& call : held_) {
        EXPECT_FALSE(testing::DispatcherDouble::ReplyTransmit(call.get(), 200, {}, {}));
      }
      held_.clear();
    });
  }

  // Asks the bus `member` (GetNameOwner, NameHasOwner, ...) about the
  // worker's well-known name.
  testing::Reply AskBusAboutWorker(const char* member) {
    return client_->Call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member,
        [](sd_bus_message* m) { sd_bus_message_append(m, "s", kWorkerName); }, kLong);
  }

  testing::PrivateBusOptions bus_options_;
  std::unique_ptr<testing::PrivateBus> bus_;
  // The Transmit calls HoldTransmits holds: they go on the double's thread
  // (TearDown), so they outlive it.
  std::mutex held_mu_;
  std::vector<std::shared_ptr<sd_bus_message>> held_;  // guarded by held_mu_
  std::unique_ptr<testing::DispatcherDouble> dispatcher_;
  std::unique_ptr<testing::BusPeer> client_;
  std::unique_ptr<Worker> worker_;
  SignalQueue quit_;
  std::thread connect_thread_;
  std::atomic<bool> connect_done_{false};
  Error connect_err_;
  int log_fd_ = -1;
  int old_log_fd_ = -1;
};

}  // namespace tarnwick::worker
