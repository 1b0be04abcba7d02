#include "tarnrun/JobWatch.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "tarnrun/ProcessTree.h"
#include "tarnrun/Report.h"

namespace tarnrun {

JobWatch::Clock::duration JobWatch::samplePeriod() const {
  const double inForce = publisher_.terminationInForce();
  const double period = inForce > 0 ? std::min(interval_, inForce / 3) : interval_;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
}

JobEnd JobWatch::run() {
  JobEnd end;
  Clock::time_point lastSample = started_;
  for (;;) {
    const pid_t ended = ::wait4(child_, &end.status, WNOHANG, &end.usage);
    if (ended == child_) break;
    if (ended < 0 && errno != EINTR) {
      // Cannot happen for our own child; do not spin if it does.
      report(std::string("cannot wait for the command: ") + std::strerror(errno));
      end.status = 0;
      break;
    }
    const Clock::time_point now = Clock::now();
    const Clock::duration period = samplePeriod();
    if (now >= lastSample + period) {
      TreeUsage tree;
      if (ProcessTree::sample(child_, tree)) {
        recorder_.progress(tree, std::chrono::duration<double>(now - started_).count());
      }
      // A late sample (a stopped machine) is not made up for.
      while (lastSample + period <= now) lastSample += period;
      continue;
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(lastSample + period - now);
    // Until the service has answered, the wait is cut to a second so that a
    // shorter termination interval is heeded from the start.
    if (publisher_.terminationInForce() <= 0) {
      wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::seconds(1));
    }
    siginfo_t info;
    const int sig = signals_.wait(wait, info);
    if (sig <= 0 || sig == SIGCHLD) continue;
    // A signal from the terminal (Ctrl-C, a hang-up) already went to the
    // whole foreground process group, the child included: passing it on
    // would deliver it twice.
    if (info.si_code == SI_KERNEL) continue;
    ::kill(child_, sig);
  }
  return end;
}

}  // namespace tarnrun
