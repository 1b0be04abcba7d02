#include "common/Metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include <zaminfo/Version.h>

namespace telod {

namespace {

// The outcomes of a request, in the order of the requests' cells.
const char* const kOutcomes[] = {"ok", "failed", "refused", "400", "405", "413", "414", "431"};
constexpr size_t kOutcomeCount = sizeof kOutcomes / sizeof kOutcomes[0];
constexpr size_t kFirstRefusal = 3;  // the HTTP refusals follow the three outcomes of a command
constexpr int kRefusedStatuses[] = {400, 405, 413, 414, 431};

const char* const kHandshakes[] = {"full", "resumed"};
// ServerTlsContext's reasons, in its order, as label values.
const char* const kRefusalReasons[] = {"no_certificate", "unknown_ca", "revoked",
                                       "expired",        "bad_proxy",  "other"};
static_assert(sizeof kRefusalReasons / sizeof kRefusalReasons[0] == Metrics::kTlsRefusalReasons,
              "one label value per reason");

// The command of a request whose command is not known: refused before it
// was read, or past kMaxCommands names.
const char* const kNoCommand = "-";
const char* const kOtherCommand = "other";

// From 100 us (a plain command answered from memory) to 10 s (a stalled
// database), about three buckets a decade.
const std::vector<double> kSecondsBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                            0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                            1,      2.5,     5,      10};
// Commands per transaction of the storage writer: powers of two.
const std::vector<double> kBatchBounds = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};

// The shortest text that reads back as the same double, as the format
// wants its numbers ("+Inf" aside).
std::string number(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  char text[64];
  // Plain decimals where they are short ("0.0001", not "1e-04").
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e15);
  const auto written =
      plain ? std::to_chars(text, text + sizeof text, value, std::chars_format::fixed)
            : std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

void header(std::string& out, const char* name, const char* help, const char* type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;  // the help texts below hold no backslash or line feed
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string& out, const char* name, const std::string& labels,
            const std::string& value) {
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  out += ' ';
  out += value;
  out += '\n';
}

// The thread's shard, handed out in turn as threads first count.
size_t threadShard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % Metrics::kShards;
  return shard;
}

}  // namespace

// One shard's cells, in whole cache lines so that no two shards share one.
struct Metrics::Shard {
  static constexpr size_t kPerLine = 64 / sizeof(std::atomic<int64_t>);
  struct alignas(64) Line {
    std::atomic<int64_t> cells[kPerLine];
  };
  std::unique_ptr<Line[]> lines;
};

void Metrics::Counter::add(int64_t n) {
  owner_->cell(cell_).fetch_add(n, std::memory_order_relaxed);
}

void Metrics::Gauge::add(int64_t n) { owner_->cell(cell_).fetch_add(n, std::memory_order_relaxed); }

void Metrics::Histogram::observe(int64_t units) {
  // The first bucket whose bound is not below the value; +Inf after them.
  size_t bucket = 0;
  while (bucket < bounds_.size() && units > bounds_[bucket]) ++bucket;
  owner_->cell(cell_ + bucket).fetch_add(1, std::memory_order_relaxed);
  owner_->cell(cell_ + bounds_.size() + 1).fetch_add(units, std::memory_order_relaxed);
}

Metrics::Metrics() {
  requestsCell_ = take(kMaxCommands * kOutcomeCount);
  handshakesCell_ = take(2);
  refusalsCell_ = take(kTlsRefusalReasons);
  for (Counter* counter : {&storedRows, &connectionsEvicted, &connectionsRefused, &databaseErrors,
                           &databaseOutages, &guessingHolds, &databasePages}) {
    counter->owner_ = this;
    counter->cell_ = take(1);
  }
  for (Gauge* gauge :
       {&connectionsOpen, &writerQueued, &databaseQueued, &databaseBusy, &storageFull}) {
    gauge->owner_ = this;
    gauge->cell_ = take(1);
  }
  histogram(requestSeconds, kSecondsBounds, 1e9);
  histogram(writerBatchCommands, kBatchBounds, 1);

  // Every cell is known now: the shards are made once, zeroed.
  const size_t lines = (cells_ + Shard::kPerLine - 1) / Shard::kPerLine;
  shards_.reset(new Shard[kShards]);
  for (size_t s = 0; s < kShards; ++s) {
    shards_[s].lines.reset(new Shard::Line[lines]);
    for (size_t i = 0; i < lines; ++i) {
      for (auto& value : shards_[s].lines[i].cells) value.store(0, std::memory_order_relaxed);
    }
  }
  // The row of the requests refused before a command was known, always
  // shown.
  commandRow(kNoCommand);
}

Metrics::~Metrics() = default;

Metrics& Metrics::process() {
  static Metrics* const metrics = new Metrics;
  return *metrics;
}

size_t Metrics::take(size_t cells) {
  const size_t first = cells_;
  cells_ += cells;
  return first;
}

void Metrics::histogram(Histogram& histogram, const std::vector<double>& bounds, double scale) {
  histogram.owner_ = this;
  histogram.scale_ = scale;
  for (double bound : bounds) histogram.bounds_.push_back(std::llround(bound * scale));
  histogram.cell_ = take(bounds.size() + 2);  // the buckets, +Inf, the sum
}

std::atomic<int64_t>& Metrics::cell(size_t index) {
  return shards_[threadShard()].lines[index / Shard::kPerLine].cells[index % Shard::kPerLine];
}

int64_t Metrics::sum(size_t index) const {
  int64_t total = 0;
  for (size_t s = 0; s < kShards; ++s) {
    total += shards_[s].lines[index / Shard::kPerLine].cells[index % Shard::kPerLine].load(
        std::memory_order_relaxed);
  }
  return total;
}

size_t Metrics::commandRow(const std::string& command) {
  size_t known = commandCount_.load(std::memory_order_acquire);
  for (size_t i = 0; i < known; ++i) {
    if (commands_[i] == command) return i;
  }
  if (known == kMaxCommands) return kMaxCommands - 1;  // "other"
  // A name not seen before: once per name for the life of the process.
  std::lock_guard<std::mutex> lock(commandMutex_);
  known = commandCount_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < known; ++i) {
    if (commands_[i] == command) return i;
  }
  // The last row is kept for "other".
  if (known == kMaxCommands - 1) {
    commands_[known] = kOtherCommand;
    commandCount_.store(known + 1, std::memory_order_release);
  }
  if (known >= kMaxCommands - 1) return kMaxCommands - 1;
  commands_[known] = command;
  commandCount_.store(known + 1, std::memory_order_release);
  return known;
}

void Metrics::request(const std::string& command, int status, bool refused, bool failed,
                      std::chrono::steady_clock::duration took) {
  // A refused guess is counted as such, whatever its report.
  size_t outcome = refused ? 2 : failed || status >= 400 ? 1 : 0;
  const std::string* name = &command;
  for (size_t i = 0; i < std::size(kRefusedStatuses); ++i) {
    if (status == kRefusedStatuses[i]) outcome = kFirstRefusal + i;
  }
  // What a refused request named (a method, say) is the client's: never a
  // label.
  static const std::string none(kNoCommand);
  if (outcome >= kFirstRefusal || command.empty()) name = &none;
  cell(requestsCell_ + commandRow(*name) * kOutcomeCount + outcome)
      .fetch_add(1, std::memory_order_relaxed);
  requestSeconds.observe(std::chrono::duration_cast<std::chrono::nanoseconds>(took));
}

void Metrics::tlsHandshake(bool resumed) {
  cell(handshakesCell_ + (resumed ? 1 : 0)).fetch_add(1, std::memory_order_relaxed);
}

void Metrics::tlsRefused(size_t reason) {
  cell(refusalsCell_ + std::min(reason, kTlsRefusalReasons - 1))
      .fetch_add(1, std::memory_order_relaxed);
}

void Metrics::writerBatch(size_t commands) {
  const auto n = static_cast<int64_t>(commands);
  writerQueued.add(-n);
  writerBatchCommands.observe(n);
}

std::string Metrics::labelValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Metrics::writeHistogram(std::string& out, const char* name, const char* help,
                             const Histogram& histogram) const {
  header(out, name, help, "histogram");
  const std::string bucket = std::string(name) + "_bucket";
  int64_t cumulative = 0;
  for (size_t i = 0; i <= histogram.bounds_.size(); ++i) {
    cumulative += sum(histogram.cell_ + i);
    const double bound = i < histogram.bounds_.size()
                             ? static_cast<double>(histogram.bounds_[i]) / histogram.scale_
                             : HUGE_VAL;
    sample(out, bucket.c_str(), "le=\"" + number(bound) + "\"", std::to_string(cumulative));
  }
  // The count is the +Inf bucket's, read once: the two always agree.
  const double total = static_cast<double>(sum(histogram.cell_ + histogram.bounds_.size() + 1));
  sample(out, (std::string(name) + "_sum").c_str(), "", number(total / histogram.scale_));
  sample(out, (std::string(name) + "_count").c_str(), "", std::to_string(cumulative));
}

std::string Metrics::page(const std::vector<Reading>& readings) const {
  std::string out;
  out.reserve(8192);

  header(out, "telod_requests_total",
         "Requests answered, by command and outcome (ok; failed: an exception report, an error "
         "page or an answer not sent; refused: a guessing client held to its own instances; "
         "400, 405, 413, 414, 431: refused by HTTP status before a command was known).",
         "counter");
  const size_t known = commandCount_.load(std::memory_order_acquire);
  std::vector<size_t> rows(known);
  std::iota(rows.begin(), rows.end(), 0);
  std::sort(rows.begin(), rows.end(),
            [this](size_t a, size_t b) { return commands_[a] < commands_[b]; });
  for (size_t row : rows) {
    const bool none = commands_[row] == kNoCommand;
    for (size_t outcome = 0; outcome < kOutcomeCount; ++outcome) {
      const int64_t value = sum(requestsCell_ + row * kOutcomeCount + outcome);
      // Every command's own outcomes are shown from its first request on,
      // and the HTTP refusals always with "-": a series that appears only
      // with its first increment hides that increment from rate().
      if (value == 0 && (outcome >= kFirstRefusal) != none) continue;
      sample(
          out, "telod_requests_total",
          "command=\"" + labelValue(commands_[row]) + "\",outcome=\"" + kOutcomes[outcome] + "\"",
          std::to_string(value));
    }
  }
  writeHistogram(out, "telod_request_duration_seconds",
                 "Time from a request read whole to its answer written, in seconds.",
                 requestSeconds);

  struct Simple {
    const char* name;
    const char* help;
    const char* type;
    size_t cell;
  };
  const Simple simple[] = {
      {"telod_stored_rows_total", "Rows stored by insert commands.", "counter", storedRows.cell_},
      {"telod_connections_open", "Connections open now.", "gauge", connectionsOpen.cell_},
      {"telod_connections_evicted_total",
       "Idle connections closed at the connection bound to make room for new ones.", "counter",
       connectionsEvicted.cell_},
      {"telod_connections_refused_total",
       "Connections refused at the connection bound, with none idle to close.", "counter",
       connectionsRefused.cell_},
      {"telod_storage_writer_queued_commands",
       "Insert commands waiting for the storage writer's next transaction.", "gauge",
       writerQueued.cell_},
      {"telod_database_workers_queued_commands",
       "Commands waiting for a database worker (a shared database only).", "gauge",
       databaseQueued.cell_},
      {"telod_database_workers_busy",
       "Database workers running a command now (a shared database only).", "gauge",
       databaseBusy.cell_},
      {"telod_database_errors_total",
       "Database operations that failed (refused statements, lost or refused connections, a "
       "full database).",
       "counter", databaseErrors.cell_},
      {"telod_database_outages_total", "Times the database server became unreachable.", "counter",
       databaseOutages.cell_},
      {"telod_storage_full",
       "1 while inserts are refused because the database cannot grow, else 0.", "gauge",
       storageFull.cell_},
      {"telod_database_pages_written_total",
       "Database pages the storage's transactions wrote to the write-ahead log (a SQLite file "
       "database only).",
       "counter", databasePages.cell_},
      {"telod_guessing_holds_total",
       "Times a client naming instances that are not live or not its own was held to its own "
       "instances.",
       "counter", guessingHolds.cell_},
  };
  for (const Simple& metric : simple) {
    header(out, metric.name, metric.help, metric.type);
    sample(out, metric.name, "", std::to_string(sum(metric.cell)));
  }
  writeHistogram(out, "telod_storage_writer_batch_commands",
                 "Insert commands stored together in one transaction of the storage writer.",
                 writerBatchCommands);

  header(out, "telod_tls_handshakes_total", "TLS handshakes completed, full or resumed.",
         "counter");
  for (size_t i = 0; i < 2; ++i) {
    sample(out, "telod_tls_handshakes_total", std::string("session=\"") + kHandshakes[i] + "\"",
           std::to_string(sum(handshakesCell_ + i)));
  }
  header(out, "telod_tls_handshakes_refused_total",
         "TLS handshakes refused, by reason (the client's certificate, or other for the rest).",
         "counter");
  for (size_t i = 0; i < kTlsRefusalReasons; ++i) {
    sample(out, "telod_tls_handshakes_refused_total",
           std::string("reason=\"") + kRefusalReasons[i] + "\"",
           std::to_string(sum(refusalsCell_ + i)));
  }

  for (const Reading& reading : readings) {
    header(out, reading.name, reading.help, "gauge");
    sample(out, reading.name, "", number(reading.value));
  }
  header(out, "telod_build_info", "Always 1; the version of this telod as a label.", "gauge");
  sample(out, "telod_build_info", "version=\"" + labelValue(ZAMINFO_VERSION) + "\"", "1");
  return out;
}

}  // namespace telod
