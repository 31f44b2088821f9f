#include "worker/bus/output_backlog.h"

namespace tarnwick::worker {

void OutputBacklog::Clear() {
  sizes_.clear();
  bytes_ = 0;
}

void OutputBacklog::NoteQueued(size_t size, uint64_t queued) {
  if (size > 0) {
    sizes_.push_back(size);
    bytes_ += size;
  }
  // sd-bus writes in order: what it no longer holds is the oldest.
  while (sizes_.size() > queued) {
    bytes_ -= sizes_.front();
    sizes_.pop_front();
  }
}

OutputBacklog::Report OutputBacklog::Look(uint64_t queued, int in_socket, uint64_t now_usec) {
  // What the socket still holds moves as the bus reads, even while one
  // large message keeps the count of messages where it is; and it shows a
  // bus that reads nothing while all we sent still fits in the socket.
  const bool waits = queued > 0 || in_socket > 0;
  if (!waits || queued < seen_messages_ || in_socket != seen_socket_) moved_usec_ = now_usec;
  seen_messages_ = queued;
  seen_socket_ = in_socket;
  Report out;
  out.messages = static_cast<size_t>(queued);
  out.bytes = queued > 0 ? bytes_ : 0;
  out.stalled_usec = waits ? now_usec - moved_usec_ : 0;
  return out;
}

}  // namespace tarnwick::worker
