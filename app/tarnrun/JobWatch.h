// The middle of a run: waits for the command to end, passes on the signals
// tarnrun receives, and records a progress sample of the command's process
// tree every period.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>

#include "tarnrun/JobRecorder.h"
#include "tarnrun/JobSignals.h"
#include "tarnrun/RecordPublisher.h"

namespace tarnrun {

// How the command ended.
struct JobEnd {
  int status = 0;   // its wait status
  rusage usage{};   // its own and its waited-for children's
};

class JobWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // child: the command's process, started at started. interval: the
  // longest time between progress samples. All references must outlive
  // the watch.
  JobWatch(pid_t child, Clock::time_point started, double interval, const JobSignals& signals,
           const RecordPublisher& publisher, JobRecorder& recorder)
      : child_(child), started_(started), interval_(interval), signals_(signals),
        publisher_(publisher), recorder_(recorder) {}

  // Returns once the command has ended (and is reaped). Call once, from
  // the thread that holds the signals blocked.
  JobEnd run();

 private:
  // A progress record at least every third of the termination interval in
  // force, which the service may keep shorter than asked.
  Clock::duration samplePeriod() const;

  const pid_t child_;
  const Clock::time_point started_;
  const double interval_;
  const JobSignals& signals_;
  const RecordPublisher& publisher_;
  JobRecorder& recorder_;
};

}  // namespace tarnrun
