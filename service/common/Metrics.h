// What the running service counts, and its page in the Prometheus text
// exposition format (version 0.0.4) that /metrics serves.
//
// Counting takes no lock and, as long as fewer threads count than there
// are shards, shares no cache line between threads: each thread counts
// into a shard of its own (one of kShards, handed out in turn as threads
// first count) with relaxed atomic additions, and a scrape sums the
// shards. A scrape may thus miss the increments made while it reads, never
// tear one. Gauges are counted the same way, up and down; histograms have
// fixed buckets, one counter each.
//
// Every metric is a member here, written once with its name and help in
// Metrics.cpp. Label values come from fixed sets only: the outcomes, the
// handshake kinds and refusal reasons below, and the names of commands,
// which the service's own code gives (never a client: a request refused
// before it was read counts as command "-") and of which at most
// kMaxCommands are kept apart ("other" after them). No client identity,
// address, instance id or stored value is ever a label or a value: their
// number is unbounded and they are private.
//
// The service counts into process(), which lives as long as the process;
// tests may make Metrics of their own. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace telod {

class Metrics {
 public:
  static constexpr size_t kShards = 32;
  static constexpr size_t kMaxCommands = 48;
  static constexpr size_t kTlsRefusalReasons = 6;

  // A total that only grows.
  class Counter {
   public:
    void add(int64_t n = 1);

   private:
    friend class Metrics;
    Metrics* owner_ = nullptr;
    size_t cell_ = 0;
  };

  // A level that goes up and down (the sum of every add).
  class Gauge {
   public:
    void add(int64_t n);

   private:
    friend class Metrics;
    Metrics* owner_ = nullptr;
    size_t cell_ = 0;
  };

  // Observations counted in fixed buckets, their sum kept in integer units
  // (nanoseconds for seconds, 1 for counts of things).
  class Histogram {
   public:
    void observe(int64_t units);
    void observe(std::chrono::nanoseconds took) { observe(static_cast<int64_t>(took.count())); }

   private:
    friend class Metrics;
    Metrics* owner_ = nullptr;
    size_t cell_ = 0;              // the buckets', then the sum's
    std::vector<int64_t> bounds_;  // upper bounds in units, ascending; +Inf after them
    double scale_ = 1;             // units per unit shown
  };

  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The service's own, never destroyed (threads may count while the
  // process ends).
  static Metrics& process();

  // One request answered (or whose answer could not be sent): command as
  // the log line names it; status: the HTTP status answered; refused: a
  // command of a client held for guessing, refused unlooked at; failed: an
  // exception report, an error page, or an answer not sent. The HTTP
  // refusals (400, 405, 413, 414, 431) are counted by their status, as
  // command "-".
  void request(const std::string& command, int status, bool refused, bool failed,
               std::chrono::steady_clock::duration took);
  // A TLS handshake completed, resumed or full.
  void tlsHandshake(bool resumed);
  // A TLS handshake refused, by ServerTlsContext's reason (its order:
  // no certificate, unknown CA, revoked, expired, bad proxy, other).
  void tlsRefused(size_t reason);
  // The storage writer took a batch of commands off its queue.
  void writerBatch(size_t commands);

  Counter storedRows;
  Counter connectionsEvicted;
  Counter connectionsRefused;
  Counter databaseErrors;
  Counter databaseOutages;
  Counter guessingHolds;
  Counter databasePages;
  Gauge connectionsOpen;
  Gauge writerQueued;
  Gauge databaseQueued;
  Gauge databaseBusy;
  Gauge storageFull;
  Histogram requestSeconds;
  Histogram writerBatchCommands;

  // A value read at the scrape, shown as a gauge.
  struct Reading {
    const char* name;  // telod_...
    const char* help;
    double value;
  };

  // The whole page: every metric with its HELP and TYPE lines, then the
  // readings, then telod_build_info.
  std::string page(const std::vector<Reading>& readings = {}) const;

  // The content type of page().
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // A label value as the format writes it between its quotes: backslash,
  // double quote and line feed escaped.
  static std::string labelValue(const std::string& value);

 private:
  struct Shard;

  std::atomic<int64_t>& cell(size_t index);
  int64_t sum(size_t index) const;
  // Hands out the cells of a metric, in order.
  size_t take(size_t cells);
  void histogram(Histogram& histogram, const std::vector<double>& bounds, double scale);
  // The command's row of the requests' table, taking the next free one for
  // a name not seen before (under a lock, once per name).
  size_t commandRow(const std::string& command);
  void writeHistogram(std::string& out, const char* name, const char* help,
                      const Histogram& histogram) const;

  size_t cells_ = 0;  // handed out so far
  size_t requestsCell_ = 0;
  size_t handshakesCell_ = 0;
  size_t refusalsCell_ = 0;
  std::unique_ptr<Shard[]> shards_;

  // The names of the requests' rows, published one by one: a row is read
  // only below commandCount_ (acquire), written only above it (under
  // commandMutex_).
  std::string commands_[kMaxCommands];
  std::atomic<size_t> commandCount_{0};
  std::mutex commandMutex_;
};

}  // namespace telod
