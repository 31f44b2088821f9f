// The worker object on a private bus: lifecycle, Dispatch and Cancel framing,
// properties, refusals, introspection, the peer interface, dispatcher events
// and many calls at once.
#include <gmock/gmock.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <latch>
#include <mutex>
#include <set>

#include "tarnwick/ipc/interfaces.h"
#include "tests/bus/worker_fixture.h"

namespace tarnwick::worker {
namespace {

using ::testing::HasSubstr;
using testing::Reply;

// A full life with no jobs in it: STARTED alone while running, then STOPPED once, with Connect
// returning success.
TEST_F(WorkerTest, AnnouncesStartedAndStopped) {
  // With the default arguments this returns only after STARTED has arrived, so the events can be
  // read straight away without another wait.
  StartWorker();
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, kStartedCode);
  EXPECT_EQ(events[0].id, "");
  EXPECT_EQ(events[0].response_to, "");
  EXPECT_TRUE(events[0].data.empty());
  EXPECT_EQ(events[0].path, kWorkerPath);

  Error err = StopWorker();
  EXPECT_FALSE(err) << err.Text();
  // StopWorker returning does not mean the signal has already been read on the client's own
  // connection, so STOPPED is waited for rather than looked up.
  ASSERT_TRUE(
      client_->WaitFor([](const auto& r) { return CountEvents(r, kStoppedCode) == 1; }, kLong));
  EXPECT_THAT(Logs(), HasSubstr("connecting to session bus: " + bus_->address()));
  EXPECT_THAT(Logs(), HasSubstr("emitting event STOPPED"));
}

// The worker must own its bus name before it announces itself: if another connection holds the
// name, Connect returns an error and no STARTED goes out.
TEST_F(WorkerTest, NameAlreadyTakenFailsWithoutStarted) {
  auto [other, err] = testing::BusPeer::Connect(bus_->address());
  ASSERT_FALSE(err) << err.Text();
  // In the D-Bus protocol a RequestName result of 1 means primary owner, so from here on the name
  // really is taken.
  ASSERT_EQ(other->RequestName(kWorkerName).value, 1u);
  // STARTED is not going to come in this test, so waiting for it here would only run into the
  // fixture's time limit.
  StartWorker({}, /*wait_started=*/false);
  // The Connect thread writes connect_err_; joining it first makes the write complete and visible
  // before the checks below read it.
  connect_thread_.join();
  EXPECT_EQ(connect_err_.Text(), "name: com.orvane.Tarnwick1.Worker1.echo already taken");
  EXPECT_EQ(connect_err_.Code(), ErrorCode::kAlreadyExists);
  // A check that something does not happen: the wait has to time out, so a passing run spends the
  // whole of kShort here. A STARTED within that time ends the wait early and fails the test.
  EXPECT_FALSE(
      client_->WaitFor([](const auto& r) { return CountEvents(r, kStartedCode) > 0; }, kShort));
}

// The error reads as it always did; its cause names the address tried, and
// the errno of the failed connection comes through both.
TEST_F(WorkerTest, UnreachableBusFailsConnect) {
  // The directory is the running bus's own and exists, but the socket name in it does not, so
  // connecting fails with ENOENT rather than with a refused connection.
  const std::string address = "unix:path=" + bus_->dir() + "/nothing-here";
  // Has to be set before the worker starts, as the address is taken from the environment during
  // the connection attempt.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  StartWorker({}, /*wait_started=*/false);
  connect_thread_.join();
  EXPECT_EQ(connect_err_.Text(), "error: cannot connect to bus: No such file or directory");
  // An ASSERT and not an EXPECT, because the next check dereferences the cause.
  ASSERT_NE(connect_err_.Cause(), nullptr);
  EXPECT_EQ(connect_err_.Cause()->Text(),
            "cannot connect to " + address + ": No such file or directory");
  EXPECT_EQ(connect_err_.Code(), ErrorCode::kBusFailure);
  // The errno is read from the outer error, although it arose in the inner one: wrapping must not
  // lose it.
  EXPECT_EQ(connect_err_.Errno(), ENOENT);
}

TEST_F(WorkerTest, EmptySessionAddressMeansTheSystemBus) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
  // The system bus address is pointed at the same private bus that client_ listens on, so
  // StartWorker still sees STARTED and no real system bus is touched.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
  StartWorker();
  EXPECT_THAT(Logs(), HasSubstr("connecting to system bus"));
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run in it.
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// The status getters from a thread of their own that starts before Connect
// and goes on after it returned: the connection appears and goes under it
// (a data race here is for the thread sanitizer build to find).
TEST_F(WorkerTest, StatusGettersFromAnyThreadAtAnyTime) {
  // The worker is built by hand instead of through StartWorker, which would also call Connect; the
  // monitor thread has to be running before that.
  auto [w, err] = NewWorker("echo", false, {}, CancelRxFunc(), WorkerOptions().rx, nullptr);
  ASSERT_FALSE(err) << err.Text();
  worker_ = std::move(w);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> rounds{0};
  std::atomic<uint64_t> served_seen{0};
  // The monitor gets a plain pointer, taken before the thread starts, so it never reads worker_
  // itself. The pointer stays good only while worker_ keeps the object, hence the join before the
  // test ends.
  Worker* seen = worker_.get();
  // Most results are thrown away: the calls matter for running at the same time as Connect, a
  // dispatch and the stop. Only the served count is kept, to be checked at the end.
  std::thread monitor([&] {
    while (!done.load()) {
      (void)seen->RunningHandlers();
      (void)seen->CallsInFlight();
      (void)seen->CallsQueued();
      (void)seen->CallsOnFormerDispatchers();
      served_seen = seen->ServedMessages();
      ++rounds;
    }
  });
  connect_thread_ = std::thread([this] { connect_err_ = worker_->Connect(quit_); });
  ASSERT_TRUE(
      client_->WaitFor([](const auto& r) { return CountEvents(r, kStartedCode) == 1; }, kLong));
  ASSERT_TRUE(Dispatch("m1").ok);
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, 1, kLong));
  // The monitor is still polling at this point, so the getters also run while the connection is
  // being closed and after it has gone.
  EXPECT_FALSE(StopWorker());
  // Some rounds after Connect returned, then the monitor ends before the
  // worker does.
  const uint64_t after = rounds.load();
  while (rounds.load() < after + 100) std::this_thread::yield();
  // Set only once a hundred further rounds have passed, so the last value stored in served_seen
  // was read after the stop. It is still 1, for the one Dispatch, which shows that the count
  // outlives the connection.
  done = true;
  monitor.join();
  EXPECT_EQ(served_seen.load(), 1u);
  EXPECT_EQ(worker_->CallsInFlight(), 0u);
}

// Holds the handler open with a promise, so that the reply and BEGIN can be checked while the job
// is certainly still running, and END only after it is released.
TEST_F(WorkerTest, DispatchRepliesAtOnceAndFramesTheHandler) {
  std::promise<void> release;
  // The handler waits on this future and the test opens it through the promise, so the job's end
  // depends on no timing.
  std::shared_future<void> released = release.get_future().share();
  // Owns copies of what the handler received. The handler's parameters are references, and the
  // test thread looks at the values while and after the handler runs.
  struct Seen {
    std::string addr, id, response_to;
    StringMap metadata;
    Bytes data;
  };
  std::promise<Seen> seen;
  WorkerOptions o;
  o.rx = [&](Worker&, const std::string& addr, const std::string& id, const std::string& resp,
             const StringMap& md, const Bytes& data) {
    // This also tells the test that the handler has begun. A promise takes one value only, so a
    // second run of the handler for the same message would throw here.
    seen.set_value({addr, id, resp, md, data});
    released.wait();  // the reply must not wait for this
    return Error();
  };
  StartWorker(o);

  // Every argument gets a distinct value, so two of them swapped on the way to the handler would
  // show up in the checks below.
  Reply r = Dispatch("m1", "r0", {{"k", "v"}}, {1, 2, 3});
  ASSERT_TRUE(r.ok) << r.ToString();
  // Blocks until the handler has stored its arguments; the reply alone does not show that the
  // handler was entered.
  Seen s = seen.get_future().get();
  EXPECT_EQ(s.addr, "echo");
  EXPECT_EQ(s.id, "m1");
  EXPECT_EQ(s.response_to, "r0");
  EXPECT_EQ(s.metadata, (StringMap{{"k", "v"}}));
  EXPECT_EQ(s.data, (Bytes{1, 2, 3}));

  // BEGIN reached this connection before the reply; END waits for the handler.
  auto events = Events();
  // STARTED is the first event and BEGIN the second; END must not be among them while the handler
  // is held.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].code, kBeginCode);
  EXPECT_EQ(events[1].id, "m1");
  EXPECT_EQ(events[1].response_to, "r0");
  EXPECT_TRUE(events[1].data.empty());
  // The sequence numbers give the order in which this connection received its messages, so signals
  // and replies can be compared with each other.
  EXPECT_LT(events[1].seq, r.message.seq);
  EXPECT_FALSE(
      client_->WaitFor([](const auto& rec) { return CountEvents(rec, kEndCode) > 0; }, kShort));

  // Lets the handler return; from here END is allowed to come, and it must come exactly once.
  release.set_value();
  ASSERT_TRUE(
      client_->WaitFor([](const auto& rec) { return CountEvents(rec, kEndCode) == 1; }, kLong));
  events = Events();
  EXPECT_EQ(events.back().code, kEndCode);
  EXPECT_EQ(events.back().id, "m1");
  EXPECT_EQ(events.back().response_to, "r0");

  const std::string logs = Logs();
  // The log shows the message field by field in a fixed text form, where the bytes 1, 2, 3 read as
  // [1 2 3]. The newline at the end of each piece makes sure nothing follows the value.
  for (const char* line : {"addr = echo\n", "id = m1\n", "responseTo = r0\n",
                           "metadata = StringMap{\"k\":\"v\"}\n", "data = [1 2 3]\n"}) {
    EXPECT_THAT(logs, HasSubstr(line));
  }
}

// A handler's error does not reach the caller: the Dispatch was already answered with success, so
// the log is the only place where it shows, and the job is still closed with END.
TEST_F(WorkerTest, HandlerErrorIsLoggedAndEndStillComes) {
  WorkerOptions o;
  o.rx = Rx([] { return Error::New("boom"); });
  StartWorker(o);
  ASSERT_TRUE(Dispatch("m1").ok);
  ASSERT_TRUE(client_->WaitFor([](const auto& r) { return CountEvents(r, kEndCode) == 1; }, kLong));
  // Waits for the line instead of reading the log once, so the test does not depend on whether END
  // or the log line comes first.
  EXPECT_TRUE(WaitForLog("cannot call rx: boom\n"));
}

TEST_F(WorkerTest, HandlerExceptionDoesNotTakeTheProcessDown) {
  WorkerOptions o;
  // The return type has to be spelled out: a lambda that only throws would be deduced to return
  // void and not Error.
  o.rx = Rx([]() -> Error { throw std::runtime_error("bad handler"); });
  StartWorker(o);
  ASSERT_TRUE(Dispatch("m1").ok);
  ASSERT_TRUE(client_->WaitFor([](const auto& r) { return CountEvents(r, kEndCode) == 1; }, kLong));
  // The exception is turned into an ordinary handler error, its what() text behind the prefix
  // "handler failed: ", and then takes the same way into the log as a returned error.
  EXPECT_TRUE(WaitForLog("cannot call rx: handler failed: bad handler"));
}

TEST_F(WorkerTest, DispatchWithoutReplyWantedStillRuns) {
  std::atomic<int> calls{0};
  WorkerOptions o;
  o.rx = Rx([&] {
    ++calls;
    return Error();
  });
  StartWorker(o);
  // The message is built by hand because it needs the no-reply flag. The two zeros are the element
  // counts of the metadata and data arrays, so both are sent empty.
  ASSERT_FALSE(client_->Send([](sd_bus* bus) {
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(bus, &m, kWorkerName, kWorkerPath, kWorkerIface, "Dispatch");
    sd_bus_message_append(m, "sssa{ss}ay", "echo", "quiet", "", 0, 0);
    sd_bus_message_set_expect_reply(m, 0);
    return m;
  }));
  // With no reply to wait for, END is the sign that the call arrived and that its handler has
  // finished.
  ASSERT_TRUE(client_->WaitFor([](const auto& r) { return CountEvents(r, kEndCode) == 1; }, kLong));
  EXPECT_EQ(calls, 1);
  // Goes through everything the client has received: a caller that asked for no reply must get
  // neither a return nor an error for it.
  for (const auto& r : client_->Received()) {
    if (r.sender == "org.freedesktop.DBus") continue;  // the fixture's own AddMatch calls
    EXPECT_NE(r.type, SD_BUS_MESSAGE_METHOD_RETURN) << r.ToString();
    EXPECT_NE(r.type, SD_BUS_MESSAGE_METHOD_ERROR) << r.ToString();
  }
}

// A cancel request is framed like a job of its own. BEGIN and END carry c1, the id of the request,
// while m9, the message to be cancelled, goes only to the handler and the log.
TEST_F(WorkerTest, CancelFramesWithTheRequestsOwnId) {
  std::promise<std::tuple<std::string, std::string, std::string>> seen;
  WorkerOptions o;
  o.cancel_rx = [&](Worker&, const std::string& directive, const std::string& id,
                    const std::string& cancel_id) {
    seen.set_value({directive, id, cancel_id});
    // The error is not passed on to the caller, whose reply is still a success; its text ends up
    // in the log line checked below.
    return Error::New("nothing to cancel");
  };
  StartWorker(o);
  Reply r = Cancel("c1", "m9");
  ASSERT_TRUE(r.ok) << r.ToString();
  EXPECT_EQ(seen.get_future().get(), std::make_tuple("echo", "c1", "m9"));
  ASSERT_TRUE(
      client_->WaitFor([](const auto& rec) { return CountEvents(rec, kEndCode) == 1; }, kLong));
  auto events = Events();
  // STARTED, then BEGIN and END of the cancel request, and nothing for m9.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].code, kBeginCode);
  EXPECT_EQ(events[1].id, "c1");
  EXPECT_EQ(events[1].response_to, "");
  EXPECT_LT(events[1].seq, r.message.seq);
  EXPECT_EQ(events[2].code, kEndCode);
  EXPECT_EQ(events[2].id, "c1");
  EXPECT_EQ(events[2].response_to, "");
  EXPECT_TRUE(WaitForLog("callback function cancelRx() was terminated: nothing to cancel\n"));
  const std::string logs = Logs();
  EXPECT_THAT(logs, HasSubstr("cancelling message:\n"));
  EXPECT_THAT(logs, HasSubstr("cancel-id = m9\n"));
}

TEST_F(WorkerTest, CancelWithoutHandlerIsRefusedWithoutEvents) {
  StartWorker();
  Reply r = Cancel("c1", "m9");
  EXPECT_FALSE(r.ok);
  // This name has no "Error" part, unlike the org.freedesktop.DBus.Error.UnknownInterface of the
  // Refusals test. Callers see the name, so it is compared in full.
  EXPECT_EQ(r.error_name, "org.freedesktop.DBus.UnknownInterface");
  EXPECT_EQ(r.error_message, "cancel method not implemented");
  // No wait is needed: for an accepted call BEGIN reaches this connection before the reply, and
  // the refusal has already arrived.
  EXPECT_EQ(CountEvents(client_->Received(), kBeginCode), 0u);
  EXPECT_THAT(Logs(), HasSubstr("worker does not support cancellation messages"));
}

// Property reads and refusals. Property errors carry a name and no body.
TEST_F(WorkerTest, Properties) {
  WorkerOptions o;
  o.remote_content = true;
  StartWorker(o);
  const std::string props = "org.freedesktop.DBus.Properties";
  auto get = [&](const std::string& iface, const std::string& prop) {
    // The strings are captured by copy, so the function that fills the message owns what it
    // appends.
    return CallWorker(props, "Get", [=](sd_bus_message* m) {
      sd_bus_message_append(m, "ss", iface.c_str(), prop.c_str());
    });
  };

  Reply features = get(kWorkerIface, "Features");
  ASSERT_TRUE(features.ok) << features.ToString();
  ASSERT_EQ(features.signature, "v");
  // body[0] is the variant and items[0] the value inside it, so the signature checked here is that
  // of the property itself.
  EXPECT_EQ(features.body[0].items[0].signature, "a{ss}");
  EXPECT_EQ(features.body[0].items[0].AsStringMap(),
            (StringMap{{"DispatchedAt", ""}, {"Version", "1"}}));
  Reply remote = get(kWorkerIface, "RemoteContent");
  ASSERT_TRUE(remote.ok);
  EXPECT_EQ(remote.body[0].items[0].signature, "b");
  EXPECT_TRUE(remote.body[0].items[0].b);

  Reply all = CallWorker(props, "GetAll",
                         [](sd_bus_message* m) { sd_bus_message_append(m, "s", kWorkerIface); });
  ASSERT_TRUE(all.ok);
  ASSERT_EQ(all.signature, "a{sv}");
  std::set<std::string> names;
  // Each element of a{sv} is a dictionary entry whose first item is the key, here the property's
  // name.
  for (const auto& e : all.body[0].items) names.insert(e.items[0].s);
  EXPECT_EQ(names, (std::set<std::string>{"Features", "RemoteContent"}));

  struct Case {
    std::string member, iface, prop, want;
  };
  const std::string not_found = "org.freedesktop.DBus.Properties.Error.InterfaceNotFound";
  // Shows the order of the checks: first the interface, then the property, then whether it can be
  // written. An unknown property of an unknown interface is therefore InterfaceNotFound, and a Set
  // on an unknown property is PropertyNotFound and not ReadOnly.
  const Case cases[] = {
      {"Get", "org.example.Other", "Features", not_found},
      {"Get", "", "Features", not_found},
      {"Get", "org.example.Other", "NoSuchProperty", not_found},  // interface first
      {"Get", kWorkerIface, "NoSuchProperty",
       "org.freedesktop.DBus.Properties.Error.PropertyNotFound"},
      {"GetAll", "org.example.Other", "", not_found},
      {"Set", kWorkerIface, "Features", "org.freedesktop.DBus.Properties.Error.ReadOnly"},
      {"Set", kWorkerIface, "RemoteContent", "org.freedesktop.DBus.Properties.Error.ReadOnly"},
      {"Set", kWorkerIface, "Nope", "org.freedesktop.DBus.Properties.Error.PropertyNotFound"},
      {"Set", "org.example.Other", "Features", not_found},
  };
  for (const Case& c : cases) {
    Reply r = CallWorker(props, c.member, [&](sd_bus_message* m) {
      if (c.member == "GetAll") {
        sd_bus_message_append(m, "s", c.iface.c_str());
      } else if (c.member == "Get") {
        sd_bus_message_append(m, "ss", c.iface.c_str(), c.prop.c_str());
      } else {
        // The variant takes its own signature and then the value. A boolean is not the type of
        // Features, yet the answer is ReadOnly, so the refusal comes before any complaint about
        // the type.
        sd_bus_message_append(m, "ssv", c.iface.c_str(), c.prop.c_str(), "b", 1);
      }
    });
    EXPECT_FALSE(r.ok) << c.member << " " << c.iface << " " << c.prop;
    EXPECT_EQ(r.error_name, c.want) << c.member << " " << c.iface << " " << c.prop;
    EXPECT_EQ(r.signature, "") << "an error body: " << r.ToString();
  }
}

// Calls that fit nothing: refused by name and body.
TEST_F(WorkerTest, Refusals) {
  // Counts handler runs over all the cases; a refused call must not get as far as the handler, so
  // it stays 0.
  std::atomic<int> calls{0};
  WorkerOptions o;
  o.rx = Rx([&] {
    ++calls;
    return Error();
  });
  StartWorker(o);
  struct Case {
    std::string path, iface, member;
    std::function<void(sd_bus_message*)> append;
    std::string want_name, want_body;
  };
  const std::string unknown_iface = "org.freedesktop.DBus.Error.UnknownInterface";
  const std::string unknown_method = "org.freedesktop.DBus.Error.UnknownMethod";
  const std::string invalid_args = "org.freedesktop.DBus.Error.InvalidArgs";
  // These are static so that the lambdas in the table, which capture nothing, can use them.
  static constexpr char kLogControl[] = "/org/freedesktop/LogControl1";
  static constexpr char kLogControlIface[] = "org.freedesktop.LogControl1";
  static constexpr char kMetricsIface[] = "com.orvane.Tarnwick1.Worker1.Metrics1";
  // The interface is judged before the arguments: Dispatch on "/" lacks all its arguments but is
  // refused for its interface. Arguments must fit the signature exactly, so Dispatch fails both
  // without its byte array and with one value too many. A call that names no interface and finds
  // no such member is an unknown method, not an unknown interface.
  const Case cases[] = {
      {kWorkerPath,
       "org.example.Nope",
       "Dispatch",
       {},
       unknown_iface,
       "Object does not implement the interface 'org.example.Nope'"},
      {kWorkerPath, kWorkerIface, "Nope", {}, unknown_method, "Unknown / invalid method 'Nope'"},
      {kWorkerPath, "", "Nope", {}, unknown_method, "Unknown / invalid method 'Nope'"},
      {kWorkerPath, kWorkerIface, "Event", {}, unknown_method, "Unknown / invalid method 'Event'"},
      {kWorkerPath, kWorkerIface, "Dispatch",
       [](sd_bus_message* m) { sd_bus_message_append(m, "sssa{ss}", "echo", "x", "", 0); },
       invalid_args, "Invalid type / number of args"},
      {kWorkerPath, kWorkerIface, "Dispatch",
       [](sd_bus_message* m) { sd_bus_message_append(m, "sssa{ss}ayu", "echo", "x", "", 0, 0, 1); },
       invalid_args, "Invalid type / number of args"},
      {kWorkerPath, kWorkerIface, "Cancel",
       [](sd_bus_message* m) { sd_bus_message_append(m, "ssu", "echo", "x", 1); }, invalid_args,
       "Invalid type / number of args"},
      {kWorkerPath, "org.freedesktop.DBus.Introspectable", "Introspect",
       [](sd_bus_message* m) { sd_bus_message_append(m, "s", "x"); }, invalid_args,
       "Invalid type / number of args"},
      {kWorkerPath,
       "org.freedesktop.DBus.Introspectable",
       "Nope",
       {},
       unknown_method,
       "Unknown / invalid method 'Nope'"},
      {"/",
       kWorkerIface,
       "Dispatch",
       {},
       unknown_iface,
       "Object does not implement the interface 'com.orvane.Tarnwick1.Worker1'"},
      {"/com/orvane",
       "org.freedesktop.DBus.Properties",
       "Get",
       {},
       unknown_iface,
       "Object does not implement the interface 'org.freedesktop.DBus.Properties'"},
      {"/other", "", "Dispatch", {}, unknown_method, "Unknown / invalid method 'Dispatch'"},
      // The log settings' path serves their interface and properties, and
      // nothing of the worker's object; neither path serves the other's
      // interfaces. An interface of properties alone has no methods.
      {kLogControl,
       kLogControlIface,
       "Reset",
       {},
       unknown_method,
       "Unknown / invalid method 'Reset'"},
      {kLogControl, "", "Dispatch", {}, unknown_method, "Unknown / invalid method 'Dispatch'"},
      {kLogControl, "", "Cancel", {}, unknown_method, "Unknown / invalid method 'Cancel'"},
      {kLogControl,
       kMetricsIface,
       "Reset",
       {},
       unknown_iface,
       "Object does not implement the interface '" + std::string(kMetricsIface) + "'"},
      {kWorkerPath,
       kLogControlIface,
       "Reset",
       {},
       unknown_iface,
       "Object does not implement the interface '" + std::string(kLogControlIface) + "'"},
      {"/other",
       kLogControlIface,
       "Reset",
       {},
       unknown_iface,
       "Object does not implement the interface '" + std::string(kLogControlIface) + "'"},
      {"/other",
       kMetricsIface,
       "Reset",
       {},
       unknown_iface,
       "Object does not implement the interface '" + std::string(kMetricsIface) + "'"},
      {kLogControl, "org.freedesktop.DBus.Properties", "Get",
       [](sd_bus_message* m) { sd_bus_message_append(m, "s", kLogControlIface); }, invalid_args,
       "Invalid type / number of args"},
      {kLogControl, "", "GetAll", [](sd_bus_message* m) { sd_bus_message_append(m, "u", 1); },
       invalid_args, "Invalid type / number of args"},
      {"/other", "org.freedesktop.DBus.Peer", "Ping",
       [](sd_bus_message* m) { sd_bus_message_append(m, "s", "x"); }, invalid_args,
       "Invalid type / number of args"},
  };
  for (const Case& c : cases) {
    Reply r = CallWorker(c.iface, c.member, c.append, c.path);
    EXPECT_FALSE(r.ok) << c.path << " " << c.iface << "." << c.member;
    EXPECT_EQ(r.error_name, c.want_name) << c.path << " " << c.iface << "." << c.member;
    EXPECT_EQ(r.error_message, c.want_body) << c.path << " " << c.iface << "." << c.member;
    // Unlike the property errors, each of these carries one string, the text compared above.
    EXPECT_EQ(r.signature, "s");
  }
  // One wait after the loop covers every case: a BEGIN caused by any of them would be in the
  // client's record by now or arrive within kShort.
  EXPECT_FALSE(
      client_->WaitFor([](const auto& r) { return CountEvents(r, kBeginCode) > 0; }, kShort));
  EXPECT_EQ(calls, 0);
}

// D-Bus lets a method call leave out its interface. The worker then looks for the member among the
// interfaces served at that path, so the same name can give different results at different paths.
TEST_F(WorkerTest, CallWithoutInterfaceIsResolvedByMember) {
  StartWorker();
  Reply r = CallWorker("", "Dispatch", [](sd_bus_message* m) {
    sd_bus_message_append(m, "sssa{ss}ay", "echo", "m1", "", 0, 0);
  });
  ASSERT_TRUE(r.ok) << r.ToString();
  Reply doc = CallWorker("", "Introspect");
  ASSERT_TRUE(doc.ok);
  EXPECT_EQ(doc.body[0].s, ipc::kIntrospectionDocument);
  Reply get = CallWorker("", "Get", [](sd_bus_message* m) {
    sd_bus_message_append(m, "ss", kWorkerIface, "RemoteContent");
  });
  EXPECT_TRUE(get.ok) << get.ToString();
  // Ping is answered at a path where no object is served.
  EXPECT_TRUE(CallWorker("", "Ping", {}, "/anywhere").ok);
  // At the log settings' path, by what is served there.
  const char* log_control = "/org/freedesktop/LogControl1";
  Reply log_doc = CallWorker("", "Introspect", {}, log_control);
  ASSERT_TRUE(log_doc.ok) << log_doc.ToString();
  EXPECT_THAT(log_doc.body[0].s, HasSubstr("<interface name=\"org.freedesktop.LogControl1\">"));
  // The document at this path must describe the log settings alone and not mention the worker's
  // interface.
  EXPECT_EQ(log_doc.body[0].s.find(kWorkerIface), std::string::npos);
  EXPECT_TRUE(CallWorker("", "Ping", {}, log_control).ok);
  Reply bare_all = CallWorker(
      "", "GetAll",
      [](sd_bus_message* m) { sd_bus_message_append(m, "s", "org.freedesktop.LogControl1"); },
      log_control);
  ASSERT_TRUE(bare_all.ok) << bare_all.ToString();
  EXPECT_EQ(bare_all.signature, "a{sv}");
}

TEST_F(WorkerTest, Introspection) {
  StartWorker();
  Reply doc = CallWorker("org.freedesktop.DBus.Introspectable", "Introspect");
  ASSERT_TRUE(doc.ok);
  EXPECT_EQ(doc.body[0].s, ipc::kIntrospectionDocument);

  // A path and the one child node its document should list: the next element on the way to the
  // worker's object.
  struct Case {
    std::string path;
    std::string child;  // empty: none
  };
  // Paths above the object lead down to it one step at a time: "/com" lists "orvane". A path
  // beside it or below it still gets a valid answer, but with an empty node.
  for (const Case& c :
       {Case{"/", "com"}, Case{"/com", "orvane"}, Case{"/com/orvane/Tarnwick1/Worker1", "echo"},
        Case{"/elsewhere", ""}, Case{"/com/orvane/Tarnwick1/Worker1/echo/below", ""}}) {
    Reply r = CallWorker("org.freedesktop.DBus.Introspectable", "Introspect", {}, c.path);
    ASSERT_TRUE(r.ok) << c.path;
    const std::string& text = r.body[0].s;
    EXPECT_THAT(text, HasSubstr("<node>")) << c.path;
    // Only the object's own path describes interfaces; these documents serve just for finding the
    // way.
    EXPECT_EQ(text.find("<interface"), std::string::npos) << c.path;
    if (c.child.empty()) {
      EXPECT_EQ(text.find("<node name="), std::string::npos) << text;
    } else {
      EXPECT_THAT(text, HasSubstr("<node name=\"" + c.child + "\"/>")) << c.path;
    }
  }
}

// Real tools read the document.
TEST_F(WorkerTest, IntrospectionReadByBusctlAndGdbus) {
  StartWorker();
  // Returns what the command printed, with its error output mixed in, so a failed check shows the
  // tool's own message. If the command cannot be started the text is empty and the checks below
  // fail.
  auto run = [](const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  };
  const std::string busctl = run("busctl --address='" + bus_->address() +
                                 "' introspect --no-pager com.orvane.Tarnwick1.Worker1.echo "
                                 "/com/orvane/Tarnwick1/Worker1/echo");
  EXPECT_THAT(busctl, HasSubstr(".Dispatch"));
  EXPECT_THAT(busctl, HasSubstr("sssa{ss}ay"));
  EXPECT_THAT(busctl, HasSubstr(".Features"));
  // busctl prints a dictionary as its entry count followed by keys and values, hence the 2 in
  // front of the two features.
  EXPECT_THAT(busctl, HasSubstr("2 \"DispatchedAt\" \"\" \"Version\" \"1\""));
  // Starts one level above the object and recurses, so gdbus finds the interface only if the
  // parent's document names the child "echo".
  const std::string gdbus = run("gdbus introspect --address '" + bus_->address() +
                                "' --dest com.orvane.Tarnwick1.Worker1.echo "
                                "--object-path /com/orvane/Tarnwick1/Worker1 --recurse");
  EXPECT_THAT(gdbus, HasSubstr("interface com.orvane.Tarnwick1.Worker1"));
  EXPECT_THAT(gdbus, HasSubstr("Cancel(in  s directive,"));
  EXPECT_THAT(gdbus, HasSubstr("readonly b RemoteContent"));
}

TEST_F(WorkerTest, PeerInterfaceOnEveryPath) {
  StartWorker();
  for (const char* path : {kWorkerPath, "/", "/some/where"}) {
    EXPECT_TRUE(CallWorker("org.freedesktop.DBus.Peer", "Ping", {}, path).ok) << path;
    Reply id = CallWorker("org.freedesktop.DBus.Peer", "GetMachineId", {}, path);
    // A machine may have no id to report; an error with a name is accepted then, but not a missing
    // answer.
    ASSERT_TRUE(id.ok || !id.error_name.empty()) << path;
    if (id.ok) {
      // A machine id is 128 bits written as 32 hexadecimal digits.
      EXPECT_EQ(id.body[0].s.size(), 32u);
    }
  }
}

TEST_F(WorkerTest, DispatcherEventsOnlyFromTheDispatcherAndOnlyAsU32) {
  // The handler is not called on the test's thread, so codes is written and read under this lock.
  std::mutex mu;
  std::vector<ipc::DispatcherEvent> codes;
  WorkerOptions o;
  o.event_handler = [&](ipc::DispatcherEvent code) {
    std::lock_guard<std::mutex> lock(mu);
    codes.push_back(code);
  };
  StartWorker(o);
  // The sender of STARTED is the worker's unique bus name, which the signals below are addressed
  // to.
  const std::string worker =
      client_->WaitFor([](const auto&) { return true; }, kShort) ? Events()[0].sender : "";
  ASSERT_FALSE(worker.empty());

  // From another connection: ignored. A round trip to the bus makes sure the
  // bus routed it before the dispatcher's own events below.
  auto [other, err] = testing::BusPeer::Connect(bus_->address());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(other->EmitSignal(worker, "/com/orvane/Tarnwick1/Dispatcher1",
                                 "com.orvane.Tarnwick1.Dispatcher1", "Event",
                                 [](sd_bus_message* m) { sd_bus_message_append(m, "u", 9); }));
  ASSERT_TRUE(
      other->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId")
          .ok);
  // From the dispatcher, with bodies that are not a u32 first: ignored.
  ASSERT_FALSE(dispatcher_->SendEvent(worker, [](sd_bus_message*) {}));
  ASSERT_FALSE(dispatcher_->SendEvent(
      worker, [](sd_bus_message* m) { sd_bus_message_append(m, "s", "7"); }));
  // The same number, but as a signed integer: the type in the signature decides, and the value is
  // not converted.
  ASSERT_FALSE(
      dispatcher_->SendEvent(worker, [](sd_bus_message* m) { sd_bus_message_append(m, "i", 7); }));
  // Another member of the dispatcher's interface: ignored.
  ASSERT_FALSE(dispatcher_->peer().EmitSignal(
      worker, "/com/orvane/Tarnwick1/Dispatcher1", "com.orvane.Tarnwick1.Dispatcher1", "Other",
      [](sd_bus_message* m) { sd_bus_message_append(m, "u", 8); }));
  // The real thing, with extra values after the code.
  ASSERT_FALSE(dispatcher_->SendEvent(
      worker, [](sd_bus_message* m) { sd_bus_message_append(m, "us", 7, "x"); }));
  // Zero is an event code like any other and must reach the handler.
  ASSERT_FALSE(dispatcher_->SendEvent(worker, 0));

  const auto until = std::chrono::steady_clock::now() + kLong;
  // Polls until both codes are there or the time is up. The lock is held in an inner block, so it
  // is free during the sleep and the handler can add its code.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (codes.size() >= 2 || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Gives a signal that was wrongly accepted time to show up before the list is compared.
  std::this_thread::sleep_for(kShort);
  std::lock_guard<std::mutex> lock(mu);
  // Exact content and order: neither 9 nor 8 got through, and the 7 appears once, so the string
  // and the signed 7 were dropped as well.
  EXPECT_EQ(codes, (std::vector<ipc::DispatcherEvent>{7, 0}));
}

// Sends all calls before reading any reply, then checks that each message was begun once, ended
// once and handled once.
TEST_F(WorkerTest, ThousandDispatchesWithoutWaiting) {
  constexpr int kCalls = 1000;
  std::atomic<int> handled{0};
  WorkerOptions o;
  o.rx = Rx([&] {
    // Makes jobs pile up while calls keep coming. Even one after another, 1000 jobs of 20 ms take
    // about 20 seconds, within the 60 allowed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++handled;
    return Error();
  });
  StartWorker(o);
  // Keeps the lines that each message would otherwise log out of a run with a thousand of them.
  log::SetLevel(log::Level::kError);
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < kCalls; ++i) {
    const std::string id = std::string("m").append(std::to_string(i));
    replies.push_back(client_->CallAsync(
        kWorkerName, kWorkerPath, kWorkerIface, "Dispatch",
        [id](sd_bus_message* m) {
          sd_bus_message_append(m, "sssa{ss}ay", "echo", id.c_str(), "", 0, 0);
        },
        std::chrono::seconds(60)));
  }
  for (auto& f : replies) {
    Reply r = f.get();
    EXPECT_TRUE(r.ok) << r.ToString();
  }
  // The replies only say that the calls were accepted; the jobs may still be running, so the ENDs
  // are waited for separately.
  ASSERT_TRUE(WaitForEventCount(*client_, kEndCode, kCalls, std::chrono::seconds(60)));
  std::set<std::string> begun, ended;
  for (const Event& e : Events()) {
    if (e.code == kBeginCode) {
      // insert reports false in second when the id is already in the set, which catches a message
      // framed twice.
      EXPECT_TRUE(begun.insert(e.id).second) << "twice: " << e.id;
    } else if (e.code == kEndCode) {
      EXPECT_TRUE(ended.insert(e.id).second) << "twice: " << e.id;
    }
  }
  EXPECT_EQ(begun.size(), static_cast<size_t>(kCalls));
  // Compares the ids and not just their number, so an END with a wrong id cannot stand in for a
  // missing one.
  EXPECT_EQ(ended, begun);
  EXPECT_EQ(handled, kCalls);
}

}  // namespace
}  // namespace tarnwick::worker
