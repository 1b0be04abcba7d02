// --retention: removes whole runs whose last record arrived (by telod's
// clock) more than the retention period ago, unless a producer of the run
// asked to keep it longer (Storage::expire). A background thread makes a
// pass soon after start and then every hour; each pass removes in small
// transactions with a short pause between, so that the storage writer's
// inserts take turns with it instead of waiting for the whole pass, and
// logs what it removed ("retention: removed N runs (M records) last
// written before TIME"). After a pass the engine gives its log's space back
// (Storage::afterExpiry).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace telod {

class ServiceLog;
class Storage;

class Retention {
 public:
  // Records kept by one transaction at most, and the pause between two.
  static constexpr int kBatch = 500;
  static constexpr std::chrono::milliseconds kPause{20};
  static constexpr std::chrono::seconds kFirstPass{1};
  static constexpr std::chrono::hours kEvery{1};

  // Starts the thread. storage and log (may be null) must outlive this.
  Retention(Storage& storage, long long days, ServiceLog* log);
  // Stops the thread between two transactions and joins it.
  ~Retention();
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

  // One pass at now (epoch seconds): everything past its time removed.
  // Returns false when stopped before the end. Throws TELOException when
  // the database fails.
  bool pass(long long now);

 private:
  void run();
  // Waits for span or the stop; false when stopped.
  bool wait(std::chrono::milliseconds span);

  Storage& storage_;
  const long long seconds_;
  ServiceLog* log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace telod
