#include "worker/signal_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarnwick::worker {

SignalQueue::SignalQueue() {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

SignalQueue::~SignalQueue() {
  if (fds_[0] >= 0) close(fds_[0]);
  if (fds_[1] >= 0) close(fds_[1]);
  if (signal_fd_ >= 0) close(signal_fd_);
}

bool SignalQueue::Notify(int signo) {
  if (full_.exchange(true)) return false;
  const unsigned char b = static_cast<unsigned char>(signo);
  while (write(fds_[1], &b, 1) < 0 && errno == EINTR) {
  }
  return true;
}

int SignalQueue::Wait() {
  for (;;) {
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    const nfds_t n = signal_fd_ >= 0 ? 2 : 1;
    if (fds_[0] < 0 && signal_fd_ < 0) {
      // Nothing can ever arrive; do not spin.
      pause();
      continue;
    }
    if (poll(p, n, -1) < 0) continue;  // EINTR
    if (p[0].revents & POLLIN) {
      unsigned char b = 0;
      if (read(fds_[0], &b, 1) == 1) {
        full_.store(false);
        return b;
      }
    }
    if (n == 2 && (p[1].revents & POLLIN)) {
      signalfd_siginfo info{};
      if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return static_cast<int>(info.ssi_signo);
      }
    }
  }
}

Error SignalQueue::Deliver(std::initializer_list<int> signals) {
  if (fds_[0] < 0) return Error::New("cannot create the signal queue");
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) {
    if (sigaddset(&set, s) != 0) return Error::New("cannot handle signal " + std::to_string(s));
  }
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error::New(std::string("cannot block signals: ") + strerror(rc));
  }
  const int fd = signalfd(signal_fd_, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return Error::New(std::string("cannot read signals: ") + strerror(errno));
  signal_fd_ = fd;
  return Error();
}

}  // namespace tarnwick::worker
