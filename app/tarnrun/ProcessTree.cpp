#include "tarnrun/ProcessTree.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "tarnrun/OwnedDir.h"

namespace tarnrun {

namespace {

struct ProcessStat {
  pid_t parent = 0;
  unsigned long long userTicks = 0;    // utime + cutime
  unsigned long long systemTicks = 0;  // stime + cstime
  long long residentPages = 0;
};

// Reads /proc/PID/stat. The command name (field 2) is in parentheses and
// may hold blanks and parentheses itself, so fields are counted from the
// last ")".
bool readStat(const std::string& path, ProcessStat& stat) {
  std::ifstream in(path);
  std::string text;
  if (!std::getline(in, text)) return false;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  // Fields 3 to 24: state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime vsize rss.
  std::string state;
  long long ppid = 0, skip = 0;
  unsigned long long utime = 0, stime = 0;
  long long cutime = 0, cstime = 0, rss = 0;
  fields >> state >> ppid;
  for (int i = 0; i < 9; ++i) fields >> skip;
  fields >> utime >> stime >> cutime >> cstime;
  for (int i = 0; i < 5; ++i) fields >> skip;
  unsigned long long vsize = 0;
  fields >> vsize >> rss;
  if (!fields) return false;
  stat.parent = static_cast<pid_t>(ppid);
  stat.userTicks = utime + static_cast<unsigned long long>(cutime < 0 ? 0 : cutime);
  stat.systemTicks = stime + static_cast<unsigned long long>(cstime < 0 ? 0 : cstime);
  stat.residentPages = rss < 0 ? 0 : rss;
  return true;
}

}  // namespace

bool ProcessTree::sample(pid_t root, TreeUsage& usage, const std::string& procRoot) {
  usage = TreeUsage{};
  const OwnedDir dir(::opendir(procRoot.c_str()));
  if (!dir) return false;
  std::map<pid_t, ProcessStat> processes;
  std::multimap<pid_t, pid_t> children;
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
    const ProcessStat& stat = processes[pid];
    userTicks += stat.userTicks;
    systemTicks += stat.systemTicks;
    usage.residentKb += stat.residentPages * pageKb;
    ++usage.processes;
    const auto range = children.equal_range(pid);
    for (auto it = range.first; it != range.second; ++it) toVisit.push_back(it->second);
  }
  usage.userSeconds = static_cast<double>(userTicks) / static_cast<double>(ticks > 0 ? ticks : 100);
  usage.systemSeconds =
      static_cast<double>(systemTicks) / static_cast<double>(ticks > 0 ? ticks : 100);
  return true;
}

}  // namespace tarnrun
