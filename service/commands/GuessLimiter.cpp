/*
 * Keeps miss counts in three structures that change together under one mutex: clients_ holds the
 * entries, byAge_ orders their keys by last miss, and flagged_ names those with a hold or a
 * summary pending. A miss may flag its client; collect() later reports and unflags it, and
 * forget() removes it from all three. Summary lines are gathered under the lock and written after
 * its release, so log_ never runs with mutex_ held.
 */
#include "commands/GuessLimiter.h"

#include "common/Metrics.h"

namespace telod {

GuessLimiter::GuessLimiter(const Settings& settings, std::function<void(const std::string&)> log)
    : settings_(settings), log_(std::move(log)) {}

bool GuessLimiter::held(const std::string& key, Clock::time_point now) {
  // Nobody held, nothing to report: the common case costs no lock.
  if (flaggedCount_.load(std::memory_order_acquire) == 0) return false;
  std::vector<std::string> lines;
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    collect(now, lines);
    auto found = clients_.find(key);
    // The answer rests on heldUntil alone: a client can still be flagged, awaiting its summary,
    // after its hold has ended.
    held = found != clients_.end() && now < found->second.heldUntil;
  }
  write(lines);
  return held;
}

bool GuessLimiter::missed(const std::string& key, Clock::time_point now) {
  std::vector<std::string> lines;
  bool logged = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    collect(now, lines);
    // Clients that missed nothing for a window are forgotten, the longest
    // silent first.
    while (!byAge_.empty()) {
      auto oldest = clients_.find(byAge_.back());
      if (now - oldest->second.lastMiss < settings_.window) break;
      forget(oldest, lines);
    }
    // Looked up only now, as the loop above may have erased this very client's entry.
    auto found = clients_.find(key);
    if (found == clients_.end()) {
      if (clients_.size() >= settings_.clients && !byAge_.empty()) {
        forget(clients_.find(byAge_.back()), lines);
      }
      byAge_.push_front(key);
      Entry fresh;
      fresh.windowStart = now;
      fresh.age = byAge_.begin();
      found = clients_.emplace(key, fresh).first;
    } else {
      byAge_.splice(byAge_.begin(), byAge_, found->second.age);
    }
    Entry& entry = found->second;
    entry.lastMiss = now;
    // The count restarts at the first miss a full window after windowStart: with a window of 60 s,
    // misses at 0 s and 59 s count as 2, one at 61 s as 1 again. heldUntil is left alone, so a
    // hold outlasts the restart.
    if (now - entry.windowStart >= settings_.window) {
      entry.windowStart = now;
      entry.misses = 0;
    }
    ++entry.misses;
    const bool held = now < entry.heldUntil;
    if (held || entry.misses > settings_.misses) {
      // Held for a window after its last miss: a guesser must stay quiet
      // that long to be served as others are.
      entry.heldUntil = now + settings_.window;
      if (!entry.flagged) {
        entry.flagged = true;
        Metrics::process().guessingHolds.add();
        // One short because the increment below adds this miss: with 20 allowed, the 21st stores
        // 20 here and ends at 21.
        entry.unreported = entry.misses - 1;  // its window's misses so far
        // A nextReport_ still ahead is kept, so collect() reports at least a window apart.
        if (flagged_.empty() && nextReport_ <= now) nextReport_ = now + settings_.window;
        flagged_.insert(key);
        flaggedCount_.store(flagged_.size(), std::memory_order_release);
      }
      ++entry.unreported;
      logged = false;
    }
  }
  write(lines);
  return logged;
}

void GuessLimiter::report(Clock::time_point now) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    collect(now, lines);
  }
  write(lines);
}

size_t GuessLimiter::tracked() {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

void GuessLimiter::collect(Clock::time_point now, std::vector<std::string>& lines) {
  if (flagged_.empty() || now < nextReport_) return;
  nextReport_ = now + settings_.window;
  for (auto key = flagged_.begin(); key != flagged_.end();) {
    Entry& entry = clients_.at(*key);
    if (entry.unreported > 0) lines.push_back(summary(*key, entry));
    entry.unreported = 0;
    // A client still held stays flagged with a zero count, so its next misses go into a later
    // summary.
    if (now < entry.heldUntil) {
      ++key;
      continue;
    }
    entry.flagged = false;
    key = flagged_.erase(key);
  }
  flaggedCount_.store(flagged_.size(), std::memory_order_release);
}

void GuessLimiter::forget(Clients::iterator entry, std::vector<std::string>& lines) {
  if (entry->second.flagged) {
    if (entry->second.unreported > 0) lines.push_back(summary(entry->first, entry->second));
    flagged_.erase(entry->first);
    flaggedCount_.store(flagged_.size(), std::memory_order_release);
  }
  // The list node goes first, as its iterator lives in the entry erased next.
  byAge_.erase(entry->second.age);
  clients_.erase(entry);
}

std::string GuessLimiter::summary(const std::string& key, const Entry& entry) const {
  const long long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(settings_.window).count();
  return "guessing: " + key + " named " + std::to_string(entry.unreported) +
         " instances not live or not its own in " + std::to_string(seconds) + " s (more than " +
         std::to_string(settings_.misses) + "): held to its own instances";
}

void GuessLimiter::write(const std::vector<std::string>& lines) {
  if (!log_) return;
  for (const std::string& line : lines) log_(line);
}

}  // namespace telod
