// A worker's life on the bus: Connect's steps (the connection and the
// object on it, the name and STARTED, the dispatcher listener), serving until
// told to stop, the orderly stop (stop accepting, let the jobs running finish
// within the stop deadline, then STOPPED), Disconnect, and the shutdown that
// ~Worker makes.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/signals_blocked.h"
#include "tarnwick/base/format.h"
#include "tarnwick/ipc/errors.h"
#include "tarnwick/log/log.h"
#include "tarnwick/log/message_ids.h"
#include "tarnwick/worker/worker.h"
#include "worker/bus/bus_connection.h"
#include "worker/bus/timers.h"
#include "worker/job_runner.h"
#include "worker/service_notify.h"
#include "worker/task_pool.h"
#include "worker/worker_impl.h"

namespace tarnwick::worker {

namespace {

constexpr char kSystemBusDefaultAddress[] = "unix:path=/var/run/dbus/system_bus_socket";
constexpr const char* kBusService = ipc::kBusDriverName.data();
constexpr const char* kBusPath = ipc::kBusDriverPath.data();
constexpr uint32_t kNameFlagDoNotQueue = 4;
constexpr uint32_t kNameReplyPrimaryOwner = 1;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// How long a stop waits for STOPPED and what was queued before it to be
// written, when the bus is slow to read: what is left of the stop deadline,
// but at least the first figure (a stop at once still says STOPPED) and at
// most the second. A bus that reads nothing must not hold the stop much
// past its deadline, which a service manager's own stop timeout allows for.
constexpr std::chrono::seconds kStopFlushAtLeast{2};
constexpr std::chrono::seconds kStopFlushAtMost{10};
// The line that names the jobs a stop cuts short lists ids up to about
// this much text; it says how many more there were.
constexpr size_t kCutIdsShown = 16 * 1024;

}  // namespace

void Worker::Impl::Shutdown() {
  // Stop the I/O first: waiting calls fail and blocking handlers can finish;
  // suspended jobs will never be resumed, so they go.
  if (Connected()) {
    AssertSetupFixed();
    conn->Close();
    BusLock lock(conn->Mutex());
    DestroyJobs();
  }
  // Without a connection no job was ever accepted: there is none to destroy.
  StopListener();
  tasks->Close();
  // Every thread that used the connection has ended: it goes.
  status_conn.store(nullptr, std::memory_order_release);
  std::unique_ptr<BusConnection> closed;
  {
    sync::MutexLock lock(setup_mu);
    closed = std::move(conn);
  }
}

void Worker::Impl::DestroyJobs() {
  // The suspended jobs go; a blocking handler's call stays until its task,
  // which Shutdown waits for, ends it.
  JobCalls calls;
  for (auto it = jobs.begin(); it != jobs.end();) {
    const auto next = std::next(it);
    if (it->frame != nullptr) calls.splice(calls.end(), jobs, it);
    it = next;
  }
  page_starts = {};
  page_starts_used = 0;
  // The frames first: a frame being destroyed may still read its call.
  for (const JobCall& call : calls) detail::JobRunner::Destroy(call.frame);
  for (const JobCall& call : calls) ReleaseJob(call.run);
  for (const JobCall& call : calls) UnregisterCancel(call.run);
  running -= calls.size();
}

Error Worker::Impl::Connect(SignalQueue& quit) {
  {
    // The setup is fixed from here on: the setters refuse. A second Connect
    // would set the quit queue and the connection again under the threads
    // of the first.
    sync::MutexLock lock(setup_mu);
    if (connect_began.load(std::memory_order_relaxed)) {
      return Error::WithCode(ErrorCode::kInternal, "Connect may be called only once");
    }
    connect_began.store(true, std::memory_order_relaxed);
    quit_queue = &quit;
  }
  // A stop asked for while the bus is slow to answer is heard at once: a
  // stuck bus must not keep the process from ending.
  const std::function<bool()> interrupted = [&quit] { return quit.Pending(); };
  bool stop_asked = false;
  // 1-4. The connection, and the object on it.
  if (Error e = OpenBus(interrupted, &stop_asked)) return e;
  AssertSetupFixed();
  // 5-6. The well-known name and STARTED.
  if (!stop_asked) {
    if (Error e = TakeName(interrupted, &stop_asked)) return e;
  }
  // 7. The dispatcher listener and the service manager.
  if (!stop_asked) {
    if (Error e = StartListening()) return e;
  }
  // 8. Serve until told to stop, or until the connection is lost: a worker
  // that can never serve again must not look alive.
  quit.Take();
  // 9. Stop: let what runs finish, then STOPPED.
  return Stop(quit);
}

Error Worker::Impl::OpenBus(const std::function<bool()>& interrupted, bool* stop_asked) {
  // The bus: a session bus named in the environment, else the system bus.
  std::string address = Env("DBUS_SESSION_BUS_ADDRESS");
  size_t max_size = BusConnection::kMaxMessageSize;
  if (!address.empty()) {
    if (log::Enabled(log::Level::kDebug)) log::Debug("connecting to session bus: " + address);
  } else {
    log::Debug("connecting to system bus");
    address = Env("DBUS_SYSTEM_BUS_ADDRESS");
    if (address.empty()) address = kSystemBusDefaultAddress;
    max_size = BusConnection::kSystemBusMaxMessageSize;
  }
  auto [c, err] = BusConnection::Open(address, interrupted);
  if (err && interrupted()) {
    *stop_asked = true;
    return Error();
  }
  if (!err) {
    // No other thread has the connection yet: published once set.
    sync::MutexLock lock(setup_mu);
    conn = std::move(c);
    status_conn.store(conn.get(), std::memory_order_release);
  }
  AssertSetupFixed();
  if (max_message_size != 0) max_size = max_message_size;
  if (!err) {
    conn->SetMaxMessageSize(max_size);
    err = conn->Start(
        [this](Message& m) {
          AssertBusLocked();
          OnMessage(m);
        },
        [this](const Error& why) {
          AssertBusLocked();
          // The connection is lost (and closed): the listener ends, and
          // Connect returns the reason.
          lost_err = Error::Wrap("bus connection lost: ", why);
          {
            sync::MutexLock lock(events_mu);
            events_closed = true;
          }
          events_cv.notify_all();
          quit_queue->Notify(SignalQueue::Notice::kConnectionLost);
        });
  }
  // Replies to Transmit count only from the dispatcher, and its events only
  // from its current owner: follow who that is.
  if (!err) err = conn->TrackName(std::string(ipc::kDispatcherBusName), interrupted);
  if (err && interrupted()) {
    *stop_asked = true;
    return Error();
  }
  if (err) {
    // The line a program prints keeps its short form; the cause says which
    // bus was tried, for whoever follows the chain.
    return Error::WithCause("error: cannot connect to bus: " + err.Text(),
                            Error::Wrap("cannot connect to " + address + ": ", err));
  }

  // The properties, the methods and the introspection document live at the
  // object path; they are served by the filter once exported.
  if (!BusConnection::IsValidObjectPath(objectPath)) {
    return Error::Wrap(
        "cannot export com.orvane.Tarnwick1.Worker1 properties: ",
        Error::WithCode(ErrorCode::kInvalidArgument, "invalid object path \"" + objectPath + "\""));
  }
  exported = true;
  return Error();
}

Error Worker::Impl::TakeName(const std::function<bool()>& interrupted, bool* stop_asked) {
  // The name, without queueing for it, and STARTED. STARTED goes out on the
  // I/O thread the moment the name is ours (the bus's NameAcquired or the
  // reply, whichever it handles first), so that it precedes anything we
  // send about calls that were waiting for the name.
  uint32_t code = 0;
  // Dispatcher events are queued from the moment the name may be ours: a
  // dispatcher that answers STARTED with an event must not lose it. The
  // listener takes them once it runs.
  {
    sync::MutexLock lock(events_mu);
    listening = true;
  }
  auto [reply, e] = conn->Call(
      [this]() -> Result<Message> {
        AssertBusLocked();  // the connection builds its calls under the bus lock
        auto [call, err] = conn->NewMethodCall(kBusService, kBusPath, kBusService, "RequestName");
        if (!err) err = call.AppendString(busName);
        if (!err) err = call.AppendU32(kNameFlagDoNotQueue);
        return {std::move(call), err};
      },
      [this, &code](Message& r, Error& call_err) {
        AssertBusLocked();
        if (call_err) return;
        call_err = r.ReadU32(&code);
        if (!call_err && code == kNameReplyPrimaryOwner) AnnounceStarted();
      },
      interrupted);
  if (e && interrupted()) {
    *stop_asked = true;
    return Error();
  }
  if (e) return Error::Wrap("cannot request name " + busName + " on bus: ", e);
  if (code != kNameReplyPrimaryOwner)
    return Error::WithCode(ErrorCode::kAlreadyExists, "name: " + busName + " already taken");
  BusLock lock(conn->Mutex());
  if (started_err) return Error::Wrap("cannot emit event: ", started_err);
  return Error();
}

Error Worker::Impl::StartListening() {
  try {
    sync::MutexLock lock(listener_mu);
    SignalsBlocked blocked;
    listener = std::thread([this] { Listen(); });
  } catch (const std::system_error& e) {
    return Error::WithCode(ErrorCode::kLimitsExceeded,
                           std::string("cannot start the dispatcher listener: ") + e.what());
  }
  // A service manager that supervises us hears from the I/O loop from now
  // on: watchdog pings and the status line.
  std::unique_ptr<ServiceNotifier> found = ServiceNotifier::FromEnvironment();
  BusLock lock(conn->Mutex());
  notifier = std::move(found);
  if (notifier) {
    notifier->Start(*conn, [this] {
      AssertBusLocked();
      ServiceStatus status{owner.RunningHandlers(), CallsInFlight(), CallsQueued(),
                           owner.ServedMessages(), CallsOnFormerDispatchers()};
      status.output_stalled_sec = output_stalled_usec / 1'000'000;
      status.unsent_messages = unsent_messages;
      status.unsent_bytes = unsent_bytes;
      status.quiet = quiet.load(std::memory_order_relaxed);
      return status;
    });
  }
  // The health check, which says what keeps the worker from serving.
  conn->AddTimer(MonotonicUsec() + kHealthEveryUsec, [this] {
    AssertBusLocked();
    CheckHealth();
  });
  return Error();
}

void Worker::Impl::AnnounceStarted() {
  // Not after a stop that came first: nothing follows STOPPED.
  if (started_sent || phase == Phase::kStopped) return;
  started_sent = true;
  started_err = SendEvent(ipc::WorkerEventName::kStarted, "", "", {});
}

Error Worker::Impl::Disconnect(std::chrono::milliseconds deadline) {
  if (!Connected()) return ErrnoError(-ENOTCONN);
  AssertSetupFixed();
  // A bus that reads nothing from us would only hold the process for the
  // whole deadline.
  Error err = conn->Shutdown(BusStalled() ? std::chrono::milliseconds(0) : deadline);
  StopListener();
  return err;
}

void Worker::Impl::StopListener() {
  {
    sync::MutexLock lock(events_mu);
    events_closed = true;
  }
  events_cv.notify_all();
  sync::MutexLock lock(listener_mu);
  if (listener.joinable()) listener.join();
}

void Worker::Impl::Listen() {
  for (;;) {
    PendingEvent ev;
    {
      sync::MutexLock lock(events_mu);
      while (events.empty() && !events_closed) lock.Wait(events_cv);
      if (events.empty()) return;
      ev = std::move(events.front());
      events.pop_front();
    }
    // Only the owner's events were queued (see OnSignal).
    if (eventHandler) eventHandler(ev.code);
  }
}

Error Worker::Impl::Stop(SignalQueue& quit) {
  // Stopped before the bus answered at all: nothing was announced, nothing
  // was accepted.
  if (!conn) return Error();
  const auto deadline = std::chrono::steady_clock::now() + stop_deadline;
  {
    BusLock lock(conn->Mutex());
    if (lost_err) return lost_err;
    // From here on a Dispatch is refused before BEGIN.
    phase = Phase::kDraining;
  }
  // The manager hears of the stop before the bus does. The stop is over by
  // its deadline and the final flush's longest wait.
  {
    BusLock lock(conn->Mutex());
    if (notifier) notifier->Stopping(deadline + kStopFlushAtMost);
  }
  if (!Drain(quit, deadline)) {
    BusLock lock(conn->Mutex());
    return lost_err;
  }
  Error err;
  uint64_t stalled_usec = 0;
  {
    BusLock lock(conn->Mutex());
    if (lost_err) return lost_err;
    WarnCut();
    // STOPPED and the phase change are one step: no event, no call of a
    // job, can come between them or after them.
    if (started_sent) err = SendEvent(ipc::WorkerEventName::kStopped, "", "", {});
    phase = Phase::kStopped;
    stalled_usec = output_stalled_usec;
  }
  // See it leave: the process may end right after. A bus that reads nothing
  // from us gets no more than what is left of the deadline: waiting longer
  // would not make it read.
  if (!err) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    err = conn->Flush(stalled_usec > 0 ? std::max(left, std::chrono::milliseconds(0))
                                       : std::clamp<std::chrono::milliseconds>(
                                             left, kStopFlushAtLeast, kStopFlushAtMost));
  }
  // Written to the socket is not read by the bus: a stalled bus may never
  // deliver STOPPED, and the stop is not clean.
  if (!err && stalled_usec > 0) {
    err = Error::WithCode(ErrorCode::kDeadlineExceeded,
                          "the bus has read nothing from the worker for " +
                              std::to_string(stalled_usec / 1'000'000) + "s");
  }
  if (err) return Error::Wrap("cannot emit event: ", err);
  return Error();
}

bool Worker::Impl::Drain(SignalQueue& quit, std::chrono::steady_clock::time_point until) {
  while (running.load() > 0) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;  // the deadline
    const auto woken = quit.TakeFor(left);
    if (!woken) break;                                               // the deadline
    if (woken->notice == SignalQueue::Notice::kJobsEnded) continue;  // look again
    {
      BusLock lock(conn->Mutex());
      if (lost_err) return false;
    }
    break;  // a second stop request: at once
  }
  return true;
}

void Worker::Impl::WarnCut() {
  std::vector<const std::string*> ids;
  ids.reserve(jobs.size());
  for (const JobCall& call : jobs) ids.push_back(&call.run.id);
  if (ids.empty()) return;
  metrics.Count(ipc::Metric::kJobsCutAtStop, ids.size());
  std::sort(ids.begin(), ids.end(), [](const auto* a, const auto* b) { return *a < *b; });
  std::string line = "stopping with " + std::to_string(ids.size()) +
                     (ids.size() == 1 ? " job" : " jobs") + " still running, ended without END:";
  size_t shown = 0;
  for (const std::string* id : ids) {
    if (line.size() >= kCutIdsShown) break;
    line += ' ';
    line += Quote(Shortened(*id));  // ids are the callers' text: one line, whatever they hold
    ++shown;
  }
  if (shown < ids.size()) line += " and " + std::to_string(ids.size() - shown) + " more";
  // Work lost: said whatever the log threshold, which is error by default.
  log::Err(line, log::kJobsCutAtStop);
}

}  // namespace tarnwick::worker
