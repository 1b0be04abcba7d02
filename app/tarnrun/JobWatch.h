// The middle of a run: waits for the command to end, passes on the signals
// tarnrun receives, and records a progress sample of the job every period.
//
// tarnrun is a child subreaper, so every descendant that detaches (a
// double fork, a daemon) becomes its child rather than init's: it stays in
// the samples, is reaped here, and its resource usage reaches the totals.
// Without a control group the samples read /proc for tarnrun's live
// descendants (ProcessTracker: the files of the job's processes alone) and
// add the usage of those already reaped; with one
// (JobCgroup) they read the group's files.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "tarnrun/JobCgroup.h"
#include "tarnrun/JobRecorder.h"
#include "tarnrun/JobSignals.h"
#include "tarnrun/ProcessTree.h"
#include "tarnrun/RecordPublisher.h"

namespace tarnrun {

// How the command ended, and what the job used.
struct JobEnd {
  int status = 0;  // the command's wait status
  std::chrono::steady_clock::time_point endedAt;
  int64_t stopTime = 0;  // epoch seconds when it ended
  // The job's totals: the command and every descendant reaped, plus the
  // leftovers' usage so far (or the control group's counts).
  JobUsage usage;
  // Descendants alive when the command ended.
  int leftovers = 0;
};

class JobWatch {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    double interval = 60;        // the longest time between progress samples
    bool killLeftovers = false;  // end the leftovers: TERM, then KILL
    double killGraceSeconds = 5;
  };

  // child: the command's process, started at started; cgroup: the job's
  // control group, or nullptr to count from /proc. All references must
  // outlive the watch.
  JobWatch(pid_t child, Clock::time_point started, Settings settings, const JobSignals& signals,
           const RecordPublisher& publisher, JobRecorder& recorder, JobCgroup* cgroup)
      : child_(child), started_(started), settings_(settings), signals_(signals),
        publisher_(publisher), recorder_(recorder), cgroup_(cgroup),
        tracker_(::getpid(), false) {}

  // Makes the calling process a child subreaper. Call before the command
  // starts, so that nothing it starts can slip out. False (with errno)
  // where the kernel refuses.
  static bool becomeSubreaper();

  // Returns once the command has ended (and is reaped), and the leftovers
  // were counted (and, if asked, ended). Call once, from the thread that
  // holds the signals blocked.
  JobEnd run();

 private:
  // A progress record at least every third of the termination interval in
  // force, which the service may keep shorter than asked.
  Clock::duration samplePeriod() const;
  // Reaps every child that has ended, adding its usage; true when the
  // command was among them.
  bool reapEnded(int& status);
  // The job's usage now; pids gets its live processes.
  JobUsage sample(std::vector<pid_t>* pids);
  // Ends the live descendants: TERM, then KILL after the grace time.
  void endLeftovers();

  const pid_t child_;
  const Clock::time_point started_;
  const Settings settings_;
  const JobSignals& signals_;
  const RecordPublisher& publisher_;
  JobRecorder& recorder_;
  JobCgroup* const cgroup_;
  // The usage of every child reaped so far, with its own reaped children.
  rusage reaped_{};
  // tarnrun's descendants in /proc, without a control group.
  ProcessTracker tracker_;
};

}  // namespace tarnrun
