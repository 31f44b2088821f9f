/*
 * Merges two wakeup sources into one blocking wait: a pipe that carries at most one in-process
 * notification, and a signalfd for signals the process has blocked. Both Notify overloads claim
 * the slot through full_ before writing, and TakeFor frees it after reading. Wait, WaitFor and
 * Take all end up in TakeFor, which polls both descriptors. Signals taken over by Deliver go
 * through the kernel and never occupy the slot.
 */
#include "tarnwick/worker/signal_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace tarnwick::worker {

SignalQueue::SignalQueue() {
  // A failed pipe leaves both ends at -1, which the destructor skips, Deliver reports as an error
  // and TakeFor checks before polling.
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

SignalQueue::~SignalQueue() {
  if (fds_[0] >= 0) close(fds_[0]);
  if (fds_[1] >= 0) close(fds_[1]);
  if (signal_fd_ >= 0) close(signal_fd_);
}

namespace {

// A notification in the pipe: two bytes, written and read at once (a pipe
// never splits a write this small). The first says what it is: 0 for a
// signal, else the notice; the second is the signal's number.
constexpr unsigned char kSignalTag = 0;

void WriteEntry(int fd, unsigned char tag, unsigned char signo) {
  const unsigned char entry[2] = {tag, signo};
  while (write(fd, entry, sizeof entry) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool SignalQueue::Notify(int signo) {
  // The exchange lets just one of several concurrent callers see false and write; signals and
  // notices compete for the same slot.
  if (full_.exchange(true)) return false;
  WriteEntry(fds_[1], kSignalTag, static_cast<unsigned char>(signo));
  return true;
}

bool SignalQueue::Notify(Notice notice) {
  if (full_.exchange(true)) return false;
  WriteEntry(fds_[1], static_cast<unsigned char>(notice), 0);
  return true;
}

int SignalQueue::Wait() { return Take().signo; }

std::optional<int> SignalQueue::WaitFor(std::chrono::milliseconds timeout) {
  std::optional<Wakeup> w = TakeFor(timeout);
  if (!w) return std::nullopt;
  return w->signo;
}

SignalQueue::Wakeup SignalQueue::Take() {
  for (;;) {
    if (auto w = TakeFor(std::chrono::milliseconds(-1))) return *w;
  }
}

std::optional<SignalQueue::Wakeup> SignalQueue::TakeFor(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout.count() < 0;
  // Fixed once, so that interrupted polls don't lengthen the wait: each pass recomputes what is
  // left.
  const auto until = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  for (;;) {
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    const nfds_t n = signal_fd_ >= 0 ? 2 : 1;
    int wait_ms = -1;
    if (!forever) {
      // Rounded up, since 0.4 ms cut to 0 would make poll return at once, before the time is over.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        // Still polls once without blocking, so a zero timeout takes what is already there.
        wait_ms = 0;
      } else {
        wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      }
    }
    if (fds_[0] < 0 && signal_fd_ < 0) {
      // Nothing can ever arrive; do not spin.
      if (!forever) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        return std::nullopt;
      }
      pause();
      continue;
    }
    const int ready = poll(p, n, wait_ms);
    if (ready < 0) continue;  // EINTR
    if (p[0].revents & POLLIN) {
      unsigned char entry[2] = {};
      if (read(fds_[0], entry, sizeof entry) == static_cast<ssize_t>(sizeof entry)) {
        // Cleared only after the read has emptied the pipe; the other order would let a second
        // entry in beside the first.
        full_.store(false);
        Wakeup w;
        if (entry[0] == kSignalTag) {
          w.signo = entry[1];
        } else {
          w.notice = static_cast<Notice>(entry[0]);
        }
        return w;
      }
    }
    // Reached when the pipe gave nothing; if both were ready, the signal stays in the signalfd for
    // the next call.
    if (n == 2 && (p[1].revents & POLLIN)) {
      signalfd_siginfo info{};
      if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        Wakeup w;
        w.signo = static_cast<int>(info.ssi_signo);
        return w;
      }
    }
    if (ready == 0 && !forever) return std::nullopt;
  }
}

bool SignalQueue::Pending() const {
  if (full_.load()) return true;
  if (signal_fd_ < 0) return false;
  pollfd p = {signal_fd_, POLLIN, 0};
  // The zero timeout keeps this from blocking, and without a read the signal remains to be taken.
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

Error SignalQueue::Deliver(std::initializer_list<int> signals) {
  if (fds_[0] < 0) return Error::WithCode(ErrorCode::kInternal, "cannot create the signal queue");
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) {
    if (sigaddset(&set, s) != 0)
      return Error::WithCode(ErrorCode::kInvalidArgument,
                             "cannot handle signal " + std::to_string(s));
  }
  // Blocked before the signalfd exists: a signal arriving in between stays pending and is read
  // from it later.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error::WithCode(ErrorCode::kInternal,
                           std::string("cannot block signals: ") + strerror(rc));
  }
  const int fd = signalfd(signal_fd_, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0)
    return Error::WithCode(ErrorCode::kInternal,
                           std::string("cannot read signals: ") + strerror(errno));
  signal_fd_ = fd;
  return Error();
}

}  // namespace tarnwick::worker
