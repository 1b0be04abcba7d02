// What the kernel counts of a process, for the benchmarks that measure the
// servers they start: its CPU time, its parent, its threads' switches; and
// the calling thread's CPU time and the median the benchmarks report.
#pragma once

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

// From /proc/PID/stat; false when the process is gone.
inline bool processTimes(long pid, ProcessTimes& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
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

}  // namespace benchsupport
