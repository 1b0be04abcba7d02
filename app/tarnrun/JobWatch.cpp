#include "tarnrun/JobWatch.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "tarnrun/ProcessTree.h"
#include "tarnrun/Report.h"

namespace tarnrun {

namespace {

double toSeconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

void addUsage(rusage& sum, const rusage& more) {
  timeradd(&sum.ru_utime, &more.ru_utime, &sum.ru_utime);
  timeradd(&sum.ru_stime, &more.ru_stime, &sum.ru_stime);
  // The largest of them, as the kernel keeps it for the children of a
  // process.
  sum.ru_maxrss = std::max(sum.ru_maxrss, more.ru_maxrss);
  sum.ru_inblock += more.ru_inblock;
  sum.ru_oublock += more.ru_oublock;
  sum.ru_majflt += more.ru_majflt;
  sum.ru_nvcsw += more.ru_nvcsw;
  sum.ru_nivcsw += more.ru_nivcsw;
}

// Whether the calling process has a child, ended or not. A subreaper
// without children has no descendants at all: every one would be its
// child or below one.
bool hasChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

}  // namespace

bool JobWatch::becomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

JobWatch::Clock::duration JobWatch::samplePeriod() const {
  const double inForce = publisher_.terminationInForce();
  const double period =
      inForce > 0 ? std::min(settings_.interval, inForce / 3) : settings_.interval;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
}

bool JobWatch::reapEnded(int& status) {
  bool commandEnded = false;
  for (;;) {
    int childStatus = 0;
    rusage usage{};
    // Any child: the command, and the orphans that came to tarnrun.
    const pid_t ended = ::wait4(-1, &childStatus, WNOHANG, &usage);
    if (ended == 0) break;
    if (ended < 0) {
      if (errno == EINTR) continue;
      if (errno != ECHILD) report(std::string("cannot wait for the command: ") + std::strerror(errno));
      break;
    }
    addUsage(reaped_, usage);
    if (ended == child_) {
      status = childStatus;
      commandEnded = true;
    }
  }
  return commandEnded;
}

JobUsage JobWatch::sample(std::vector<pid_t>* pids) {
  JobUsage usage;
  // Faults and context switches: the kernel keeps them for reaped
  // processes only.
  usage.majorFaults = reaped_.ru_majflt;
  usage.voluntarySwitches = reaped_.ru_nvcsw;
  usage.involuntarySwitches = reaped_.ru_nivcsw;
  if (cgroup_ != nullptr) {
    CgroupUsage group;
    if (JobCgroup::read(cgroup_->path(), group)) {
      usage.userSeconds = group.userSeconds;
      usage.systemSeconds = group.systemSeconds;
      usage.residentKb = group.currentKb;
      usage.peakKb = group.peakKb;
      usage.readBytes = group.readBytes;
      usage.writeBytes = group.writeBytes;
      usage.processes = group.processes;
      usage.threads = group.threads;
      if (pids != nullptr) *pids = group.pids;
      return usage;
    }
    // A group that cannot be read (removed under us): /proc then.
  }
  TreeUsage tree;
  // A job whose processes are all reaped (the common end) needs no look
  // at /proc.
  if (hasChildren()) tracker_.sample(tree);
  // The reaped ones' usage as wait4 gave it: ru_inblock and ru_oublock are
  // the kernel's read_bytes and write_bytes in 512-byte units, accumulated
  // over everything they waited for.
  usage.userSeconds = tree.userSeconds + toSeconds(reaped_.ru_utime);
  usage.systemSeconds = tree.systemSeconds + toSeconds(reaped_.ru_stime);
  usage.residentKb = tree.residentKb;
  usage.peakKb = std::max<long long>(reaped_.ru_maxrss, 0);
  usage.readBytes = tree.readBytes + static_cast<long long>(reaped_.ru_inblock) * 512;
  usage.writeBytes = tree.writeBytes + static_cast<long long>(reaped_.ru_oublock) * 512;
  usage.processes = tree.processes;
  usage.threads = tree.threads;
  if (pids != nullptr) *pids = std::move(tree.pids);
  return usage;
}

void JobWatch::endLeftovers() {
  const Clock::time_point termAt = Clock::now();
  const Clock::duration grace = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(settings_.killGraceSeconds));
  int signal = SIGTERM;
  for (;;) {
    int ignored = 0;
    reapEnded(ignored);
    std::vector<pid_t> alive;
    sample(&alive);
    if (alive.empty()) return;
    if (signal == SIGTERM || (signal == SIGKILL && Clock::now() >= termAt + grace)) {
      // The processes are tarnrun's descendants: those that are its
      // children cannot be replaced under their pid before they are
      // reaped here, and the others were read the moment before.
      for (pid_t pid : alive) ::kill(pid, signal);
      if (signal == SIGKILL && Clock::now() >= termAt + 2 * grace) return;
      signal = SIGKILL;
    }
    siginfo_t info;
    signals_.wait(std::chrono::milliseconds(100), info);
  }
}

JobEnd JobWatch::run() {
  JobEnd end;
  Clock::time_point lastSample = started_;
  for (;;) {
    if (reapEnded(end.status)) break;
    const Clock::time_point now = Clock::now();
    const Clock::duration period = samplePeriod();
    if (now >= lastSample + period) {
      // Every period, whether anything changed or not: a reader tells a
      // running job from a lost one by the age of its last record.
      recorder_.progress(sample(nullptr), std::chrono::duration<double>(now - started_).count());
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
  end.endedAt = Clock::now();
  end.stopTime = static_cast<int64_t>(std::time(nullptr));
  std::vector<pid_t> leftovers;
  sample(&leftovers);
  end.leftovers = static_cast<int>(leftovers.size());
  if (end.leftovers > 0 && settings_.killLeftovers) endLeftovers();
  // Left alone, leftovers are not waited for: the totals take their usage
  // so far.
  end.usage = sample(nullptr);
  return end;
}

}  // namespace tarnrun
