// Producer instances in this process's memory, under one lock: the
// registry of a single telod. Ended instances are forgotten; the ids of the
// last kRecentIds instances are remembered so that none is handed out again
// soon after it ended.
//
// No command walks the instances: they are kept in the order of their
// deadlines (last activity + termination interval), so each command first
// drops the ones whose deadline has passed, earliest first, and stops at
// the first that has not; and the live instances of each client are
// counted as they come and go. Every instance is thus dropped once, and a
// command costs a few lookups in the number of live instances, whatever
// any client did before it.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "registry/ProducerRegistry.h"

namespace telod {

class MemoryRegistry : public ProducerRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kRecentIds = size_t(1) << 18;

  using ProducerRegistry::create;
  int create(const Creation& creation) override;
  // Runs work under the registry's lock (it is run once).
  bool with(int id, const std::function<void(ProducerInstance&)>& work) override;
  bool close(int id) override;
  size_t liveCount() override;
  size_t liveCount(const std::string& clientKey) override;
  // Walks every instance: for views and tests, not for commands.
  std::vector<ProducerInstance> liveInstances() override;

 private:
  using Deadlines = std::multimap<Clock::time_point, int>;
  struct Entry {
    ProducerInstance instance;
    Deadlines::iterator deadline;
  };
  using Instances = std::unordered_map<int, Entry>;

  static Clock::time_point deadlineOf(const ProducerInstance& instance);
  // Drops the instances whose deadline is before now. REQUIRES: mutex_ held.
  void expire(Clock::time_point now);
  // Drops one instance, its deadline and its count. REQUIRES: mutex_ held.
  void drop(Instances::iterator found);
  // REQUIRES: mutex_ held.
  int freshId();

  std::mutex mutex_;
  Instances instances_;
  Deadlines deadlines_;                               // every instance's, earliest first
  std::unordered_map<std::string, size_t> clients_;   // live instances by client key, none at 0
  std::unordered_set<int> recent_;
  std::deque<int> recentOrder_;
};

}  // namespace telod
