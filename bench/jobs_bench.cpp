// How the job views scale, on SQLite and on PostgreSQL: the cost the runs
// add to each stored record, and the list and run pages at site scale,
// each against a floor measured in the same run.
//
//   jobs_bench [runs (1000000)] [records per run (10)] [records of the long run (10000)]
//              [engines (sqlite,postgres)] [cost: that phase alone]
//
// For each engine (PostgreSQL: a private server the benchmark starts):
// - cost: the same records stored through telod's own storage, in
//   transactions of 100 rows as the storage writer makes them under load,
//   into the job table (runs kept) and into a table of the same columns
//   that makes none (the summary switched off); the CPU of this process
//   and, on PostgreSQL, of the server's processes. Goal: at most 5 us per
//   stored record more with the runs.
// - scale: runs x records per run, plus one long run, written straight into
//   the job table and telod's tables in large transactions (SQLite: through
//   the service's own fold, SqliteRuns, with the load's PRAGMAs; PostgreSQL:
//   COPY of rows folded by JobRuns::fold, the indexes made after); the time
//   it took is printed.
// - reads: the first and the 10,000th list page and the first and last
//   page of the long run's records through the views' reader, each within
//   2 x the same indexed reads made with the engine directly (the floor),
//   and under 50 ms, at the median; and every list order and filter read
//   through an index (the engine's plan shows no full scan or sort).
// - memory: a real telod on the database, its resident memory grows by at
//   most 64 MB while 16 clients read pages over loopback and 1,000 slow
//   readers hold connections with a page each unread.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engines/Engine.h"
#include "engines/sqlite/SqliteRuns.h"
#include "storage/JobRuns.h"
#include "storage/SqliteHandles.h"
#include "support/HttpProbe.h"
#include "support/Loopback.h"
#include "support/PostgresServer.h"
#include "support/ProcessStats.h"
#include "support/TelodProcess.h"
#include "views/JobsView.h"
#include "views/RunSql.h"

namespace {

using telod::JobRuns;
using telod::SqlValue;
using telod::Storage;
using Clock = std::chrono::steady_clock;

int failures = 0;

void goal(const std::string& what, bool met, const std::string& figures) {
  std::printf("goal: %s: %s (%s)\n", what.c_str(), figures.c_str(), met ? "met" : "MISSED");
  std::fflush(stdout);
  failures += !met;
}

std::string format(const char* pattern, double a, double b = 0, double c = 0) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

double ownSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The CPU seconds of the PostgreSQL server and its sessions.
double serverSeconds(const testsupport::PostgresServer* pg) {
  if (pg == nullptr) return 0;
  const long server = pg->serverPid();
  double total = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const long pid = std::atol(entry.path().filename().c_str());
    benchsupport::ProcessTimes times;
    if (pid > 0 && benchsupport::processTimes(pid, times) && (pid == server || times.parent == server)) {
      total += times.seconds;
    }
  }
  return total;
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double medianMs(const std::function<void()>& read, int reps = 21) {
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    const auto start = Clock::now();
    read();
    times.push_back(seconds(start) * 1e3);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A kB figure of /proc/PID/status ("VmRSS", "VmHWM").
long statusKb(long pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

constexpr long long kFirstStart = 1700000000;
const char* const kUsers[] = {"alice", "bob", "carol", "dave"};

// Records of run r as (group, name, value, time): start records, progress
// samples, the end.
template <typename Add>
void recordsOf(long long run, long long count, Add add) {
  const long long start = kFirstStart + run * 3;
  add("JOB", "E_HOST", "node" + std::to_string(run % 64), start);
  add("JOB", "E_USR", std::string(kUsers[run % 4]), start);
  for (long long i = 2; i < count - 2; ++i) {
    add("PROGRESS", i % 2 ? "CPU_USER" : "RSS_KB", std::to_string(i * 10 + run % 7), start + i);
  }
  add("JOB", "RET_CODE", std::string(run % 10 ? "0" : "1"), start + count);
  add("JOB", "T_STAT", std::string(run % 10 ? "DONE" : "FAILED"), start + count);
}

std::string jobOf(long long run) { return std::to_string(1000000 + run); }

// Run r's records as the job table's rows.
void rowsOf(long long run, long long count, std::vector<std::vector<SqlValue>>& out) {
  const std::string job = jobOf(run);
  recordsOf(run, count, [&](const char* group, const char* name, const std::string& value, long long t) {
    out.push_back({{SqlValue::Kind::String, "site.example"}, {SqlValue::Kind::String, "db"},
                   {SqlValue::Kind::Number, job}, {SqlValue::Kind::String, group},
                   {SqlValue::Kind::String, name}, {SqlValue::Kind::String, value},
                   {SqlValue::Kind::Number, std::to_string(t)}});
  });
}

struct Sizes {
  long long runs, perRun, longRun;
  long long records() const { return runs * perRun + longRun; }
};

// One engine under test: where its database is, how to reach it directly.
struct Target {
  std::string name;                     // "SQLite", "PostgreSQL"
  std::string scratch;                  // a directory of the benchmark's
  testsupport::PostgresServer* pg = nullptr;
  std::string database(const std::string& db) const {
    if (pg == nullptr) return scratch + "/" + db + ".db";
    return "postgresql://postgres@127.0.0.1:" + std::to_string(pg->port()) + "/" + db;
  }
  void create(const std::string& db) const {
    if (pg != nullptr) pg->psql("CREATE DATABASE " + db);
  }
};

struct PgConn {
  PGconn* conn;
  explicit PgConn(const std::string& uri) : conn(PQconnectdb(uri.c_str())) {
    if (PQstatus(conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn));
  }
  ~PgConn() { PQfinish(conn); }
  void exec(const std::string& sql) const {
    PGresult* r = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(r);
    const std::string why = PQresultErrorMessage(r);
    PQclear(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_COPY_IN) {
      throw std::runtime_error(sql.substr(0, 60) + ": " + why);
    }
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql,
                                             const std::vector<std::string>& params = {}) const {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    PGresult* r = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      const std::string why = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error(sql.substr(0, 60) + ": " + why);
    }
    std::vector<std::vector<std::string>> out(static_cast<size_t>(PQntuples(r)));
    for (int i = 0; i < PQntuples(r); ++i) {
      for (int c = 0; c < PQnfields(r); ++c) out[static_cast<size_t>(i)].push_back(PQgetvalue(r, i, c));
    }
    PQclear(r);
    return out;
  }
};

// --- The cost per stored record ---------------------------------------------

// The CPU per record of storing runs x records per run (rowsOf) through
// telod's storage into a fresh database named db, in transactions of 100
// rows: into the job table (runs kept) or the plain one (none).
double storeCost(const Target& target, const std::string& db, bool runs, long long count,
                 long long perRun, const std::string& schema, const std::string& plainSchema) {
  target.create(db);
  auto served = telod::Engine::forDatabase(target.database(db))->serve(runs ? schema : plainSchema);
  const telod::TableSchema::Table* t =
      served.storage->schema().find(runs ? "tarnJobExOutMessage" : "plainRecords");
  std::vector<std::vector<SqlValue>> values;
  for (long long r = 0; r < count; ++r) rowsOf(r, perRun, values);
  const double before = ownSeconds() + serverSeconds(target.pg);
  std::vector<Storage::Row> rows;
  for (auto& v : values) {
    rows.push_back(Storage::Row{t, v});
    if (rows.size() == 100) {
      served.storage->insert(rows);
      rows.clear();
    }
  }
  if (!rows.empty()) served.storage->insert(rows);
  return (ownSeconds() + serverSeconds(target.pg) - before) / static_cast<double>(values.size()) * 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds of the two stores interleaved, the order alternating, each into a
// fresh database: the medians, and the spread of the per-round differences
// as the noise figure.
void cost(const Target& target, const Sizes& sizes, const std::string& schema,
          const std::string& plainSchema) {
  const long long costRuns = std::min<long long>(sizes.runs, 20000);
  const int kRounds = 5;
  std::vector<double> on, off, extra;
  for (int round = 0; round < kRounds; ++round) {
    double figure[2];
    for (int i = 0; i < 2; ++i) {
      const bool runs = (i + round) % 2 == 1;
      figure[runs] = storeCost(target, (runs ? "cost_on_" : "cost_off_") + std::to_string(round),
                               runs, costRuns, sizes.perRun, schema, plainSchema);
    }
    off.push_back(figure[0]);
    on.push_back(figure[1]);
    extra.push_back(figure[1] - figure[0]);
  }
  const double spread = *std::max_element(extra.begin(), extra.end()) -
                        *std::min_element(extra.begin(), extra.end());
  std::printf("%s store, %lld records, 100 a transaction, median of %d interleaved rounds: "
              "%.2f us CPU per record with runs, %.2f without; the difference spread %.2f us "
              "over the rounds\n",
              target.name.c_str(), costRuns * sizes.perRun, kRounds, median(on), median(off), spread);
  goal(target.name + " runs cost <= 5 us CPU per stored record", median(extra) <= 5,
       format("%.2f us over the %.2f us floor", median(extra), median(off)));
}

// --- Loading at scale -------------------------------------------------------

// SQLite: the job table's rows and the runs, through SqliteRuns, in
// transactions of a million records without a journal (a failed load is
// thrown away).
void loadSqlite(const std::string& path, const Sizes& sizes) {
  telod::SqliteDatabase db;
  {
    sqlite3* opened = nullptr;
    sqlite3_open(path.c_str(), &opened);
    db.reset(opened);
  }
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db.get()));
    }
  };
  exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-1000000");
  telod::SqliteRuns runs(db.get());
  telod::SqliteStatement insert = telod::prepareStatement(
      db.get(), "INSERT INTO tarnJobExOutMessage (tarnDatabaseHost, tarnDatabaseName, tarnJobId, "
                "paramGroup, paramName, paramValue, timeStamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  telod::JobRuns::Columns at;
  at.valid = true;
  at.site = 0, at.database = 1, at.job = 2, at.group = 3, at.name = 4, at.value = 5, at.time = 6;
  std::vector<std::vector<SqlValue>> rows;
  long long stored = 0;
  std::string error;
  exec("BEGIN");
  runs.begin();
  for (long long r = 0; r <= sizes.runs; ++r) {
    rows.clear();
    rowsOf(r, r == sizes.runs ? sizes.longRun : sizes.perRun, rows);
    for (const auto& row : rows) {
      sqlite3_stmt* s = insert.get();
      sqlite3_reset(s);
      for (int c = 0; c < 7; ++c) {
        const std::string& text = row[static_cast<size_t>(c)].text;
        sqlite3_bind_text(s, c + 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      }
      if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.get()));
      if (runs.note(JobRuns::fromRow(at, row, ""), error) != SQLITE_DONE) throw std::runtime_error(error);
      if (++stored % 10000 == 0) {
        if (runs.finish(error) != SQLITE_DONE) throw std::runtime_error(error);
        runs.begin();
      }
      if (stored % 1000000 == 0) {
        exec("COMMIT");
        exec("BEGIN");
      }
    }
  }
  if (runs.finish(error) != SQLITE_DONE) throw std::runtime_error(error);
  exec("COMMIT");
  exec("PRAGMA journal_mode=WAL; ANALYZE");
}

// Text of a COPY field.
void copyField(std::string& out, const std::string& text, bool last = false) {
  out += text;
  out += last ? '\n' : '\t';
}

struct Copy {
  PgConn conn;
  std::string buffer;
  Copy(const std::string& uri, const std::string& sql) : conn(uri) { conn.exec(sql); }
  // Sends what is buffered once there is a megabyte of it, or at the end,
  // which also ends the COPY.
  void flush(bool end = false) {
    if (!end && buffer.size() < (1u << 20)) return;
    if (!buffer.empty() && PQputCopyData(conn.conn, buffer.data(), static_cast<int>(buffer.size())) != 1) {
      throw std::runtime_error(PQerrorMessage(conn.conn));
    }
    buffer.clear();
    if (!end) return;
    if (PQputCopyEnd(conn.conn, nullptr) != 1) throw std::runtime_error(PQerrorMessage(conn.conn));
    PGresult* r = PQgetResult(conn.conn);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string why = PQresultErrorMessage(r);
    PQclear(r);
    while ((r = PQgetResult(conn.conn)) != nullptr) PQclear(r);
    if (!ok) throw std::runtime_error("COPY: " + why);
  }
};

// PostgreSQL: each run folded here by the service's fold (JobRuns), and the
// job table, telod_run and telod_record filled by COPY, their indexes made
// after.
void loadPostgres(const std::string& uri, const Sizes& sizes) {
  PgConn admin(uri);
  for (const char* index : {"telod_run_job", "telod_run_begin", "telod_run_last", "telod_run_elapsed",
                            "telod_run_cpu", "telod_run_mem", "telod_run_user", "telod_run_host",
                            "telod_run_batch", "telod_run_state", "telod_run_open", "telod_record_run"}) {
    admin.exec(std::string("DROP INDEX IF EXISTS ") + index);
  }
  Copy jobs(uri, "COPY tarnjobexoutmessage (tarndatabasehost, tarndatabasename, tarnjobid, paramgroup, "
                 "paramname, paramvalue, timestamp) FROM STDIN");
  Copy records(uri, "COPY telod_record (id, run, t, grp, name, value) FROM STDIN");
  std::string runColumns = "id, run_key, site, db, job, ident, start_t, ord";
  for (const char* column : JobRuns::kSummaryColumns) runColumns += std::string(", ") + column;
  Copy runs(uri, "COPY telod_run (" + runColumns + ") FROM STDIN");
  long long recordId = 0;
  long long counts[2] = {0, 0};  // done, failed
  for (long long r = 0; r <= sizes.runs; ++r) {
    const long long id = r + 1;
    JobRuns::Record record;
    record.site = "site.example";
    record.database = "db";
    record.job = jobOf(r);
    record.hasGroup = record.hasValue = true;
    const long long start = kFirstStart + r * 3;
    JobRuns::Summary summary = JobRuns::started(id, true, start, 0);
    recordsOf(r, r == sizes.runs ? sizes.longRun : sizes.perRun,
              [&](const char* group, const char* name, const std::string& value, long long t) {
                record.group = group;
                record.name = name;
                record.value = value;
                record.time = t;
                JobRuns::fold(summary, record);
                const std::string time = std::to_string(t);
                for (const std::string* f : {&record.site, &record.database, &record.job, &record.group,
                                             &record.name, &record.value}) {
                  copyField(jobs.buffer, *f);
                }
                copyField(jobs.buffer, time, true);
                copyField(records.buffer, std::to_string(++recordId));
                copyField(records.buffer, std::to_string(id));
                copyField(records.buffer, time);
                copyField(records.buffer, record.group);
                copyField(records.buffer, record.name);
                copyField(records.buffer, record.value, true);
              });
    std::string& out = runs.buffer;
    copyField(out, std::to_string(id));
    copyField(out, JobRuns::key(record, &start, 0));
    for (const std::string* f : {&record.site, &record.database, &record.job, &record.identity}) {
      copyField(out, *f);
    }
    copyField(out, std::to_string(start));
    copyField(out, "0");
    for (unsigned c = 0; c < JobRuns::kColumnCount; ++c) {
      const JobRuns::Field f = JobRuns::field(summary, static_cast<JobRuns::Column>(c));
      std::string text = "\\N";
      if (f.isSet == nullptr || *f.isSet) {
        if (f.integer != nullptr) text = std::to_string(*f.integer);
        if (f.real != nullptr) text = format("%.17g", *f.real);
        if (f.text != nullptr) text = *f.text;
      }
      copyField(out, text, c + 1 == JobRuns::kColumnCount);
    }
    if (!summary.endState.empty()) ++counts[summary.endState == "done" ? 0 : 1];
    jobs.flush();
    records.flush();
    runs.flush();
  }
  jobs.flush(true);
  records.flush(true);
  runs.flush(true);
  admin.exec(JobRuns::tablesSql(JobRuns::kPostgres));
  admin.exec("SELECT setval(pg_get_serial_sequence('telod_run', 'id'), (SELECT max(id) FROM telod_run))");
  admin.exec("SELECT setval(pg_get_serial_sequence('telod_record', 'id'), (SELECT max(id) FROM telod_record))");
  admin.exec("INSERT INTO telod_run_count (state, n) VALUES ('done', " + std::to_string(counts[0]) +
             "), ('failed', " + std::to_string(counts[1]) + ") ON CONFLICT (state) DO UPDATE SET n = "
             "telod_run_count.n + excluded.n");
  admin.exec("VACUUM ANALYZE");
}

// --- Reads ------------------------------------------------------------------

// The floor's direct reads: rows of sql with integer parameters.
using RawRead = std::function<size_t(const std::string& sql, const std::vector<long long>& params)>;

// What of the engine's plan for a statement reads all of telod_run; empty
// when it reads through an index.
using Plan = std::function<std::string(const telod::RunSql::Statement&, bool filtered)>;

void indexedOrders(const Target& target, const Plan& plan, const telod::RunSql::Mark& mark) {
  using telod::JobTable;
  std::vector<std::string> unindexed;
  const JobTable::Sort sorts[] = {JobTable::Sort::Start, JobTable::Sort::Last, JobTable::Sort::Elapsed,
                                  JobTable::Sort::Cpu, JobTable::Sort::Memory};
  const char* const filters[] = {"", "user", "host", "batch", "state", "running", "lost"};
  size_t checked = 0;
  for (const char* filter : filters) {
    for (JobTable::Sort sort : sorts) {
      // Filtered lists are read in start order through their filter's index.
      if (*filter != '\0' && sort != JobTable::Sort::Start) continue;
      for (int paged = 0; paged < 2; ++paged) {
        JobTable::Query q;
        q.sort = sort;
        q.now = kFirstStart;
        const std::string f = filter;
        if (f == "user") q.filter.user = "alice";
        if (f == "host") q.filter.host = "node7";
        if (f == "batch") q.filter.batch = "b1";
        if (f == "state") q.filter.state = "failed";
        if (f == "running" || f == "lost") q.filter.state = f;
        if (paged) {
          q.cursor.set = true;
          q.cursor.value = "1";
          q.cursor.id = 1;
        }
        const std::string shown = plan(telod::RunSql::runs(q, mark), !f.empty());
        ++checked;
        if (!shown.empty()) {
          unindexed.push_back(std::string(telod::RunSql::column(sort)) + (f.empty() ? "" : " " + f) +
                              (paged ? " paged" : "") + ": " + shown);
        }
      }
    }
  }
  telod::JobTable::Scope one;
  one.everyone = false;
  one.identity = "/C=XX/O=Site/CN=Someone";
  for (const char* what : {"counts", "counts of one identity", "run"}) {
    const std::string name = what;
    const std::string shown =
        plan(name == "counts"   ? telod::RunSql::counts(kFirstStart, telod::JobTable::Scope(), mark)
             : name == "run"    ? telod::RunSql::run("0", mark)
                                : telod::RunSql::counts(kFirstStart, one, mark),
             false);
    ++checked;
    if (!shown.empty()) unindexed.push_back(std::string(what) + ": " + shown);
  }
  for (const std::string& u : unindexed) std::printf("  not through an index: %s\n", u.c_str());
  goal(target.name + " every list order, filter and count reads through an index", unindexed.empty(),
       format("%.0f of %.0f queries", static_cast<double>(checked - unindexed.size()),
              static_cast<double>(checked)));
}

struct Marks {
  static std::string sqlite(size_t n) { return "?" + std::to_string(n); }
  static std::string postgres(size_t n) { return "$" + std::to_string(n); }
};

void reads(const Target& target, const std::string& database, const Sizes& sizes) {
  auto table = telod::Engine::forDatabase(database)->jobTable();
  const telod::JobsView view(*table);
  const bool pg = target.pg != nullptr;
  std::unique_ptr<PgConn> pgConn;
  if (pg) pgConn.reset(new PgConn(database));

  // The floor: the same indexed reads made directly (SQLite: on a
  // connection opened for each, as the reader does; PostgreSQL: on one
  // connection, as the reader's pool keeps them).
  const RawRead raw = [&](const std::string& sql, const std::vector<long long>& params) -> size_t {
    if (pg) {
      std::string text = sql;
      for (size_t i = params.size(); i > 0; --i) {
        const std::string from = "?" + std::to_string(i);
        for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), "$" + std::to_string(i));
      }
      std::vector<std::string> values;
      for (long long p : params) values.push_back(std::to_string(p));
      return pgConn->rows(text, values).size();
    }
    telod::SqliteDatabase conn = telod::openReadOnly(database);
    telod::SqliteStatement s = telod::prepareStatement(conn.get(), sql);
    for (size_t i = 0; i < params.size(); ++i) sqlite3_bind_int64(s.get(), static_cast<int>(i) + 1, params[i]);
    size_t n = 0;
    while (sqlite3_step(s.get()) == SQLITE_ROW) ++n;
    return n;
  };

  // The plans.
  const telod::RunSql::Mark mark = pg ? telod::RunSql::Mark(Marks::postgres) : telod::RunSql::Mark(Marks::sqlite);
  // A full read of telod_run (a scan without an index, or a sort of all it
  // holds) shown by the engine's plan. A sort of the few rows an index
  // found (a filter's) is no full read.
  const Plan plan = [&](const telod::RunSql::Statement& st, bool filtered) -> std::string {
    std::string shown;
    if (pg) {
      std::vector<std::string> values;
      for (const auto& p : st.params) values.push_back(p.text);
      for (const auto& row : pgConn->rows("EXPLAIN " + st.sql, values)) {
        const std::string& line = row[0];
        if (line.find("Seq Scan on telod_run ") != std::string::npos ||
            (!filtered && line.find("Sort  ") != std::string::npos)) {
          shown += line + "; ";
        }
      }
      return shown;
    }
    telod::SqliteDatabase conn = telod::openReadOnly(database);
    telod::SqliteStatement s = telod::prepareStatement(conn.get(), "EXPLAIN QUERY PLAN " + st.sql);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      const std::string line = telod::columnText(s.get(), 3);
      if (line == "SCAN telod_run" || (!filtered && line.find("TEMP B-TREE") != std::string::npos)) {
        shown += line + "; ";
      }
    }
    return shown;
  };
  indexedOrders(target, plan, mark);

  // Where page 10,000 begins (set-up, not timed).
  long long pageBegin = 0, pageId = 0;
  const long long offset = std::min<long long>(sizes.runs, 9999LL * 100) - 1;
  if (pg) {
    auto row = pgConn->rows("SELECT begin_t, id FROM telod_run ORDER BY begin_t, id LIMIT 1 OFFSET " +
                            std::to_string(offset));
    pageBegin = std::atoll(row.at(0)[0].c_str());
    pageId = std::atoll(row.at(0)[1].c_str());
  } else {
    telod::SqliteDatabase conn = telod::openReadOnly(database);
    telod::SqliteStatement s = telod::prepareStatement(
        conn.get(), "SELECT begin_t, id FROM telod_run ORDER BY begin_t, id LIMIT 1 OFFSET ?1");
    sqlite3_bind_int64(s.get(), 1, offset);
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

  const std::string list = std::string("SELECT ") + telod::RunSql::kRunColumns + " FROM telod_run";
  struct Goal {
    const char* what;
    std::function<void()> view, floor;
  } const goals[] = {
      {"first list page",
       [&] { telod::JobTable::Query q; view.list(q); view.counts(kFirstStart); },
       [&] { raw(list + " ORDER BY begin_t, id LIMIT 101", {});
             raw("SELECT state, n FROM telod_run_count", {});
             raw("SELECT count(*) FROM telod_run WHERE end_state = '' AND quiet_after >= ?1", {kFirstStart});
             raw("SELECT count(*) FROM telod_run WHERE end_state = '' AND quiet_after < ?1", {kFirstStart}); }},
      {"list page 10,000",
       [&] {
         telod::JobTable::Query q;
         q.cursor.set = true;
         q.cursor.value = std::to_string(pageBegin);
         q.cursor.id = pageId;
         view.list(q);
       },
       [&] { raw(list + " WHERE (begin_t, id) > (?1, ?2) ORDER BY begin_t, id LIMIT 101", {pageBegin, pageId}); }},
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
    goal(target.name + " " + g.what + " <= 2 x floor and < 50 ms", v <= 2 * f && v < 50,
         format("%.3f ms against %.3f ms (%.2f x)", v, f, v / f));
  }
}

// --- Memory -----------------------------------------------------------------

void memory(const Target& target, const std::string& database, const std::string& log) {
  // Its log (a line per page) to a file of the benchmark's.
  servicetest::TelodProcess telod({"--db", database, "--jobs-page"}, log);
  const long pid = telod.process().pid();
  const uint16_t port = telod.port();
  const std::string first = servicetest::get(port, "/jobs").body;
  const size_t next = first.find("rel=\"next\" href=\"");
  const size_t run = first.find("href=\"/jobs/");
  if (next == std::string::npos || run == std::string::npos) throw std::runtime_error("no list page");
  auto href = [&](size_t at) {
    const size_t begin = first.find('"', first.find("href=", at)) + 1;
    std::string link = first.substr(begin, first.find('"', begin) - begin);
    if (link.empty() || link[0] != '/') link = "/jobs" + link;
    for (size_t amp; (amp = link.find("&amp;")) != std::string::npos;) link.replace(amp, 5, "&");
    return link;
  };
  const std::vector<std::string> pages = {"/jobs", href(next), href(run), "/api/jobs?sort=-cpu",
                                          "/api/jobs?user=bob&limit=100"};
  for (const std::string& page : pages) servicetest::get(port, page);
  const long before = statusKb(pid, "VmRSS");

  // Slow readers: each asks for the first page and reads none of it, with
  // a small receive buffer, so that the answer waits in telod.
  std::vector<int> slow;
  const std::string request = "GET /jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      throw std::runtime_error("slow reader " + std::to_string(i) + ": " + std::strerror(errno));
    }
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      for (size_t i = static_cast<size_t>(c); !stop; ++i) {
        const servicetest::HttpAnswer a = servicetest::get(port, pages[i % pages.size()]);
        (a.status == 200 ? answered : refused)++;
      }
    });
  }
  long peak = before;
  const auto start = Clock::now();
  while (seconds(start) < 10) {
    peak = std::max(peak, statusKb(pid, "VmRSS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  for (std::thread& t : clients) t.join();
  peak = std::max(peak, statusKb(pid, "VmRSS"));
  const long hwm = statusKb(pid, "VmHWM");
  for (int fd : slow) ::close(fd);
  std::printf("%s telod: VmRSS %.1f MB before, %.1f MB at most during (VmHWM %.1f MB); %ld pages answered "
              "in 10 s, %ld refused\n",
              target.name.c_str(), before / 1024.0, peak / 1024.0, hwm / 1024.0, answered.load(),
              refused.load());
  goal(target.name + " telod grows <= 64 MB with 16 readers and 1,000 slow ones",
       peak - before <= 64 * 1024 && refused == 0, format("%.1f MB", (peak - before) / 1024.0));
}

void machine() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, model;
  while (std::getline(in, line) && model.empty()) {
    if (line.compare(0, 10, "model name") == 0) model = line.substr(line.find(':') + 2);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  const std::string cpus = benchsupport::cpuList(set);
  std::printf("machine: %d CPUs usable (%s) of %ld (%s), %.1f GB memory\n", CPU_COUNT(&set), cpus.c_str(),
              sysconf(_SC_NPROCESSORS_ONLN), model.c_str(),
              static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  Sizes sizes{argc > 1 ? std::atoll(argv[1]) : 1000000, argc > 2 ? std::atoll(argv[2]) : 10,
              argc > 3 ? std::atoll(argv[3]) : 10000};
  const std::string engines = argc > 4 ? argv[4] : "sqlite,postgres";
  // "cost": the cost per stored record alone, without the load at scale.
  const bool costOnly = argc > 5 && std::string(argv[5]) == "cost";
  if (sizes.runs < 1 || sizes.perRun < 4 || sizes.longRun < 4) {
    std::fprintf(stderr, "usage: jobs_bench [runs] [records per run (>= 4)] [records of the long run (>= 4)] "
                         "[engines] [cost]\n");
    return 2;
  }
  char scratch[] = "/tmp/jobs_bench.XXXXXX";
  if (::mkdtemp(scratch) == nullptr) return 1;
  const std::string dir = scratch;
  const std::string schema = std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql";
  // The same columns under another name: stored alike, no runs made.
  const std::string plainSchema = dir + "/plain.sql";
  std::ofstream(plainSchema) << "CREATE TABLE IF NOT EXISTS plainRecords (tarnDatabaseHost TEXT, "
                                "tarnDatabaseName TEXT, tarnJobId BIGINT, paramGroup TEXT, "
                                "paramName TEXT, paramValue TEXT, timeStamp BIGINT);\n";
  machine();
  std::printf("scale: %lld records in %lld runs of %lld, and one run of %lld\n", sizes.records(),
              sizes.runs, sizes.perRun, sizes.longRun);
  for (const std::string engine : {"sqlite", "postgres"}) {
    if (engines.find(engine) == std::string::npos) continue;
    Target target{engine == "sqlite" ? "SQLite" : "PostgreSQL", dir, nullptr};
    std::unique_ptr<testsupport::PostgresServer> server;
    try {
      if (engine == "postgres") {
        // Settings for a benchmark of reads and CPU: the disk's own speed
        // is not measured.
        testsupport::PostgresServer::Options options;
        options.settings = {"fsync=off", "full_page_writes=off", "shared_buffers=2GB",
                            "maintenance_work_mem=1GB", "max_wal_size=20GB", "max_connections=200",
                            "checkpoint_timeout=30min"};
        std::string why;
        server = testsupport::PostgresServer::start(why, options);
        if (!server) {
          std::printf("PostgreSQL: no server could be started here: %s\n", why.c_str());
          ++failures;
          continue;
        }
        target.pg = server.get();
      }
      cost(target, sizes, schema, plainSchema);
      if (costOnly) continue;

      const std::string database = target.database("site");
      target.create("site");
      { telod::Engine::forDatabase(database)->serve(schema); }
      const auto start = Clock::now();
      if (target.pg != nullptr) {
        loadPostgres(database, sizes);
      } else {
        loadSqlite(database, sizes);
      }
      std::printf("%s load: %lld records in %lld runs in %.1f s (%.0f records/s)\n", target.name.c_str(),
                  sizes.records(), sizes.runs + 1, seconds(start),
                  static_cast<double>(sizes.records()) / seconds(start));
      std::fflush(stdout);
      // telod opens what was loaded as any database of its own.
      { telod::Engine::forDatabase(database)->serve(schema); }
      reads(target, database, sizes);
      memory(target, database, dir + "/telod-" + engine + ".log");
    } catch (const std::exception& e) {
      std::printf("%s: %s\n", target.name.c_str(), e.what());
      ++failures;
    }
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return failures == 0 ? 0 : 1;
}
