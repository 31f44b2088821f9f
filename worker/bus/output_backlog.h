// The books of the output a connection has handed to sd-bus that is not
// written yet, because the bus does not read as fast as we send: an upper
// estimate of its bytes, for admission, and how long the bus has read none
// of it, for telling a bus that reads nothing from one that reads slowly.
// sd-bus only tells how many messages it holds; the sizes are ours.
//
// Thread-safety: none. The owner (BusConnection) guards it with its bus lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace tarnwick::worker {

class OutputBacklog {
 public:
  struct Report {
    size_t bytes = 0;
    size_t messages = 0;
    // How long nothing of what waits (in sd-bus or in the socket) moved; 0
    // when nothing waits or it moves.
    uint64_t stalled_usec = 0;
  };

  // sd-bus took a message of about `size` bytes (0: none taken, only some
  // written) and now holds `queued` messages unwritten.
  void Note(size_t size, uint64_t queued) {
    if (queued == 0) {
      // All written: the usual case, which costs nothing more.
      if (!sizes_.empty()) Clear();
      return;
    }
    NoteQueued(size, queued);
  }

  bool Empty() const { return sizes_.empty(); }
  size_t Bytes() const { return bytes_; }

  // What waits now, with sd-bus holding `queued` messages and the socket
  // `in_socket` bytes the bus has not read (-1: unknown). Whether it moved
  // is judged against the previous look: fewer messages, or another socket
  // count.
  Report Look(uint64_t queued, int in_socket, uint64_t now_usec);

 private:
  void Clear();
  void NoteQueued(size_t size, uint64_t queued);

  // The sizes of the messages sd-bus holds unwritten, oldest first, and
  // their sum. Messages sd-bus queues on its own (a Hello, a match) are not
  // in it; they only make the count look fuller, never emptier.
  std::deque<size_t> sizes_;
  size_t bytes_ = 0;
  // What was left when last looked at, and when it last moved.
  uint64_t seen_messages_ = 0;
  int seen_socket_ = -1;
  uint64_t moved_usec_ = 0;
};

}  // namespace tarnwick::worker
