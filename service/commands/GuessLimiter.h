// Makes guessing instance ids not pay: counts, per client (Client::key()),
// the commands that named an instance that is not live or not the client's
// to drive (misses). A client with more than Settings::misses of them in a
// window is held to its own instances for a window after its last miss:
// its commands for any instance it did not create get the report of a miss
// at once, whether that instance is live or not, so that what it guesses
// tells it nothing; its commands for its own instances go on as before.
// A producer that comes back after its instance ended misses once and
// creates a new one: far below the allowance.
//
// The log gets, once a window, one line per client held back, with its
// count of misses in that window; the misses past the allowance are left
// out of the request log (missed() says which).
//
// Per process: replicas count separately. The table of clients is bounded
// (Settings::clients, the one missed longest ago making room) and forgets a
// client a window after its last miss. Thread-safe; a command of a service
// with nobody held back takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace telod {

class GuessLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    size_t misses = 20;                             // allowed in a window
    Clock::duration window = std::chrono::minutes(1);
    size_t clients = 16384;                         // tracked at most
  };

  // log gets each summary line (without time stamp or newline); it may be
  // empty.
  GuessLimiter(const Settings& settings, std::function<void(const std::string&)> log);

  // Whether the client is held to its own instances now.
  bool held(const std::string& key, Clock::time_point now);

  // Counts a miss of the client. Returns true when the request log should
  // show it, false when it is past the allowance (the summary counts it).
  bool missed(const std::string& key, Clock::time_point now);

  // Writes the summaries of the windows ended by now. held() and missed()
  // call it; a caller with a clock of its own may too.
  void report(Clock::time_point now);

  size_t tracked();

 private:
  struct Entry {
    Clock::time_point windowStart;
    size_t misses = 0;                     // in the window from windowStart
    Clock::time_point heldUntil{};         // held while now < heldUntil
    Clock::time_point lastMiss;
    size_t unreported = 0;                 // misses since the last summary, once flagged
    bool flagged = false;                  // held, or a summary is due
    std::list<std::string>::iterator age;  // in byAge_
  };
  using Clients = std::unordered_map<std::string, Entry>;

  // REQUIRES: mutex_ held. Lines to write once it is released.
  void collect(Clock::time_point now, std::vector<std::string>& lines);
  // REQUIRES: mutex_ held.
  void forget(Clients::iterator entry, std::vector<std::string>& lines);
  std::string summary(const std::string& key, const Entry& entry) const;
  void write(const std::vector<std::string>& lines);

  const Settings settings_;
  const std::function<void(const std::string&)> log_;
  std::mutex mutex_;
  Clients clients_;
  std::list<std::string> byAge_;          // by last miss, latest first
  std::unordered_set<std::string> flagged_;  // the keys of flagged entries
  Clock::time_point nextReport_{};
  std::atomic<size_t> flaggedCount_{0};   // flagged_.size(), read without the lock
};

}  // namespace telod
