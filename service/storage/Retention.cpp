/*
 * Runs the removal passes on a background thread that sleeps in wait() between passes and between
 * batches. The destructor sets stop_ and wakes that sleep, so a stop takes effect at the next
 * wait.
 */
#include "storage/Retention.h"

#include <climits>
#include <ctime>
#include <exception>

#include "common/ServiceLog.h"
#include "common/ServiceText.h"
#include "storage/Storage.h"

namespace telod {

// The day count is capped before multiplying, which would otherwise overflow; 2 days give 172800
// seconds.
Retention::Retention(Storage& storage, long long days, ServiceLog* log)
    : storage_(storage),
      seconds_(days > LLONG_MAX / 86400 ? LLONG_MAX : days * 86400),
      log_(log),
      thread_(&Retention::run, this) {}

Retention::~Retention() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool Retention::wait(std::chrono::milliseconds span) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, span, [this] { return stop_; });
}

bool Retention::pass(long long now) {
  // With now 1000000 and one day, the cutoff is 913600; a period longer than now gives LLONG_MIN,
  // which no arrival precedes.
  const long long cutoff = seconds_ > now ? LLONG_MIN : now - seconds_;
  long long runs = 0, records = 0;
  bool more = true;
  // One run's records at a time, a batch per transaction: the storage's
  // lock is held for one batch only.
  while (more) {
    more = storage_.expire(cutoff, now, kBatch, runs, records);
    // Breaking here leaves more true, which makes the pass return false.
    if (more && !wait(kPause)) break;
  }
  if (records > 0 || runs > 0) {
    storage_.afterExpiry();
    if (log_ != nullptr && log_->info()) {
      log_->line("retention: removed " + std::to_string(runs) + " runs (" +
                 std::to_string(records) + " records) last written before " +
                 ServiceText::utc(cutoff == LLONG_MIN ? 0 : cutoff));
    }
  }
  return !more;
}

void Retention::run() {
  std::chrono::milliseconds next = kFirstPass;
  while (wait(next)) {
    // Set before the pass, so a failed one also waits the full interval.
    next = kEvery;
    try {
      pass(static_cast<long long>(std::time(nullptr)));
    } catch (const std::exception& e) {
      // The next pass tries again; what was removed stays removed.
      if (log_ != nullptr) log_->line(std::string("retention: ") + e.what(), ServiceLog::Priority::Warning);
    }
  }
}

}  // namespace telod
