// A stand-in for the dispatcher on a private bus: owns its well-known name, records the Transmit
// calls a worker makes, answers them as a test wants, and sends the dispatcher's Event signal.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/types.h"
#include "testing/bus_peer.h"

namespace tarnwick::testing {

class DispatcherDouble {
 public:
  static constexpr char kBusName[] = "com.orvane.Tarnwick1.Dispatcher1";
  static constexpr char kObjectPath[] = "/com/orvane/Tarnwick1/Dispatcher1";
  static constexpr char kInterface[] = "com.orvane.Tarnwick1.Dispatcher1";
  static constexpr char kTransmitMember[] = "Transmit";
  static constexpr char kEventMember[] = "Event";

  // One Transmit(s addr, s id, s response_to, a{ss} metadata, ay data) call as received.
  struct Transmit {
    std::string sender;
    std::string addr, id, response_to;
    StringMap metadata;
    Bytes data;
    uint64_t seq = 0;  // arrival order on the double's connection, as in peer().Received()
    std::chrono::steady_clock::time_point at;
  };

  // Replies to a Transmit itself (peer thread): any body or error, or no reply yet (Hold the call
  // and reply later inside peer().Run / peer().RunAfter).
  using TransmitResponder = std::function<void(sd_bus_message* call, const Transmit& t)>;

  // Connects and takes the dispatcher's name; fails (null, *error set) if it cannot.
  static std::unique_ptr<DispatcherDouble> Start(const std::string& address,
                                                 std::string* error = nullptr);
  ~DispatcherDouble();

  DispatcherDouble(const DispatcherDouble&) = delete;
  DispatcherDouble& operator=(const DispatcherDouble&) = delete;

  // An empty responder restores the built-in reply (the default reply, after the reply delay).
  void SetResponder(TransmitResponder responder);
  // The built-in reply; (i 200, a{ss} {}, ay []) unless set.
  void SetDefaultReply(int32_t code, StringMap metadata = {}, Bytes data = {});
  // Sends the built-in reply this long after the call arrived, without blocking the connection.
  void SetReplyDelay(std::chrono::milliseconds delay);

  std::vector<Transmit> Transmits() const;
  void ClearTransmits();
  // Waits until at least n Transmit calls were recorded.
  bool WaitForTransmits(size_t n, std::chrono::milliseconds deadline);

  // Sends the dispatcher's Event signal to `destination` (unicast); append fills the body.
  // Returns sd_bus_send's result.
  int SendEvent(const std::string& destination, std::function<void(sd_bus_message*)> append);
  int SendEvent(const std::string& destination, uint32_t code);

  // Replies (i code, a{ss} metadata, ay data) to a Transmit call; for responders.
  static int ReplyTransmit(sd_bus_message* call, int32_t code, const StringMap& metadata,
                           const Bytes& data);

  BusPeer& peer() { return *peer_; }

 private:
  DispatcherDouble() = default;
  void OnCall(sd_bus_message* call);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Transmit> transmits_;
  TransmitResponder responder_;
  int32_t default_code_ = 200;
  StringMap default_metadata_;
  Bytes default_data_;
  std::chrono::milliseconds delay_{0};

  std::unique_ptr<BusPeer> peer_;  // Destroyed first (see the destructor): it calls OnCall.
  BusPeer* bus_peer_ = nullptr;    // The same, for the peer thread (peer_ changes when reset).
};

}  // namespace tarnwick::testing
