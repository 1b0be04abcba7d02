// The service's log on standard error: one line per request, and lines for
// start, stop and refused connections.
//
// Lines are gathered in memory and written by a background thread at least
// every 100 ms (and at once when much has gathered), so that a request
// never waits for the terminal or a pipe. flush() writes everything now;
// the destructor flushes and stops the thread. Thread-safe.
//
// When standard error is the journal (systemd's JOURNAL_STREAM names its
// device and inode), each line starts with its syslog priority ("<6>" for
// information), which journald takes off and records as the priority.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/ServiceOptions.h"

namespace telod {

class ServiceLog {
 public:
  using Level = ServiceOptions::LogLevel;
  // syslog(3)'s priorities, as journald reads them from a line's "<N>".
  enum class Priority { Error = 3, Warning = 4, Info = 6, Debug = 7 };

  explicit ServiceLog(Level level);
  ~ServiceLog();
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  bool info() const { return level_ != Level::Quiet; }
  bool debug() const { return level_ == Level::Debug; }

  // Adds "TIME text\n" (text without its newline), after "<N>" for the
  // journal.
  void line(const std::string& text, Priority priority = Priority::Info);
  void flush();

 private:
  void run();

  const Level level_;
  const bool journal_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace telod
