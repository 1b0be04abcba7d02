// The records of one job, handed to the publisher: the start records, a
// progress sample, the end records. Each value is cut to a length every
// service takes, and stamped with the time it is published.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarnrun/Allocation.h"
#include "tarnrun/BatchJob.h"
#include "tarnrun/JobCommand.h"
#include "tarnrun/ProcessTree.h"
#include "tarnrun/RecordPublisher.h"
#include "tarnrun/StartEnvironment.h"

namespace tarnrun {

// What the job used, as a progress sample or as its totals.
struct JobUsage {
  double userSeconds = 0;
  double systemSeconds = 0;
  long long residentKb = 0;  // now (progress)
  long long peakKb = 0;      // the high-water mark (totals)
  long long readBytes = 0;
  long long writeBytes = 0;
  int processes = 0;  // live ones (progress)
  int threads = 0;
  // Of the processes reaped (totals).
  long majorFaults = 0;
  long voluntarySwitches = 0;
  long involuntarySwitches = 0;
};

class JobRecorder {
 public:
  // What the start records say.
  struct Start {
    std::string host;     // E_HOST
    std::string user;     // E_USR
    std::string path;     // E_PATH
    bool withArgs = true;
    std::string args;     // E_ARGS, when withArgs
    std::string batchId;  // E_BATCH_ID, when not empty
    int64_t time = 0;     // T_START, epoch seconds
    double interval = 0;  // INTERVAL, seconds between progress records
    std::string bootId;   // BOOT_ID, when the kernel gives one
    pid_t tarnrunPid = 0; // TARNRUN_PID
    std::string accounting;  // ACCOUNTING: "cgroup" or "proc"
    Allocation allocation;   // ALLOC_CPUS, ALLOC_MEM_KB (when known)
  };

  // Looks the start values up. Call before the publisher's thread exists:
  // the library may add to the environment from there, and the system's
  // user and host lookups may read it.
  static Start lookUp(const JobCommand& command, const StartEnvironment& env, bool withArgs,
                      const BatchJob& batch, int64_t startTime);

  // The host's boot id (/proc/sys/kernel/random/boot_id); empty when there
  // is none.
  static std::string bootId();

  // publisher must outlive the recorder; site is every record's.
  JobRecorder(RecordPublisher& publisher, int64_t jobId, jobrecord::Site site)
      : publisher_(publisher), jobId_(jobId), site_(std::move(site)) {}

  // E_HOST, E_USR, E_PATH, E_ARGS, E_BATCH_ID, T_START, INTERVAL, BOOT_ID,
  // TARNRUN_PID, ACCOUNTING, ALLOC_CPUS, ALLOC_MEM_KB (group JOB).
  void start(const Start& values);

  // CPU_USER, CPU_SYS, RSS_KB, IO_READ_KB, IO_WRITE_KB, PROCS, THREADS,
  // ELAPSED of the job (group PROGRESS).
  void progress(const JobUsage& usage, double elapsedSeconds);

  // RET_CODE, T_STAT, T_STOP, CPU_USER, CPU_SYS, MAX_RSS_KB, IO_READ_KB,
  // IO_WRITE_KB, MAJOR_FAULTS, VOL_CTX_SWITCHES, INVOL_CTX_SWITCHES,
  // LEFTOVER_PROCS, ELAPSED (group JOB) of a command that ended with wait
  // status status at stopTime (epoch seconds). Returns tarnrun's exit
  // status: the command's, or 128 + N when signal N ended it.
  int end(int status, int64_t stopTime, const JobUsage& totals, int leftovers,
          double elapsedSeconds);

 private:
  // Adds a record to the batch; send() hands the batch to the publisher,
  // which spools it with one sync.
  void publish(const char* group, const char* name, const std::string& value);
  void send();

  RecordPublisher& publisher_;
  std::vector<jobrecord::JobRecord> batch_;
  const int64_t jobId_;
  const jobrecord::Site site_;
};

}  // namespace tarnrun
