// Producer instances in this process's memory, under one lock: the
// registry of a single telod. Ended instances are forgotten; the ids of the
// last kRecentIds instances are remembered so that none is handed out again
// soon after it ended.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "registry/ProducerRegistry.h"

namespace telod {

class MemoryRegistry : public ProducerRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kRecentIds = size_t(1) << 18;

  // Throws TELOException when kMaxInstances are live.
  int create(long long terminationIntervalMs) override;
  // Runs work under the registry's lock (it is run once).
  bool with(int id, const std::function<void(ProducerInstance&)>& work) override;
  bool close(int id) override;
  size_t liveCount() override;
  std::vector<ProducerInstance> liveInstances() override;

 private:
  // REQUIRES: mutex_ held.
  bool expired(const ProducerInstance& instance, Clock::time_point now) const;
  // REQUIRES: mutex_ held.
  void sweep(Clock::time_point now);
  // REQUIRES: mutex_ held.
  int freshId();

  std::mutex mutex_;
  std::unordered_map<int, ProducerInstance> instances_;
  std::unordered_set<int> recent_;
  std::deque<int> recentOrder_;
  Clock::time_point lastSweep_{};
};

}  // namespace telod
