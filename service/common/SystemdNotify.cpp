#include "common/SystemdNotify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace telod {

void SystemdNotify::ready(const std::string& status) {
  // A failure to notify is not the service's: systemd reports a unit that
  // never became ready, and telod serves either way.
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void SystemdNotify::stopping() { sd_notify(0, "STOPPING=1\nSTATUS=draining"); }

SystemdNotify::Watchdog::Watchdog() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // Half the interval, as sd_watchdog_enabled(3) advises: one late
    // notice never ends the service.
    const std::chrono::microseconds period(usec / 2 > 0 ? usec / 2 : 1);
    thread_ = std::thread([this, period] { run(period); });
  }
}

SystemdNotify::Watchdog::~Watchdog() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SystemdNotify::Watchdog::run(std::chrono::microseconds period) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    sd_notify(0, "WATCHDOG=1");
    wake_.wait_for(lock, period, [this] { return stopping_; });
  }
}

}  // namespace telod
