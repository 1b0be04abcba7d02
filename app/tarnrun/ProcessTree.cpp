#include "tarnrun/ProcessTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "tarnrun/OwnedDir.h"

namespace tarnrun {

namespace {

struct ProcessStat {
  pid_t parent = 0;
  unsigned long long userTicks = 0;    // utime + cutime
  unsigned long long systemTicks = 0;  // stime + cstime
  long long residentPages = 0;
  long threads = 0;
  bool zombie = false;
};

// The whole of a small file into buffer (ended by '\0'); its length, or -1.
// Plain system calls: a sample reads thousands of these files, and streams
// cost several times the read itself.
ssize_t readSmallFile(const char* path, char* buffer, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t length = 0;
  while (length + 1 < size) {
    const ssize_t n = ::read(fd, buffer + length, size - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  ::close(fd);
  buffer[length] = '\0';
  return static_cast<ssize_t>(length);
}

// Reads /proc/PID/stat. The command name (field 2) is in parentheses and
// may hold blanks and parentheses itself, so fields are counted from the
// last ")".
bool readStat(const std::string& path, ProcessStat& stat) {
  char text[1024];
  if (readSmallFile(path.c_str(), text, sizeof text) <= 0) return false;
  const char* close = std::strrchr(text, ')');
  if (close == nullptr) return false;
  // Fields 3 to 24: state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime vsize rss.
  long long field[25] = {};
  const char* p = close + 1;
  for (int i = 3; i <= 24; ++i) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    char* end = nullptr;
    if (i == 3) {
      stat.zombie = *p == 'Z';
      end = const_cast<char*>(p + 1);  // the state letter
    } else {
      field[i] = std::strtoll(p, &end, 10);
      if (end == p) return false;
    }
    p = end;
  }
  auto nonNegative = [](long long v) { return static_cast<unsigned long long>(v < 0 ? 0 : v); };
  stat.parent = static_cast<pid_t>(field[4]);
  stat.userTicks = nonNegative(field[14]) + nonNegative(field[16]);
  stat.systemTicks = nonNegative(field[15]) + nonNegative(field[17]);
  stat.threads = static_cast<long>(field[20]);
  stat.residentPages = field[24] < 0 ? 0 : field[24];
  return true;
}

// read_bytes and write_bytes of /proc/PID/io; false when it cannot be read.
bool readIo(const std::string& path, long long& readBytes, long long& writeBytes) {
  char text[1024];
  if (readSmallFile(path.c_str(), text, sizeof text) <= 0) return false;
  bool found = false;
  for (const char* line = text; *line != '\0';) {
    const char* colon = std::strchr(line, ':');
    const char* end = std::strchr(line, '\n');
    if (colon == nullptr) break;
    const std::string name(line, static_cast<size_t>(colon - line));
    const long long value = std::strtoll(colon + 1, nullptr, 10);
    if (name == "read_bytes") {
      readBytes += value;
      found = true;
    } else if (name == "write_bytes") {
      writeBytes += value;
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  return found;
}

bool sampleTree(pid_t root, bool withRoot, TreeUsage& usage, const std::string& procRoot) {
  usage = TreeUsage{};
  const OwnedDir dir(::opendir(procRoot.c_str()));
  if (!dir) return false;
  std::unordered_map<pid_t, ProcessStat> processes;
  std::unordered_multimap<pid_t, pid_t> children;
  while (const dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    ProcessStat stat;
    // A process may end between the listing and the read: skip it.
    if (!readStat(procRoot + "/" + entry->d_name + "/stat", stat)) continue;
    processes[static_cast<pid_t>(pid)] = stat;
    children.emplace(stat.parent, static_cast<pid_t>(pid));
  }
  if (processes.count(root) == 0) return false;

  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long pageKb = ::sysconf(_SC_PAGESIZE) / 1024;
  unsigned long long userTicks = 0, systemTicks = 0;
  std::vector<pid_t> toVisit{root};
  while (!toVisit.empty()) {
    const pid_t pid = toVisit.back();
    toVisit.pop_back();
    const auto range = children.equal_range(pid);
    for (auto it = range.first; it != range.second; ++it) toVisit.push_back(it->second);
    if (pid == root && !withRoot) continue;
    const ProcessStat& stat = processes[pid];
    userTicks += stat.userTicks;
    systemTicks += stat.systemTicks;
    usage.residentKb += stat.residentPages * pageKb;
    // An ended process not yet reaped keeps its times until its parent
    // takes them over; it is neither running nor to be ended.
    if (stat.zombie) continue;
    usage.threads += static_cast<int>(stat.threads);
    readIo(procRoot + "/" + std::to_string(pid) + "/io", usage.readBytes, usage.writeBytes);
    ++usage.processes;
    usage.pids.push_back(pid);
  }
  const double perSecond = static_cast<double>(ticks > 0 ? ticks : 100);
  usage.userSeconds = static_cast<double>(userTicks) / perSecond;
  usage.systemSeconds = static_cast<double>(systemTicks) / perSecond;
  return true;
}

}  // namespace

bool ProcessTree::sample(pid_t root, TreeUsage& usage, const std::string& procRoot) {
  return sampleTree(root, true, usage, procRoot);
}

bool ProcessTree::sampleDescendants(pid_t root, TreeUsage& usage, const std::string& procRoot) {
  return sampleTree(root, false, usage, procRoot);
}

}  // namespace tarnrun
