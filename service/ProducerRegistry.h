// The live producer instances, by id, shared by all request threads.
//
// An instance ends when it is closed or when it has been idle (no command
// for it) for longer than its termination interval. Ended instances are
// forgotten; ids are drawn at random and never handed out twice in one run,
// so an id that is not live is known to belong to an ended instance (or to
// none), and guessing the id of someone else's instance is hard.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "ProducerInstance.h"

namespace telod {

class ProducerRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kMaxInstances = 100000;
  static constexpr size_t kRecentIds = size_t(1) << 18;

  // Creates a connected instance and returns its id (positive). Throws
  // TELOException when kMaxInstances are live.
  int create(long long terminationIntervalMs);

  // Runs work on the live instance with that id, under the registry's lock,
  // after marking it active. Returns false (work not run) when there is no
  // such instance or it has outlived its termination interval, in which
  // case it is removed. work must be quick and must not call back in.
  bool with(int id, const std::function<void(ProducerInstance&)>& work);

  // Ends the instance; false when it was not live.
  bool close(int id);

  size_t liveCount();

 private:
  bool expired(const ProducerInstance& instance, Clock::time_point now) const;
  void sweep(Clock::time_point now);
  int freshId();

  std::mutex mutex_;
  std::unordered_map<int, ProducerInstance> instances_;
  std::unordered_set<int> recent_;
  std::deque<int> recentOrder_;
  Clock::time_point lastSweep_{};
};

}  // namespace telod
