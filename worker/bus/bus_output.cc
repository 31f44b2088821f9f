// BusConnection's output: sending messages within the bus's size limit,
// the books of what sd-bus has not written yet, and waiting until it has.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "worker/bus/bus_connection.h"

namespace tarnwick::worker {

namespace {

// Room for the header fields (path, interface, member, names, signature).
constexpr size_t kHeaderAllowance = 4096;

}  // namespace

Error BusConnection::CheckSize(const Message& message) {
  const size_t size = message.size_;
  const size_t limit = max_message_size_;
  if (size + kHeaderAllowance <= limit) return Error();
  return Error::WithCode(ErrorCode::kLimitsExceeded,
                         "message too large for the bus: a body of about " + std::to_string(size) +
                             " bytes and up to " + std::to_string(kHeaderAllowance) +
                             " bytes of header, at most " + std::to_string(limit) +
                             " bytes in all");
}

void BusConnection::WakeIfQueued() {
  uint64_t queued = 0;
  if (!OnIoThread() && bus_ != nullptr && sd_bus_get_n_queued_write(bus_, &queued) >= 0 &&
      queued > 0) {
    Wake();
  }
}

void BusConnection::SetMaxMessageSize(size_t bytes) {
  BusLock lock(mu_);
  max_message_size_ = std::min(bytes, kMaxMessageSize);
}

size_t BusConnection::MaxMessageSize() {
  BusLock lock(mu_);
  return max_message_size_;
}

Error BusConnection::Send(Message& message) {
  BusLock lock(mu_);
  if (Error e = CheckSize(message)) return e;
  if (bus_ == nullptr || closed_) return ErrnoError(-ENOTCONN);
  int r = sd_bus_send(bus_, message.m_, nullptr);
  if (r < 0) return ErrnoError(r);
  NoteOutput(message.size_ + kHeaderBytes);
  WakeIfQueued();
  return Error();
}

void BusConnection::NoteOutput(size_t size) {
  uint64_t queued = 0;
  if (bus_ == nullptr || sd_bus_get_n_queued_write(bus_, &queued) < 0) queued = 0;
  backlog_.Note(size, queued);
}

size_t BusConnection::UnsentBytes() {
  BusLock lock(mu_);
  return backlog_.Bytes();
}

BusConnection::Output BusConnection::UnsentOutput() {
  BusLock lock(mu_);
  uint64_t queued = 0;
  if (bus_ == nullptr || closed_ || sd_bus_get_n_queued_write(bus_, &queued) < 0) queued = 0;
  // What the bus has not read of what was written: it holds the last
  // messages sent when the bus stopped reading before sd-bus had to queue.
  int in_socket = -1;
  if (bus_ != nullptr && !closed_) {
    const int fd = sd_bus_get_fd(bus_);
    if (fd < 0 || ioctl(fd, SIOCOUTQ, &in_socket) < 0) in_socket = -1;
  }
  return backlog_.Look(queued, in_socket, MonotonicUsec());
}

Error BusConnection::Flush(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    {
      BusLock lock(mu_);
      if (bus_ == nullptr || closed_) return ErrnoError(-ENOTCONN);
      uint64_t queued = 0;
      const int r = sd_bus_get_n_queued_write(bus_, &queued);
      if (r < 0) return ErrnoError(r);
      if (queued == 0) return Error();
      Wake();
    }
    // The deadline is ours, not an errno of the bus: the text reads as one.
    if (std::chrono::steady_clock::now() >= until) {
      return Error::WithCode(ErrorCode::kDeadlineExceeded, ErrnoError(-ETIMEDOUT).Text());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tarnwick::worker
