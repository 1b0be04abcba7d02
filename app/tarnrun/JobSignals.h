// The signals tarnrun takes itself rather than by handlers: the ones a
// batch system sends (INT, TERM, HUP, USR1, USR2), which are passed on to
// the command, and SIGCHLD, which ends a wait when the command ends. All of
// them and SIGPIPE (tarnrun writes to standard error; a closed one must not
// kill it) are blocked before the child and the publisher's thread exist,
// so that none is missed and none reaches the thread.
#pragma once

#include <signal.h>

#include <chrono>

namespace tarnrun {

class JobSignals {
 public:
  // Blocks SIGPIPE alone in the calling thread: all --flush needs.
  static void blockPipe();

  // Blocks SIGPIPE, the forwarded signals and SIGCHLD in the calling
  // thread, keeping the mask it had for the command. Construct in the main
  // thread before any other exists.
  JobSignals();
  JobSignals(const JobSignals&) = delete;
  JobSignals& operator=(const JobSignals&) = delete;

  // The mask tarnrun was started with: the command gets it.
  const sigset_t& startMask() const { return startMask_; }

  // Waits at most timeout for a forwarded signal or SIGCHLD: returns it,
  // with its info; 0 or less when none came (or the wait was interrupted).
  int wait(std::chrono::nanoseconds timeout, siginfo_t& info) const;

  // Takes every pending one without waiting: true when one of them was
  // not SIGCHLD, a request to stop.
  bool takeStopRequest() const;

 private:
  sigset_t waited_;
  sigset_t startMask_;
};

}  // namespace tarnrun
