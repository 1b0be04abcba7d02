// What a process and its descendants use at this moment, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarnrun/OwnedFd.h"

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

// Sums usage over every process found below root; see ProcessTracker for
// a tree followed across samples.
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

// The same usage as ProcessTree's, for one root followed from sample to
// sample at a cost that grows with the job's processes, not the host's.
// Each known process's stat, io, schedstat and children files stay open
// and are read again with pread; new descendants are found in the children
// files (/proc/PID/task/TID/children) of the known ones, every thread's for
// a process with several; a process whose files no longer read has ended
// and its files are closed. A process of one thread that has not run since
// the last sample (schedstat says how long it ran) is taken as it was,
// and every tenth sample reads each process whole. Orphans that come back to a subreaper root are
// found as its children. Without children files (a kernel built without
// them, or a procRoot of tests that has none) every sample scans procRoot
// as ProcessTree does.
//
// Descriptors are held for as many processes as the open-file limit
// leaves room for (a reserve stays for the rest of the program); those
// beyond are opened and closed at each sample. Not thread-safe: one
// sampling thread.
class ProcessTracker {
 public:
  // withRoot: whether root's own usage counts (false for tarnrun's view of
  // its job). procRoot as for ProcessTree.
  ProcessTracker(pid_t root, bool withRoot, std::string procRoot = "/proc");
  ~ProcessTracker();
  ProcessTracker(const ProcessTracker&) = delete;
  ProcessTracker& operator=(const ProcessTracker&) = delete;

  // As ProcessTree::sample: false when root is not there.
  bool sample(TreeUsage& usage);

  // Whether the last sample scanned all of procRoot (no children files).
  bool scanned() const { return scanned_; }
  // The processes whose files are held open, for tests.
  size_t held() const { return heldProcesses_; }

 private:
  struct Process;
  // A child to visit; listed: named by a children file read in this sample.
  struct Found {
    pid_t pid;
    bool listed;
  };

  // Reads the process's files (or, when it has not run since, what they
  // said) into usage and queues its children; false when it is gone.
  bool visit(pid_t pid, Process& process, bool counted, TreeUsage& usage,
             std::vector<Found>& found, unsigned long long& userTicks,
             unsigned long long& systemTicks);
  // The children of every thread of pid; false when there are no
  // children files.
  bool readChildren(pid_t pid, Process& process, long threads, std::vector<pid_t>& found);
  // Opens path, counted against the descriptors held; -1 when it cannot be
  // opened.
  OwnedFd openHeld(const std::string& path);

  const pid_t root_;
  const bool withRoot_;
  const std::string procRoot_;
  bool scanned_ = false;
  size_t heldProcesses_ = 0;
  size_t heldFds_ = 0;
  size_t maxHeldFds_ = 0;
  uint64_t generation_ = 0;  // of the sample under way
  std::unordered_map<pid_t, std::unique_ptr<Process>> known_;
  std::vector<char> buffer_;
};

}  // namespace tarnrun
