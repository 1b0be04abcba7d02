/*
 * Takes signals synchronously: the constructor blocks them, so they stay pending until wait() or
 * takeStopRequest() collects them with sigtimedwait.
 */
#include "tarnrun/JobSignals.h"

#include <pthread.h>

#include <ctime>

namespace tarnrun {

namespace {

const int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};

}  // namespace

void JobSignals::blockPipe() {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

JobSignals::JobSignals() {
  sigemptyset(&waited_);
  for (int sig : kForwarded) sigaddset(&waited_, sig);
  sigaddset(&waited_, SIGCHLD);
  sigset_t blocked = waited_;
  // SIGPIPE is blocked but not waited for: a write to a closed pipe fails with EPIPE instead.
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, &startMask_);
}

int JobSignals::wait(std::chrono::nanoseconds timeout, siginfo_t& info) const {
  const timespec limit{static_cast<time_t>(timeout.count() / 1000000000),
                       static_cast<long>(timeout.count() % 1000000000)};
  return sigtimedwait(&waited_, &info, &limit);
}

bool JobSignals::takeStopRequest() const {
  const timespec now{0, 0};
  siginfo_t info;
  bool stop = false;
  int sig;
  // The zero limit makes this a poll; it returns -1 once nothing is pending, which ends the loop.
  while ((sig = sigtimedwait(&waited_, &info, &now)) > 0) {
    if (sig != SIGCHLD) stop = true;
  }
  return stop;
}

}  // namespace tarnrun
