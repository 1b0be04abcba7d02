// What a process and its descendants use at this moment, read from /proc.
#pragma once

#include <sys/types.h>

#include <string>

namespace tarnrun {

struct TreeUsage {
  // CPU seconds of the live processes of the tree, each with the time of
  // the children it has already waited for.
  double userSeconds = 0;
  double systemSeconds = 0;
  // Resident memory of the live processes, summed.
  long long residentKb = 0;
  int processes = 0;
};

class ProcessTree {
 public:
  ProcessTree() = delete;

  // Sums the usage of root and every live descendant. procRoot is the /proc
  // to read (tests use a directory of their own). False when root itself is
  // not there any more.
  static bool sample(pid_t root, TreeUsage& usage, const std::string& procRoot = "/proc");
};

}  // namespace tarnrun
