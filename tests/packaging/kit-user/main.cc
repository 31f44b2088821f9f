// Fills a call's body with sd_bus_message_append, through the message the
// test kit's BusPeer hands out, on a private bus of the kit's, and checks the
// bus's answer. Exit status 0 when the bus says it owns its own name.
#include <systemd/sd-bus.h>

#include <iostream>

#include <tarnwick/testing/bus_daemon.h>
#include <tarnwick/testing/bus_peer.h>

int main() {
  using tarnwick::testing::BusPeer;
  using tarnwick::testing::PrivateBus;
  auto [bus, bus_err] = PrivateBus::Start();
  if (bus_err) {
    std::cerr << "kit-user: " << bus_err.Text() << "\n";
    return 1;
  }
  auto [peer, peer_err] = BusPeer::Connect(bus->address());
  if (peer_err) {
    std::cerr << "kit-user: " << peer_err.Text() << "\n";
    return 1;
  }
  const auto reply = peer->Call(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      [](sd_bus_message* m) { sd_bus_message_append(m, "s", "org.freedesktop.DBus"); });
  if (!reply.ok || reply.body.size() != 1 || reply.body[0].type != 'b' || !reply.body[0].b) {
    std::cerr << "kit-user: NameHasOwner: " << reply.ToString() << "\n";
    return 1;
  }
  std::cout << "kit-user: the bus owns its name\n";
  return 0;
}
