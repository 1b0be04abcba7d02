// Retention's cost to inserts: the 99th percentile of a small insert's
// latency (one command's 10 job records, through the service's own SQLite
// storage) while --retention's pass removes old runs of N records in all
// (default 1,000,000), against the same inserts with nothing to remove, in
// the same run. The goal: within twice the floor.
//
//   retention_bench [RECORDS]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "engines/Engine.h"
#include "storage/Retention.h"
#include "storage/SqliteHandles.h"
#include "storage/Storage.h"
#include "support/TempDir.h"

namespace {

using telod::SqlValue;
using telod::Storage;
using Clock = std::chrono::steady_clock;

const std::string kSchema = std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql";
constexpr int kRunRecords = 100;

std::vector<Storage::Row> rowsOf(const Storage& storage, long long job, int from, int count, long long time) {
  const telod::TableSchema::Table* table = storage.schema().find("tarnJobExOutMessage");
  std::vector<Storage::Row> rows;
  for (int i = from; i < from + count; ++i) {
    rows.push_back(Storage::Row{table,
                                {{SqlValue::Kind::String, "site.example"},
                                 {SqlValue::Kind::String, "db"},
                                 {SqlValue::Kind::Number, std::to_string(job)},
                                 {SqlValue::Kind::String, "JOB"},
                                 {SqlValue::Kind::String, i == 0 ? "E_HOST" : "CPU_USER"},
                                 {SqlValue::Kind::String, std::to_string(i)},
                                 {SqlValue::Kind::Number, std::to_string(time + i)}}});
  }
  return rows;
}

void exec(const std::string& path, const std::string& sql) {
  sqlite3* opened = nullptr;
  sqlite3_open(path.c_str(), &opened);
  telod::SqliteDatabase db(opened);
  sqlite3_busy_timeout(db.get(), 30000);
  char* error = nullptr;
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "retention_bench: %s\n", error ? error : "?");
    std::exit(1);
  }
}

long long oldRuns(const std::string& path, long long cutoff) {
  sqlite3* opened = nullptr;
  sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
  telod::SqliteDatabase db(opened);
  telod::SqliteStatement s = telod::prepareStatement(
      db.get(), "SELECT count(*) FROM telod_run WHERE arrived < " + std::to_string(cutoff));
  return sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : -1;
}

// Inserts one command's records into fresh jobs until done() or count
// inserts; returns each insert's latency in microseconds.
template <typename Done>
std::vector<double> inserts(Storage& storage, long long& job, long long now, int count, Done done) {
  std::vector<double> out;
  for (int i = 0; (count == 0 || i < count) && !done(i); ++i) {
    const auto rows = rowsOf(storage, job++, 0, 10, now);
    const auto begin = Clock::now();
    storage.insert(rows);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  return out;
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

}  // namespace

int main(int argc, char** argv) {
  const long long records = argc > 1 ? std::atoll(argv[1]) : 1000000;
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/telo.db";
  const long long now = static_cast<long long>(std::time(nullptr));
  const telod::Engine::Served served = telod::Engine::forDatabase(path)->serve(kSchema);
  Storage& storage = *served.storage;

  // The old runs, then their arrival set back three days.
  long long job = 1;
  const auto filled = Clock::now();
  for (long long n = 0; n < records; n += kRunRecords, ++job) {
    storage.insert(rowsOf(storage, job, 0, kRunRecords, now - 9000));
  }
  exec(path, "UPDATE telod_run SET arrived = arrived - 259200, keep_until = keep_until - 259200");
  std::printf("filled %lld old records in %.1f s\n", records,
              std::chrono::duration<double>(Clock::now() - filled).count());

  // The floor: as many inserts as the removal will see, nothing removed.
  const std::vector<double> floor = inserts(storage, job, now, 20000, [](int) { return false; });

  const long long cutoff = now - 86400;
  std::vector<double> during;
  const auto removal = Clock::now();
  {
    telod::Retention retention(storage, 1, nullptr);
    // Inserts from the start of the pass (one second in) until no old run
    // is left.
    inserts(storage, job, now, 0, [&](int) {
      return Clock::now() - removal >= telod::Retention::kFirstPass;
    });
    during = inserts(storage, job, now, 0, [&](int i) {
      return i % 500 == 0 && oldRuns(path, cutoff) == 0;
    });
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - removal).count();
  const double base = p99(floor), with = p99(during);
  std::printf("insert p99 without removal: %.0f us (%zu inserts)\n", base, floor.size());
  std::printf("insert p99 during removal:  %.0f us (%zu inserts, removal %.1f s)\n", with,
              during.size(), seconds);
  std::printf("ratio %.2f (goal: at most 2): %s\n", with / base, with <= 2 * base ? "ok" : "MISSED");
  return with <= 2 * base ? 0 : 1;
}
