// The job's own control group, where a cgroup v2 subtree with the cpu,
// memory, io and pids controllers is delegated to the user (root, or a
// systemd scope with Delegate=yes): the command is born in it, and the
// group's files count every process the job ever had, including those that
// detached or were never seen by a sample.
//
// Without such a subtree tarnrun counts from /proc instead; create() says
// why in one line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnrun {

// What a control group's files say.
struct CgroupUsage {
  double userSeconds = 0;      // cpu.stat user_usec
  double systemSeconds = 0;    // cpu.stat system_usec
  long long currentKb = 0;     // memory.current
  long long peakKb = 0;        // memory.peak (0 where the kernel has none)
  long long readBytes = 0;     // io.stat rbytes, all devices
  long long writeBytes = 0;    // io.stat wbytes, all devices
  int processes = 0;           // cgroup.procs
  int threads = 0;             // pids.current (the pids controller counts tasks)
  std::vector<pid_t> pids;     // cgroup.procs
};

class JobCgroup {
 public:
  // Reads the files of the control group dir. False when cpu.stat or
  // cgroup.procs cannot be read; a file the kernel lacks (memory.peak
  // before 5.19, io.stat without devices) reads as 0.
  static bool read(const std::string& dir, CgroupUsage& usage);

  // Makes the job's group (named after jobId and tarnrun's process id)
  // below tarnrun's own group of the cgroup v2 hierarchy mounted at
  // mountPoint, enabling the four controllers there if tarnrun is alone in
  // it (it then moves into a leaf of its own, as the kernel wants no
  // process beside controlled children). nullptr, with why set, when there
  // is no such subtree or it cannot be used; what it changed is undone,
  // except when only the job's own group could not be made (tarnrun then
  // stays in its leaf, with the controllers on).
  static std::unique_ptr<JobCgroup> create(int64_t jobId, std::string& why,
                                           const std::string& mountPoint = "/sys/fs/cgroup");

  // Removes the group when it is empty (leftovers keep it).
  ~JobCgroup();
  JobCgroup(const JobCgroup&) = delete;
  JobCgroup& operator=(const JobCgroup&) = delete;

  const std::string& path() const { return path_; }

  // Runs spawn with tarnrun inside the job's group, so that the child it
  // starts is born there and none of its descendants is ever outside;
  // tarnrun moves back at once. Returns what spawn returned. A failure to
  // move is reported and spawn runs all the same.
  int spawnInside(const std::function<int()>& spawn);

 private:
  JobCgroup(std::string path, std::string home) : path_(std::move(path)), home_(std::move(home)) {}

  const std::string path_;  // the job's group
  const std::string home_;  // tarnrun's own group
};

}  // namespace tarnrun
