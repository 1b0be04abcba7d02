/*
 * Keeps producer instances in three linked structures: the instances by id, a queue of their
 * deadlines, and a count per client key. Each entry holds its place in the queue, so it can be
 * removed or moved without a search. Every public call takes the lock and expires overdue
 * instances before it looks anything up, so callers never see or count one whose deadline had
 * passed.
 */
#include "registry/MemoryRegistry.h"

#include "registry/InstanceId.h"

#include <algorithm>

namespace telod {

MemoryRegistry::Clock::time_point MemoryRegistry::deadlineOf(const ProducerInstance& instance) {
  return instance.lastActivity + std::chrono::milliseconds(instance.terminationIntervalMs);
}

void MemoryRegistry::expire(Clock::time_point now) {
  // The comparison is strict: with last activity at 10 s and an interval of 5000 ms, the instance
  // still lives at exactly 15 s and goes at the first call after that.
  while (!deadlines_.empty() && deadlines_.begin()->first < now) {
    drop(instances_.find(deadlines_.begin()->second));
  }
}

void MemoryRegistry::drop(Instances::iterator found) {
  // The entry is erased last, because the queue position and the client key are both read from it.
  deadlines_.erase(found->second.deadline);
  auto counted = clients_.find(found->second.instance.clientKey);
  if (counted != clients_.end() && --counted->second == 0) clients_.erase(counted);
  instances_.erase(found);
}

int MemoryRegistry::freshId() {
  for (;;) {
    const int id = randomInstanceId();
    // Both checks are needed: a long-lived instance's id may already have left the recent set
    // while still in use.
    if (instances_.count(id) != 0 || !recent_.insert(id).second) continue;
    recentOrder_.push_back(id);
    if (recentOrder_.size() > kRecentIds) {
      recent_.erase(recentOrder_.front());
      recentOrder_.pop_front();
    }
    return id;
  }
}

int MemoryRegistry::create(const Creation& creation) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  expire(now);
  auto counted = clients_.find(creation.clientKey);
  if (counted != clients_.end() && counted->second >= creation.maxPerClient) {
    throw tooManyForClient(creation.maxPerClient);
  }
  if (instances_.size() >= kMaxInstances) throw tooMany();
  ProducerInstance instance;
  instance.id = freshId();
  instance.terminationIntervalMs = creation.terminationIntervalMs;
  instance.clientIdentity = creation.clientIdentity;
  instance.clientKey = creation.clientKey;
  instance.lastActivity = now;
  const int id = instance.id;
  // Taken before the instance is moved into the map, as is the id.
  const Clock::time_point deadline = deadlineOf(instance);
  auto placed = instances_.emplace(id, Entry{std::move(instance), deadlines_.end()}).first;
  placed->second.deadline = deadlines_.emplace(deadline, id);
  ++clients_[creation.clientKey];
  return id;
}

// The mutex is not recursive, so work must not call back into this registry.
bool MemoryRegistry::with(int id, const std::function<void(ProducerInstance&)>& work) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  expire(now);
  auto found = instances_.find(id);
  if (found == instances_.end()) return false;
  Entry& entry = found->second;
  entry.instance.lastActivity = now;
  // To its new deadline, whatever work does (it may change the interval,
  // and throw).
  auto reschedule = [&] {
    // Moving the existing node to its new key allocates nothing, so rescheduling cannot run out of
    // memory while an exception from work is being handled.
    auto node = deadlines_.extract(entry.deadline);
    node.key() = deadlineOf(entry.instance);
    entry.deadline = deadlines_.insert(std::move(node));
  };
  try {
    work(entry.instance);
  } catch (...) {
    reschedule();
    throw;
  }
  reschedule();
  return true;
}

bool MemoryRegistry::close(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  expire(Clock::now());
  auto found = instances_.find(id);
  if (found == instances_.end()) return false;
  drop(found);
  return true;
}

size_t MemoryRegistry::liveCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  expire(Clock::now());
  return instances_.size();
}

size_t MemoryRegistry::liveCount(const std::string& clientKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  expire(Clock::now());
  auto counted = clients_.find(clientKey);
  return counted == clients_.end() ? 0 : counted->second;
}

std::vector<ProducerInstance> MemoryRegistry::liveInstances() {
  std::lock_guard<std::mutex> lock(mutex_);
  expire(Clock::now());
  std::vector<ProducerInstance> live;
  live.reserve(instances_.size());
  for (const auto& entry : instances_) live.push_back(entry.second.instance);
  // The hash map has no useful order; sorting by id makes the result stable.
  std::sort(live.begin(), live.end(),
            [](const ProducerInstance& a, const ProducerInstance& b) { return a.id < b.id; });
  return live;
}

}  // namespace telod
