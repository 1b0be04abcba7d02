// Notices to the service manager through libsystemd's sd_notify: readiness
// once telod accepts requests, stopping when it drains, and the watchdog's
// keep-alive. Outside systemd (no NOTIFY_SOCKET in the environment) every
// notice is a no-op, so telod behaves the same when started by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace telod {

class SystemdNotify {
 public:
  // "READY=1" with status as the unit's status text. Any thread.
  static void ready(const std::string& status);
  // "STOPPING=1": the service has begun to drain. Any thread.
  static void stopping();

  // While it lives, sends "WATCHDOG=1" at half the interval the service
  // manager asked for (WATCHDOG_USEC, for this process when WATCHDOG_PID
  // is set), from a thread of its own; without a watchdog it starts none.
  // It tells that the process lives and is scheduled, not that each event
  // loop turns. The destructor stops the thread. Not copyable.
  class Watchdog {
   public:
    Watchdog();
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Whether the service manager asked for keep-alive notices.
    bool enabled() const { return thread_.joinable(); }

   private:
    void run(std::chrono::microseconds period);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // REQUIRES: mutex_
    std::thread thread_;
  };
};

}  // namespace telod
