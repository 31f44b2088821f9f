#include "worker/signal_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarnwick::worker {

namespace {

std::atomic<SignalQueue*> g_target{nullptr};

void OnSignal(int signo) {
  const int saved = errno;
  if (SignalQueue* q = g_target.load()) q->Notify(signo);
  errno = saved;
}

}  // namespace

SignalQueue::SignalQueue() {
  if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}

SignalQueue::~SignalQueue() {
  SignalQueue* self = this;
  g_target.compare_exchange_strong(self, nullptr);
  if (fds_[0] >= 0) close(fds_[0]);
  if (fds_[1] >= 0) close(fds_[1]);
}

bool SignalQueue::Notify(int signo) {
  if (full_.exchange(true)) return false;
  const unsigned char b = static_cast<unsigned char>(signo);
  while (write(fds_[1], &b, 1) < 0 && errno == EINTR) {
  }
  return true;
}

int SignalQueue::Wait() {
  unsigned char b = 0;
  for (;;) {
    const ssize_t n = read(fds_[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    // Without a working pipe nothing can ever arrive; do not spin.
    pause();
  }
  full_.store(false);
  return b;
}

Error SignalQueue::Deliver(std::initializer_list<int> signals) {
  if (fds_[0] < 0) return Error::New("cannot create the signal queue");
  g_target.store(this);
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : signals) {
    if (sigaction(s, &sa, nullptr) != 0) {
      return Error::New("cannot handle signal " + std::to_string(s) + ": " + strerror(errno));
    }
  }
  return Error();
}

}  // namespace tarnwick::worker
