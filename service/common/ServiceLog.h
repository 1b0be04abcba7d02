// The service's log on standard error: one line per request, and lines for
// start, stop and refused connections.
//
// Lines are gathered in memory and written by a background thread at least
// every 100 ms (and at once when much has gathered), so that a request
// never waits for the terminal or a pipe. flush() writes everything now;
// the destructor flushes and stops the thread. Thread-safe.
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

  explicit ServiceLog(Level level);
  ~ServiceLog();
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  bool info() const { return level_ != Level::Quiet; }
  bool debug() const { return level_ == Level::Debug; }

  // Adds "TIME text\n" (text without its newline).
  void line(const std::string& text);
  void flush();

 private:
  void run();

  const Level level_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace telod
