// What a process and its descendants use at this moment, read from /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnrun {

struct TreeUsage {
  // CPU seconds of the live processes of the tree, each with the time of
  // the children it has already waited for.
  double userSeconds = 0;
  double systemSeconds = 0;
  // Resident memory of the live processes, summed.
  long long residentKb = 0;
  // Bytes the live processes (with the children they waited for) made the
  // storage read and write: /proc/PID/io's read_bytes and write_bytes. A
  // process whose io file cannot be read (another user's, after a setuid
  // program) adds nothing.
  long long readBytes = 0;
  long long writeBytes = 0;
  int processes = 0;
  int threads = 0;
  // The processes counted, in no particular order.
  std::vector<pid_t> pids;
};

class ProcessTree {
 public:
  ProcessTree() = delete;

  // Sums the usage of root and every live descendant. procRoot is the /proc
  // to read (tests use a directory of their own). False when root itself is
  // not there any more.
  static bool sample(pid_t root, TreeUsage& usage, const std::string& procRoot = "/proc");

  // The same for root's live descendants without root itself: tarnrun's
  // view of the job, whose own usage is not the job's. False when root is
  // not there.
  static bool sampleDescendants(pid_t root, TreeUsage& usage,
                                const std::string& procRoot = "/proc");
};

}  // namespace tarnrun
