#include "tarnrun/ProcessTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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
bool parseStat(const char* text, ProcessStat& stat) {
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

bool readStat(const std::string& path, ProcessStat& stat) {
  char text[1024];
  if (readSmallFile(path.c_str(), text, sizeof text) <= 0) return false;
  return parseStat(text, stat);
}

// read_bytes and write_bytes of /proc/PID/io; false when it cannot be read.
bool parseIo(const char* text, long long& readBytes, long long& writeBytes) {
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

bool readIo(const std::string& path, long long& readBytes, long long& writeBytes) {
  char text[1024];
  if (readSmallFile(path.c_str(), text, sizeof text) <= 0) return false;
  return parseIo(text, readBytes, writeBytes);
}

// The process ids of a children file: decimal numbers, each followed by a
// blank.
void parseChildren(const char* text, std::vector<pid_t>& found) {
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p) break;
    if (pid > 0) found.push_back(static_cast<pid_t>(pid));
    p = end;
  }
}

double perSecond() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(ticks > 0 ? ticks : 100);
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
  usage.userSeconds = static_cast<double>(userTicks) / perSecond();
  usage.systemSeconds = static_cast<double>(systemTicks) / perSecond();
  return true;
}

}  // namespace

bool ProcessTree::sample(pid_t root, TreeUsage& usage, const std::string& procRoot) {
  return sampleTree(root, true, usage, procRoot);
}

bool ProcessTree::sampleDescendants(pid_t root, TreeUsage& usage, const std::string& procRoot) {
  return sampleTree(root, false, usage, procRoot);
}

// One process of the tree. Its descriptors are those of the process they
// were opened for: once it has ended they read nothing, even when its id
// is given to another.
struct ProcessTracker::Process {
  OwnedFd stat;
  OwnedFd io;
  OwnedFd children;   // of its first thread
  OwnedFd schedstat;  // of its first thread
  bool held = false;  // the descriptors stay open between samples
  uint64_t seen = 0;  // the last sample that found it
  // What the last full read found, for a sample that finds it has not run
  // since.
  unsigned long long runtime = 0;  // nanoseconds on a CPU; 0: unknown
  bool read = false;
  ProcessStat stat_;
  bool hasIo = false;
  long long readBytes = 0;
  long long writeBytes = 0;
  std::vector<pid_t> children_;
};

namespace {

// Some descriptors stay for the program's own use (the servlet's
// connections, the spool, the library's files).
constexpr size_t kReservedFds = 256;
// Each process held takes at most this many.
constexpr size_t kFdsPerProcess = 4;
// Every this many samples each process is read whole, whether it ran or
// not: what may change without it running (its resident memory, which the
// kernel reclaims; orphans handed to a subreaper of the job's own) is then
// at most that many samples old.
constexpr uint64_t kWholeEvery = 10;

}  // namespace

ProcessTracker::ProcessTracker(pid_t root, bool withRoot, std::string procRoot)
    : root_(root), withRoot_(withRoot), procRoot_(std::move(procRoot)), buffer_(4096) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur > kReservedFds) {
    maxHeldFds_ = static_cast<size_t>(limit.rlim_cur) - kReservedFds;
  } else if (limit.rlim_cur == RLIM_INFINITY) {
    maxHeldFds_ = SIZE_MAX;
  }
}

ProcessTracker::~ProcessTracker() = default;

OwnedFd ProcessTracker::openHeld(const std::string& path) {
  return OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

namespace {

// The whole of the file at fd from its start into buffer (ended by '\0');
// its length, or -1. A /proc file gives all it has in one read when the
// buffer is large enough, so a short read is its end.
ssize_t preadWhole(int fd, std::vector<char>& buffer) {
  size_t length = 0;
  for (;;) {
    const size_t room = buffer.size() - 1 - length;
    const ssize_t n = ::pread(fd, buffer.data() + length, room, static_cast<off_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    length += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < room) break;
    buffer.resize(buffer.size() * 2);
  }
  buffer[length] = '\0';
  return static_cast<ssize_t>(length);
}

// The same through a held descriptor, or by opening dir/name for this
// read.
ssize_t readFile(const OwnedFd& held, const std::string& dir, const char* name,
                 std::vector<char>& buffer) {
  if (held) return preadWhole(held.get(), buffer);
  const OwnedFd fd(::open((dir + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  return preadWhole(fd.get(), buffer);
}

}  // namespace

bool ProcessTracker::readChildren(pid_t pid, Process& process, long threads,
                                  std::vector<pid_t>& found) {
  const std::string task = procRoot_ + "/" + std::to_string(pid) + "/task/";
  if (threads <= 1) {
    const std::string name = std::to_string(pid) + "/children";
    if (readFile(process.children, task, name.c_str(), buffer_) < 0) return false;
    parseChildren(buffer_.data(), found);
    return true;
  }
  // A child is on the list of the thread that made it (or, an orphan that
  // came to a subreaper, of any of its threads).
  const OwnedDir dir(::opendir(task.c_str()));
  if (!dir) return false;
  bool any = false;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string name = std::string(entry->d_name) + "/children";
    if (readFile(OwnedFd(), task, name.c_str(), buffer_) < 0) continue;
    parseChildren(buffer_.data(), found);
    any = true;
  }
  return any;
}

bool ProcessTracker::visit(pid_t pid, Process& process, bool counted, TreeUsage& usage,
                           std::vector<Found>& found, unsigned long long& userTicks,
                           unsigned long long& systemTicks) {
  const std::string dir = procRoot_ + "/" + std::to_string(pid) + "/";
  // A process with one thread that has not run since the last read (its
  // first field, the nanoseconds it ran, is the same) has the same times,
  // threads, I/O and children: only what it ran itself changes them (its
  // resident memory aside, which kWholeEvery keeps fresh enough). One
  // small read then instead of three larger ones: most of a large job
  // sleeps between samples.
  // Read before the rest, so that a run in between shows next time.
  unsigned long long runtime = 0;
  if (readFile(process.schedstat, dir, "schedstat", buffer_) > 0) {
    runtime = std::strtoull(buffer_.data(), nullptr, 10);
  }
  // 0: no schedstat (a kernel without it), or nothing to compare with.
  const bool same = process.read && process.stat_.threads == 1 &&
                    generation_ % kWholeEvery != 0 && runtime != 0 && runtime == process.runtime;
  process.runtime = runtime;
  if (!same) {
    ProcessStat stat;
    if (readFile(process.stat, dir, "stat", buffer_) <= 0 || !parseStat(buffer_.data(), stat)) {
      return false;
    }
    process.stat_ = stat;
    process.children_.clear();
    if (!stat.zombie) readChildren(pid, process, stat.threads, process.children_);
    process.readBytes = process.writeBytes = 0;
    process.hasIo = counted && !stat.zombie && readFile(process.io, dir, "io", buffer_) > 0 &&
                    parseIo(buffer_.data(), process.readBytes, process.writeBytes);
    process.read = true;
  }
  process.seen = generation_;
  for (const pid_t child : process.children_) found.push_back({child, !same});
  if (!counted) return true;
  const ProcessStat& stat = process.stat_;
  static const long pageKb = ::sysconf(_SC_PAGESIZE) / 1024;
  userTicks += stat.userTicks;
  systemTicks += stat.systemTicks;
  usage.residentKb += stat.residentPages * pageKb;
  // As ProcessTree counts them: an ended process not yet reaped keeps its
  // times, and is neither running nor to be ended.
  if (stat.zombie) return true;
  usage.threads += static_cast<int>(stat.threads);
  if (process.hasIo) {
    usage.readBytes += process.readBytes;
    usage.writeBytes += process.writeBytes;
  }
  ++usage.processes;
  usage.pids.push_back(pid);
  return true;
}

bool ProcessTracker::sample(TreeUsage& usage) {
  usage = TreeUsage{};
  const uint64_t generation = ++generation_;
  auto track = [this](pid_t pid, bool fresh) -> Process& {
    std::unique_ptr<Process>& slot = known_[pid];
    if (slot && fresh) {
      // Its descriptors are of an earlier process of that id.
      if (slot->held) {
        --heldProcesses_;
        heldFds_ -= kFdsPerProcess;
      }
      slot.reset();
    }
    if (!slot) {
      slot = std::make_unique<Process>();
      if (heldFds_ + kFdsPerProcess <= maxHeldFds_) {
        const std::string dir = procRoot_ + "/" + std::to_string(pid);
        slot->stat = openHeld(dir + "/stat");
        slot->io = openHeld(dir + "/io");
        slot->children = openHeld(dir + "/task/" + std::to_string(pid) + "/children");
        slot->schedstat = openHeld(dir + "/schedstat");
        slot->held = true;
        ++heldProcesses_;
        heldFds_ += kFdsPerProcess;
      }
    }
    return *slot;
  };

  if (!scanned_) {
    // Without children files the tree is found from everyone's parent.
    const std::string children =
        procRoot_ + "/" + std::to_string(root_) + "/task/" + std::to_string(root_) + "/children";
    if (::access(children.c_str(), R_OK) != 0 && errno == ENOENT) {
      const std::string stat = procRoot_ + "/" + std::to_string(root_) + "/stat";
      if (::access(stat.c_str(), R_OK) == 0) {
        scanned_ = true;
        known_.clear();
        heldProcesses_ = heldFds_ = 0;
      }
    }
  }
  if (scanned_) return sampleTree(root_, withRoot_, usage, procRoot_);

  unsigned long long userTicks = 0, systemTicks = 0;
  std::vector<Found> found;
  if (!visit(root_, track(root_, false), withRoot_, usage, found, userTicks, systemTicks) &&
      !visit(root_, track(root_, true), withRoot_, usage, found, userTicks, systemTicks)) {
    return false;
  }
  while (!found.empty()) {
    const pid_t pid = found.back().pid;
    const bool listed = found.back().listed;
    found.pop_back();
    const auto known = known_.find(pid);
    if (known != known_.end() && known->second->seen == generation) continue;
    // A known one that does not read any more has ended. When a children
    // file has just named its id, the id is another process's now, a
    // child all the same: opened again. From a list kept, it is not.
    if (!visit(pid, track(pid, false), true, usage, found, userTicks, systemTicks) && listed) {
      visit(pid, track(pid, true), true, usage, found, userTicks, systemTicks);
    }
  }
  // Those not found have been reaped.
  for (auto it = known_.begin(); it != known_.end();) {
    if (it->second->seen == generation) {
      ++it;
      continue;
    }
    if (it->second->held) {
      --heldProcesses_;
      heldFds_ -= kFdsPerProcess;
    }
    it = known_.erase(it);
  }
  usage.userSeconds = static_cast<double>(userTicks) / perSecond();
  usage.systemSeconds = static_cast<double>(systemTicks) / perSecond();
  return true;
}

}  // namespace tarnrun
