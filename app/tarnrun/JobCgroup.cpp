#include "tarnrun/JobCgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tarnrun/Report.h"

namespace tarnrun {

namespace {

constexpr long kCgroup2Magic = 0x63677270;  // CGROUP2_SUPER_MAGIC
const char* const kControllers[] = {"cpu", "memory", "io", "pids"};

bool readText(const std::string& path, std::string& text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return true;
}

// The first number of a one-value file ("1234\n"); 0 when missing.
long long readValue(const std::string& path) {
  std::string text;
  if (!readText(path, text)) return 0;
  return std::strtoll(text.c_str(), nullptr, 10);
}

// One write of text into a control file: the kernel takes a whole write
// or refuses it. False with errno set.
bool writeControl(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int error = errno;
  ::close(fd);
  errno = error;
  return n == static_cast<ssize_t>(text.size());
}

bool hasAllControllers(const std::string& listPath) {
  std::string text;
  if (!readText(listPath, text)) return false;
  std::istringstream words(text);
  int found = 0;
  for (std::string word; words >> word;) {
    for (const char* wanted : kControllers) found += word == wanted;
  }
  return found == 4;
}

std::string failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool JobCgroup::read(const std::string& dir, CgroupUsage& usage) {
  usage = CgroupUsage{};
  std::string text;
  if (!readText(dir + "/cpu.stat", text)) return false;
  // "usage_usec 123\nuser_usec 100\nsystem_usec 23\n..."
  std::istringstream cpu(text);
  std::string key;
  long long value = 0;
  while (cpu >> key >> value) {
    if (key == "user_usec") usage.userSeconds = static_cast<double>(value) / 1e6;
    if (key == "system_usec") usage.systemSeconds = static_cast<double>(value) / 1e6;
  }
  if (!readText(dir + "/cgroup.procs", text)) return false;
  std::istringstream procs(text);
  for (long pid; procs >> pid;) usage.pids.push_back(static_cast<pid_t>(pid));
  usage.processes = static_cast<int>(usage.pids.size());
  usage.currentKb = readValue(dir + "/memory.current") / 1024;
  usage.peakKb = readValue(dir + "/memory.peak") / 1024;
  usage.threads = static_cast<int>(readValue(dir + "/pids.current"));
  // "8:0 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=0 dios=0", one line a device.
  if (readText(dir + "/io.stat", text)) {
    std::istringstream io(text);
    for (std::string word; io >> word;) {
      const size_t equals = word.find('=');
      if (equals == std::string::npos) continue;
      const long long amount = std::strtoll(word.c_str() + equals + 1, nullptr, 10);
      const std::string name = word.substr(0, equals);
      if (name == "rbytes") usage.readBytes += amount;
      if (name == "wbytes") usage.writeBytes += amount;
    }
  }
  return true;
}

std::unique_ptr<JobCgroup> JobCgroup::create(int64_t jobId, std::string& why,
                                             const std::string& mountPoint) {
  struct statfs fs;
  if (::statfs(mountPoint.c_str(), &fs) != 0 || fs.f_type != kCgroup2Magic) {
    why = "no cgroup v2 hierarchy at " + mountPoint;
    return nullptr;
  }
  // "0::/user.slice/..." is the v2 line of /proc/self/cgroup.
  std::string own, text;
  if (readText("/proc/self/cgroup", text)) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.compare(0, 3, "0::") == 0) own = line.substr(3);
    }
  }
  if (own.empty()) {
    why = "tarnrun is in no cgroup v2 group";
    return nullptr;
  }
  std::string home = mountPoint + (own == "/" ? "" : own);
  if (!hasAllControllers(home + "/cgroup.controllers")) {
    why = "the group " + home + " does not offer the cpu, memory, io and pids controllers";
    return nullptr;
  }
  const std::string self = std::to_string(::getpid());
  std::string leaf;  // tarnrun's own leaf, when it had to make one
  if (!hasAllControllers(home + "/cgroup.subtree_control")) {
    // The kernel enables controllers for the children of a group only
    // while no process is in it (the root excepted): tarnrun, alone there,
    // moves into a leaf first.
    std::string members;
    readText(home + "/cgroup.procs", members);
    if (members != self + "\n") {
      why = "the group " + home + " holds other processes and has the controllers off";
      return nullptr;
    }
    leaf = home + "/tarnrun-" + self;
    if (::mkdir(leaf.c_str(), 0755) != 0) {
      why = failure("cannot make", leaf);
      return nullptr;
    }
    if (!writeControl(leaf + "/cgroup.procs", self)) {
      why = failure("cannot move into", leaf);
      ::rmdir(leaf.c_str());
      return nullptr;
    }
    if (!writeControl(home + "/cgroup.subtree_control", "+cpu +memory +io +pids")) {
      why = failure("cannot enable the controllers of", home);
      writeControl(home + "/cgroup.procs", self);
      ::rmdir(leaf.c_str());
      return nullptr;
    }
  }
  const std::string path = home + "/tarnrun-job-" + std::to_string(jobId) + "-" + self;
  if (::mkdir(path.c_str(), 0755) != 0) {
    why = failure("cannot make", path);
    return nullptr;
  }
  return std::unique_ptr<JobCgroup>(new JobCgroup(path, leaf.empty() ? home : leaf));
}

JobCgroup::~JobCgroup() {
  // Fails (EBUSY) while leftovers live in it: they keep their group.
  ::rmdir(path_.c_str());
}

int JobCgroup::spawnInside(const std::function<int()>& spawn) {
  const std::string self = std::to_string(::getpid());
  if (!writeControl(path_ + "/cgroup.procs", self)) {
    report(failure("cannot move into", path_));
    return spawn();
  }
  const int result = spawn();
  if (!writeControl(home_ + "/cgroup.procs", self)) {
    report(failure("cannot move back into", home_));
  }
  return result;
}

}  // namespace tarnrun
