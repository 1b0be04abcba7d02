// What the kernel counts of a process, for the benchmarks that measure the
// servers they start: its CPU time, its parent, its threads' switches; and
// the calling thread's CPU time, the median the benchmarks report, and the
// CPU sets they are pinned to.
#pragma once

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace benchsupport {

struct ProcessTimes {
  long parent = 0;
  double seconds = 0;  // user and system, all threads
};

// From /proc/PID/stat, or with tid the thread's /proc/PID/task/TID/stat;
// false when the process is gone.
inline bool processTimes(long pid, ProcessTimes& out, long tid = 0) {
  std::ifstream in("/proc/" + std::to_string(pid) +
                   (tid > 0 ? "/task/" + std::to_string(tid) : std::string()) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  // The command name in parentheses may hold blanks: count from its end.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size()) {
    size_t next = text.find(' ', at);
    if (next == std::string::npos) next = text.size();
    fields.push_back(text.substr(at, next - at));
    at = next + 1;
  }
  // State, parent, ...: user and system time are the 12th and 13th after
  // the name, in clock ticks.
  if (fields.size() < 13) return false;
  out.parent = std::atol(fields[1].c_str());
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  out.seconds = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / tick;
  return true;
}

// The CPU time of each thread of pid so far (user and system, seconds),
// by thread id; empty when the process is gone.
inline std::vector<std::pair<long, double>> threadTimes(long pid) {
  std::vector<std::pair<long, double>> times;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    const long tid = std::atol(task.path().filename().c_str());
    ProcessTimes each;
    if (processTimes(pid, each, tid)) times.emplace_back(tid, each.seconds);
  }
  return times;
}

// The most CPU one thread of pid spent between two threadTimes (a server's
// single busiest thread: telod's storage writer under inserts).
inline double busiestThreadSeconds(const std::vector<std::pair<long, double>>& before,
                                   const std::vector<std::pair<long, double>>& after) {
  double most = 0;
  for (const auto& [tid, seconds] : after) {
    double was = 0;
    for (const auto& [earlierTid, earlier] : before) {
      if (earlierTid == tid) was = earlier;
    }
    most = std::max(most, seconds - was);
  }
  return most;
}

// How often the threads of pid gave up their CPU, waiting or preempted:
// each is a sleep and a wake, which cost a server far more than a system
// call on a virtual machine.
inline long threadSwitches(long pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  long total = 0;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) total += std::atol(line.c_str() + 24);
      if (line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0) total += std::atol(line.c_str() + 27);
    }
  }
  return total;
}

// The calling thread's CPU time so far, in microseconds.
inline double threadCpuMicroseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The median of values (the mean of the middle two for an even count); 0
// for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The CPUs of a list such as "11,12" or "0-7,14" into set; false when it
// does not read as one or names no CPU.
inline bool parseCpus(const std::string& list, cpu_set_t& set) {
  CPU_ZERO(&set);
  size_t at = 0;
  while (at < list.size()) {
    char* end = nullptr;
    const long first = std::strtol(list.c_str() + at, &end, 10);
    long last = first;
    if (end == list.c_str() + at || first < 0) return false;
    if (*end == '-') {
      const char* from = end + 1;
      last = std::strtol(from, &end, 10);
      if (end == from || last < first) return false;
    }
    if (last >= CPU_SETSIZE) return false;
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
    at = static_cast<size_t>(end - list.c_str());
    if (at < list.size() && list[at++] != ',') return false;
  }
  return CPU_COUNT(&set) > 0;
}

// set as a list with ranges ("0-7,14").
inline std::string cpuList(const cpu_set_t& set) {
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ',';
    out += std::to_string(cpu);
    if (last > cpu) out += '-' + std::to_string(last);
    cpu = last;
  }
  return out;
}

// Pins this process, and so whatever it starts later, to the CPUs of list;
// false when the list is bad or the kernel refuses it.
inline bool pinToCpus(const std::string& list) {
  cpu_set_t set;
  return parseCpus(list, set) && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// The CPUs this process may run on, as a list ("?" when unknown).
inline std::string affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  return cpuList(set);
}

}  // namespace benchsupport
