// The records of one job, handed to the publisher: the start records, a
// progress sample, the end records. Each value is cut to a length every
// service takes, and stamped with the time it is published.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <string>

#include "tarnrun/BatchJob.h"
#include "tarnrun/JobCommand.h"
#include "tarnrun/ProcessTree.h"
#include "tarnrun/RecordPublisher.h"
#include "tarnrun/StartEnvironment.h"

namespace tarnrun {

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
  };

  // Looks the start values up. Call before the publisher's thread exists:
  // the library may add to the environment from there, and the system's
  // user and host lookups may read it.
  static Start lookUp(const JobCommand& command, const StartEnvironment& env, bool withArgs,
                      const BatchJob& batch, int64_t startTime);

  // publisher must outlive the recorder.
  JobRecorder(RecordPublisher& publisher, int64_t jobId) : publisher_(publisher), jobId_(jobId) {}

  // E_HOST, E_USR, E_PATH, E_ARGS, E_BATCH_ID, T_START (group JOB).
  void start(const Start& values);

  // CPU_USER, CPU_SYS, RSS_KB, ELAPSED of the live tree (group PROGRESS).
  void progress(const TreeUsage& tree, double elapsedSeconds);

  // RET_CODE, T_STAT, T_STOP, CPU_USER, CPU_SYS, MAX_RSS_KB, ELAPSED (group
  // JOB) of a command that ended with wait status status. Returns tarnrun's
  // exit status: the command's, or 128 + N when signal N ended it.
  int end(int status, const rusage& usage, double elapsedSeconds);

 private:
  void publish(const char* group, const char* name, const std::string& value);

  RecordPublisher& publisher_;
  const int64_t jobId_;
};

}  // namespace tarnrun
