#include "registry/MemoryRegistry.h"

#include "registry/InstanceId.h"

#include <algorithm>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

bool MemoryRegistry::expired(const ProducerInstance& instance, Clock::time_point now) const {
  return now - instance.lastActivity > std::chrono::milliseconds(instance.terminationIntervalMs);
}

void MemoryRegistry::sweep(Clock::time_point now) {
  for (auto it = instances_.begin(); it != instances_.end();) {
    it = expired(it->second, now) ? instances_.erase(it) : std::next(it);
  }
}

int MemoryRegistry::freshId() {
  for (;;) {
    const int id = randomInstanceId();
    if (instances_.count(id) != 0 || !recent_.insert(id).second) continue;
    recentOrder_.push_back(id);
    if (recentOrder_.size() > kRecentIds) {
      recent_.erase(recentOrder_.front());
      recentOrder_.pop_front();
    }
    return id;
  }
}

int MemoryRegistry::create(long long terminationIntervalMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  // Ended instances are otherwise removed when next named; a sweep, at most
  // once a second or when the table is full, keeps forgotten ones from
  // piling up without costing every creation a walk over all instances.
  if (now - lastSweep_ > std::chrono::seconds(1) || instances_.size() >= kMaxInstances) {
    sweep(now);
    lastSweep_ = now;
  }
  if (instances_.size() >= kMaxInstances) {
    throw zam::info::TELOException(
        zam::info::MsgCat::MSG15 + "too many live instances (" + std::to_string(kMaxInstances) + ")",
        "ProducerException", zam::info::MsgCat::SERVLET, false);
  }
  ProducerInstance instance;
  instance.id = freshId();
  instance.terminationIntervalMs = terminationIntervalMs;
  instance.lastActivity = now;
  const int id = instance.id;
  instances_.emplace(id, std::move(instance));
  return id;
}

bool MemoryRegistry::with(int id, const std::function<void(ProducerInstance&)>& work) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = instances_.find(id);
  if (found == instances_.end()) return false;
  const Clock::time_point now = Clock::now();
  if (expired(found->second, now)) {
    instances_.erase(found);
    return false;
  }
  found->second.lastActivity = now;
  work(found->second);
  return true;
}

bool MemoryRegistry::close(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = instances_.find(id);
  if (found == instances_.end()) return false;
  const bool live = !expired(found->second, Clock::now());
  instances_.erase(found);
  return live;
}

size_t MemoryRegistry::liveCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  sweep(Clock::now());
  return instances_.size();
}

std::vector<ProducerInstance> MemoryRegistry::liveInstances() {
  std::lock_guard<std::mutex> lock(mutex_);
  sweep(Clock::now());
  std::vector<ProducerInstance> live;
  live.reserve(instances_.size());
  for (const auto& entry : instances_) live.push_back(entry.second);
  std::sort(live.begin(), live.end(),
            [](const ProducerInstance& a, const ProducerInstance& b) { return a.id < b.id; });
  return live;
}

}  // namespace telod
