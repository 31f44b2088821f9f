#include "testing/dispatcher_double.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarnwick::testing {
namespace {

constexpr char kTransmitSignature[] = "sssa{ss}ay";

std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

// Reads a Transmit body (signature already checked) and rewinds the message for the responder.
int ReadTransmit(sd_bus_message* m, DispatcherDouble::Transmit* t) {
  const char *addr = nullptr, *id = nullptr, *response_to = nullptr;
  int r = sd_bus_message_read(m, "sss", &addr, &id, &response_to);
  if (r < 0) return r;
  t->addr = Str(addr);
  t->id = Str(id);
  t->response_to = Str(response_to);
  r = sd_bus_message_enter_container(m, 'a', "{ss}");
  if (r < 0) return r;
  for (;;) {
    const char *key = nullptr, *value = nullptr;
    r = sd_bus_message_read(m, "{ss}", &key, &value);
    if (r < 0) return r;
    if (r == 0) break;
    t->metadata[Str(key)] = Str(value);
  }
  r = sd_bus_message_exit_container(m);
  if (r < 0) return r;
  const void* data = nullptr;
  size_t size = 0;
  r = sd_bus_message_read_array(m, 'y', &data, &size);
  if (r < 0) return r;
  if (data)
    t->data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  return sd_bus_message_rewind(m, 1);
}

}  // namespace

std::unique_ptr<DispatcherDouble> DispatcherDouble::Start(const std::string& address,
                                                          std::string* error) {
  std::unique_ptr<DispatcherDouble> d(new DispatcherDouble());
  d->peer_ = BusPeer::Connect(address, error);
  if (!d->peer_) return nullptr;
  d->bus_peer_ = d->peer_.get();
  DispatcherDouble* self = d.get();
  // Installed before the name is taken, so no call can find the name without a handler.
  d->peer_->SetCallHandler([self](sd_bus_message* call) { self->OnCall(call); });
  int r = d->peer_->RequestName(kBusName);
  if (r != 1) {
    if (error) {
      *error = std::string("cannot own ") + kBusName + ": " +
               (r < 0 ? std::strerror(-r) : "RequestName replied " + std::to_string(r));
    }
    return nullptr;
  }
  return d;
}

DispatcherDouble::~DispatcherDouble() {
  // The peer thread calls OnCall and runs timers that use this object: stop it first.
  peer_.reset();
}

int DispatcherDouble::ReplyTransmit(sd_bus_message* call, int32_t code, const StringMap& metadata,
                                    const Bytes& data) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = sd_bus_message_append(reply, "i", code);
  if (r >= 0) r = AppendStringMap(reply, metadata);
  if (r >= 0) r = AppendBytes(reply, data);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

void DispatcherDouble::OnCall(sd_bus_message* call) {
  if (!sd_bus_message_is_method_call(call, kInterface, kTransmitMember) ||
      Str(sd_bus_message_get_path(call)) != kObjectPath) {
    sd_bus_reply_method_errorf(call, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method %s.%s at %s",
                               Str(sd_bus_message_get_interface(call)).c_str(),
                               Str(sd_bus_message_get_member(call)).c_str(),
                               Str(sd_bus_message_get_path(call)).c_str());
    return;
  }
  const char* signature = sd_bus_message_get_signature(call, 1);
  Transmit t;
  int r = signature && std::strcmp(signature, kTransmitSignature) == 0 ? ReadTransmit(call, &t)
                                                                       : -EINVAL;
  if (r < 0) {
    sd_bus_reply_method_errorf(call, SD_BUS_ERROR_INVALID_ARGS, "Transmit takes (%s), got (%s)",
                               kTransmitSignature, Str(signature).c_str());
    return;
  }
  t.sender = Str(sd_bus_message_get_sender(call));
  t.seq = bus_peer_->HandlingSeq();
  t.at = std::chrono::steady_clock::now();

  TransmitResponder responder;
  int32_t code;
  StringMap metadata;
  Bytes data;
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> lock(mu_);
    transmits_.push_back(t);
    responder = responder_;
    code = default_code_;
    metadata = default_metadata_;
    data = default_data_;
    delay = delay_;
  }
  cv_.notify_all();

  if (responder) {
    responder(call, t);
  } else if (delay.count() > 0) {
    bus_peer_->RunAfter(
        delay, [held = Hold(call), code, metadata = std::move(metadata), data = std::move(data)](
                   sd_bus*) { ReplyTransmit(held.get(), code, metadata, data); });
  } else {
    ReplyTransmit(call, code, metadata, data);
  }
}

void DispatcherDouble::SetResponder(TransmitResponder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  responder_ = std::move(responder);
}

void DispatcherDouble::SetDefaultReply(int32_t code, StringMap metadata, Bytes data) {
  std::lock_guard<std::mutex> lock(mu_);
  default_code_ = code;
  default_metadata_ = std::move(metadata);
  default_data_ = std::move(data);
}

void DispatcherDouble::SetReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = delay;
}

std::vector<DispatcherDouble::Transmit> DispatcherDouble::Transmits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return transmits_;
}

void DispatcherDouble::ClearTransmits() {
  std::lock_guard<std::mutex> lock(mu_);
  transmits_.clear();
}

bool DispatcherDouble::WaitForTransmits(size_t n, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return transmits_.size() >= n; });
}

int DispatcherDouble::SendEvent(const std::string& destination,
                                std::function<void(sd_bus_message*)> append) {
  return peer_->EmitSignal(destination, kObjectPath, kInterface, kEventMember, std::move(append));
}

int DispatcherDouble::SendEvent(const std::string& destination, uint32_t code) {
  return SendEvent(destination, [code](sd_bus_message* m) { sd_bus_message_append(m, "u", code); });
}

}  // namespace tarnwick::testing
