// Large payloads: the daemon's message size limit is configurable and big messages cross intact.
// dbus-broker's limit is fixed at 128 MiB, above every message sent here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "tarnwick/testing/bus_daemon.h"
#include "tarnwick/testing/bus_peer.h"
#include "tarnwick/testing/dispatcher_double.h"
#include "tests/testbed/testbed_util.h"

namespace tarnwick::testing {
namespace {

using DD = DispatcherDouble;

constexpr uint64_t kMiB = 1024 * 1024;

Bytes Pattern(size_t size) {
  Bytes data(size);
  for (size_t k = 0; k < size; ++k) data[k] = static_cast<uint8_t>((k * 131) >> 3);
  return data;
}

std::function<void(sd_bus_message*)> TransmitBody(const Bytes& data) {
  return [&data](sd_bus_message* m) {
    sd_bus_message_append(m, "sss", "addr", "big", "");
    EXPECT_FALSE(AppendStringMap(m, {}));
    EXPECT_FALSE(AppendBytes(m, data));
  };
}

// A bus that takes messages up to `max_message_size` at least (exactly that on dbus-daemon).
std::unique_ptr<PrivateBus> StartBus(uint64_t max_message_size) {
  PrivateBus::Options options;
  if (!PrivateBus::IsBroker()) options.max_message_size = max_message_size;
  auto [bus, err] = PrivateBus::Start(options);
  EXPECT_FALSE(err) << err.Text();
  return std::move(bus);
}

TEST(LargeMessageTest, TwentyMiBTransmitCrossesTheBus) {
  auto bus = StartBus(64 * kMiB);
  ASSERT_TRUE(bus);
  auto [dispatcher, dispatcher_err] = DD::Start(bus->address());
  ASSERT_FALSE(dispatcher_err) << dispatcher_err.Text();
  auto [client, client_err] = BusPeer::Connect(bus->address());
  ASSERT_FALSE(client_err) << client_err.Text();
  dispatcher->SetResponder([](sd_bus_message* call, const DD::Transmit& t) {
    EXPECT_FALSE(DD::ReplyTransmit(call, 200, {{"size", std::to_string(t.data.size())}}, {}));
  });

  const Bytes data = Pattern(20 * kMiB);
  Reply reply = client->Call(DD::kBusName, DD::kObjectPath, DD::kInterface, DD::kTransmitMember,
                             TransmitBody(data), std::chrono::seconds(100));
  ASSERT_TRUE(reply.ok) << reply.ToString();
  ASSERT_EQ(reply.body.size(), 3u);
  EXPECT_EQ(reply.body[1].AsStringMap(), (StringMap{{"size", std::to_string(data.size())}}));
  auto transmits = dispatcher->Transmits();
  ASSERT_EQ(transmits.size(), 1u);
  EXPECT_TRUE(transmits[0].data == data);
  // The recorded call holds the same bytes.
  auto got = dispatcher->peer().Received();
  auto call = std::find_if(got.begin(), got.end(),
                           [&](const Recorded& r) { return r.seq == transmits[0].seq; });
  ASSERT_NE(call, got.end());
  EXPECT_TRUE(call->body.at(4).AsBytes() == data);
}

TEST(LargeMessageTest, SixtyFourMiBPassesWhenAllowed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // sd-bus reallocates its read buffer to the full message size for every chunk the daemon
  // hands over (about 200 KiB), and the sanitizers' allocators move the block on every realloc:
  // receiving 64 MiB then takes minutes. The 20 MiB test covers large messages there.
  GTEST_SKIP() << "too slow with sanitizer allocators";
#endif
  auto bus = StartBus(80 * kMiB);
  ASSERT_TRUE(bus);
  auto [server, server_err] = BusPeer::Connect(bus->address());
  ASSERT_FALSE(server_err) << server_err.Text();
  auto [client, client_err] = BusPeer::Connect(bus->address());
  ASSERT_FALSE(client_err) << client_err.Text();
  ASSERT_EQ(server->RequestName("com.example.Sink").value, 1u);
  server->SetCallHandler([](sd_bus_message* call) {
    const void* ptr = nullptr;
    size_t size = 0;
    sd_bus_message_read_array(call, 'y', &ptr, &size);
    sd_bus_reply_method_return(call, "t", static_cast<uint64_t>(size));
  });

  const Bytes data = Pattern(64 * kMiB);
  Reply reply = client->Call(
      "com.example.Sink", "/", "com.example.Sink", "Take",
      [&](sd_bus_message* m) { EXPECT_FALSE(AppendBytes(m, data)); }, std::chrono::seconds(60));
  ASSERT_TRUE(reply.ok) << reply.ToString();
  EXPECT_EQ(reply.body.at(0).u, data.size());
  server->ClearReceived();  // Drop the recorded 64 MiB early.
}

TEST(LargeMessageTest, MessagesOverTheLimitAreRefused) {
  if (PrivateBus::IsBroker()) {
    GTEST_SKIP() << "needs dbus-daemon: a configurable message size limit (dbus-broker's is the "
                    "protocol's 128 MiB, which sd-bus does not let a peer exceed)";
  }
  auto bus = StartBus(1 * kMiB);
  ASSERT_TRUE(bus);
  auto [dispatcher, dispatcher_err] = DD::Start(bus->address());
  ASSERT_FALSE(dispatcher_err) << dispatcher_err.Text();
  auto [client, client_err] = BusPeer::Connect(bus->address());
  ASSERT_FALSE(client_err) << client_err.Text();

  const Bytes small = Pattern(kMiB / 2);
  Reply reply = client->Call(DD::kBusName, DD::kObjectPath, DD::kInterface, DD::kTransmitMember,
                             TransmitBody(small), kLong);
  EXPECT_TRUE(reply.ok) << reply.ToString();

  const Bytes big = Pattern(2 * kMiB);
  reply = client->Call(DD::kBusName, DD::kObjectPath, DD::kInterface, DD::kTransmitMember,
                       TransmitBody(big), kLong);
  EXPECT_FALSE(reply.ok);
  EXPECT_FALSE(reply.timed_out) << "the refusal must not look like silence";
  EXPECT_EQ(dispatcher->Transmits().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::testing
