// How the job views scale (SQLite): the cost the runs add to each stored
// record, and the time of a list page and of a run's record page at site
// scale, each against a floor measured in the same run.
//
//   jobs_bench [runs (1000000)] [records per run (10)] [records of the long run (10000)]
//
// The records are stored through telod's own storage in transactions of
// 10,000 rows (the runs noted in each, as in service), into a scratch
// database. Goals:
// - the runs cost at most 5 us of CPU per stored record over the same
//   records stored into a table of the same columns that makes no runs;
// - the first and the 10,000th list page, and the first and last page of a
//   run of 10,000 records, each within 2 x the same indexed read done with
//   SQLite directly (the floor), and under 50 ms, at the median.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engines/Engine.h"
#include "storage/SqliteHandles.h"
#include "views/JobsView.h"

namespace {

using telod::SqlValue;
using telod::Storage;
using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double medianMs(const std::function<void()>& read, int reps = 21) {
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    const auto start = Clock::now();
    read();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Records of run r: start records, then progress samples, then the end.
void recordsOf(long long run, long long count, long long start, std::vector<std::vector<SqlValue>>& out) {
  const std::string job = std::to_string(1000000 + run);
  auto add = [&](const char* group, const char* name, const std::string& value, long long t) {
    out.push_back({{SqlValue::Kind::String, "site.example"}, {SqlValue::Kind::String, "db"},
                   {SqlValue::Kind::Number, job}, {SqlValue::Kind::String, group},
                   {SqlValue::Kind::String, name}, {SqlValue::Kind::String, value},
                   {SqlValue::Kind::Number, std::to_string(t)}});
  };
  static const char* const kUsers[] = {"alice", "bob", "carol", "dave"};
  add("JOB", "E_HOST", "node" + std::to_string(run % 64), start);
  add("JOB", "E_USR", kUsers[run % 4], start);
  for (long long i = 2; i < count - 2; ++i) {
    add("PROGRESS", i % 2 ? "CPU_USER" : "RSS_KB", std::to_string(i * 10 + run % 7), start + i);
  }
  add("JOB", "RET_CODE", run % 10 ? "0" : "1", start + count);
  add("JOB", "T_STAT", run % 10 ? "DONE" : "FAILED", start + count);
}

// Stores runs [first, first + n) through storage, 10,000 rows a transaction.
void load(Storage& storage, const char* table, long long first, long long n, long long perRun) {
  const telod::TableSchema::Table* t = storage.schema().find(table);
  std::vector<Storage::Row> rows;
  std::vector<std::vector<SqlValue>> values;
  for (long long r = first; r < first + n; ++r) {
    values.clear();
    recordsOf(r, perRun, 1700000000 + r * 3, values);
    for (auto& v : values) rows.push_back(Storage::Row{t, std::move(v)});
    if (rows.size() >= 10000) {
      storage.insert(rows);
      rows.clear();
    }
  }
  if (!rows.empty()) storage.insert(rows);
}

}  // namespace

int main(int argc, char** argv) {
  const long long runs = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const long long perRun = argc > 2 ? std::atoll(argv[2]) : 10;
  const long long longRun = argc > 3 ? std::atoll(argv[3]) : 10000;
  char scratch[] = "/tmp/jobs_bench.XXXXXX";
  if (::mkdtemp(scratch) == nullptr) return 1;
  const std::string dir = scratch;
  const std::string schema = std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql";
  // The same columns under another name: stored alike, no runs made.
  const std::string plainSchema = dir + "/plain.sql";
  std::ofstream(plainSchema) << "CREATE TABLE IF NOT EXISTS plainRecords (tarnDatabaseHost TEXT, "
                                "tarnDatabaseName TEXT, tarnJobId BIGINT, paramGroup TEXT, "
                                "paramName TEXT, paramValue TEXT, timeStamp BIGINT);\n";
  int failures = 0;
  try {
    // The cost per stored record, in transactions of 100 rows as the
    // storage writer makes them under load.
    const long long costRuns = std::min<long long>(runs, 20000);
    double perRecord[2];
    for (int on = 0; on < 2; ++on) {
      const std::string db = dir + (on ? "/cost-on.db" : "/cost-off.db");
      auto served = telod::Engine::forDatabase(db)->serve(on ? schema : plainSchema);
      const telod::TableSchema::Table* t =
          served.storage->schema().find(on ? "tarnJobExOutMessage" : "plainRecords");
      std::vector<std::vector<SqlValue>> values;
      for (long long r = 0; r < costRuns; ++r) recordsOf(r, perRun, 1700000000 + r * 3, values);
      const double before = cpuSeconds();
      std::vector<Storage::Row> rows;
      for (auto& v : values) {
        rows.push_back(Storage::Row{t, v});
        if (rows.size() == 100) {
          served.storage->insert(rows);
          rows.clear();
        }
      }
      if (!rows.empty()) served.storage->insert(rows);
      perRecord[on] = (cpuSeconds() - before) / static_cast<double>(values.size()) * 1e6;
    }
    const double cost = perRecord[1] - perRecord[0];
    std::printf("jobs_bench: store, %lld records: %.2f us CPU per record with runs, %.2f without\n",
                costRuns * perRun, perRecord[1], perRecord[0]);
    std::printf("goal: runs cost <= 5 us CPU per stored record: %.2f us (%s)\n", cost,
                cost <= 5 ? "met" : "MISSED");
    failures += cost > 5;

    // Site scale.
    const std::string db = dir + "/site.db";
    {
      auto served = telod::Engine::forDatabase(db)->serve(schema);
      const auto start = Clock::now();
      load(*served.storage, "tarnJobExOutMessage", 0, runs, perRun);
      load(*served.storage, "tarnJobExOutMessage", runs, 1, longRun);
      std::printf("jobs_bench: %lld records in %lld runs stored in %.1f s\n", runs * perRun + longRun,
                  runs + 1, std::chrono::duration<double>(Clock::now() - start).count());
    }
    auto table = telod::Engine::forDatabase(db)->jobTable();
    const telod::JobsView view(*table);

    // The floor: the same indexed reads by hand, on a connection opened for each.
    auto raw = [&](const std::string& sql, const std::vector<long long>& params) {
      telod::SqliteDatabase conn = telod::openReadOnly(db);
      telod::SqliteStatement s = telod::prepareStatement(conn.get(), sql);
      for (size_t i = 0; i < params.size(); ++i) sqlite3_bind_int64(s.get(), static_cast<int>(i) + 1, params[i]);
      size_t n = 0;
      while (sqlite3_step(s.get()) == SQLITE_ROW) ++n;
      return n;
    };
    // Where page 10,000 begins (set-up, not timed).
    long long pageBegin = 0, pageId = 0;
    {
      telod::SqliteDatabase conn = telod::openReadOnly(db);
      telod::SqliteStatement s = telod::prepareStatement(
          conn.get(), "SELECT begin_t, id FROM telod_run ORDER BY begin_t, id LIMIT 1 OFFSET ?1");
      sqlite3_bind_int64(s.get(), 1, std::min<long long>(runs, 9999LL * 100) - 1);
      if (sqlite3_step(s.get()) == SQLITE_ROW) {
        pageBegin = sqlite3_column_int64(s.get(), 0);
        pageId = sqlite3_column_int64(s.get(), 1);
      }
    }
    telod::JobTable::Run longest;
    view.run([&] {
      telod::JobTable::Query q;
      q.sort = telod::JobTable::Sort::Start;
      q.descending = true;
      q.limit = 1;
      return view.list(q).runs.at(0).key;
    }(), longest);

    const char* const kList =
        "SELECT id, run_key, site, db, job, ident, start_t, begin_t, last_t, exec_host, usr, batch, "
        "ret_code, status, end_state, quiet_after, elapsed, cpu_s, max_rss_kb, interval_s, "
        "alloc_cpus, alloc_mem_kb, records FROM telod_run";
    struct Goal {
      const char* what;
      std::function<void()> view, floor;
    } const goals[] = {
        {"first list page",
         [&] { telod::JobTable::Query q; view.list(q); view.counts(1700000000); },
         [&] { raw(std::string(kList) + " ORDER BY begin_t, id LIMIT 101", {});
               raw("SELECT state, n FROM telod_run_count", {});
               raw("SELECT count(*) FROM telod_run WHERE end_state = '' AND quiet_after >= 1700000000", {}); }},
        {"list page 10,000",
         [&] {
           telod::JobTable::Query q;
           q.cursor.set = true;
           q.cursor.value = std::to_string(pageBegin);
           q.cursor.id = pageId;
           view.list(q);
         },
         [&] { raw(std::string(kList) + " WHERE (begin_t, id) > (?1, ?2) ORDER BY begin_t, id LIMIT 101",
                   {pageBegin, pageId}); }},
        {"first page of a run's records",
         [&] { view.records(longest, telod::JobTable::Cursor(), 100); },
         [&] { raw("SELECT id, t, grp, name, value FROM telod_record WHERE run = ?1 ORDER BY t, id LIMIT 101",
                   {longest.id}); }},
        {"last page of a run's records",
         [&] {
           telod::JobTable::Cursor end;
           end.set = end.before = true;
           end.value = std::to_string(longest.last + 1);
           view.records(longest, end, 100);
         },
         [&] { raw("SELECT id, t, grp, name, value FROM telod_record WHERE run = ?1 AND (t, id) < (?2, 0) "
                   "ORDER BY t DESC, id DESC LIMIT 101", {longest.id, longest.last + 1}); }},
    };
    for (const Goal& g : goals) {
      const double v = medianMs(g.view);
      const double f = medianMs(g.floor);
      const bool met = v <= 2 * f && v < 50;
      std::printf("goal: %s <= 2 x floor and < 50 ms: %.3f ms against %.3f ms (%.2f x) (%s)\n", g.what, v,
                  f, v / f, met ? "met" : "MISSED");
      failures += !met;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jobs_bench: %s\n", e.what());
    failures = 1;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return failures == 0 ? 0 : 1;
}
