#include "engines/sqlite/SqliteRuns.h"

#include "storage/StorageError.h"
#include <zaminfo/common/MsgCat.h>

namespace telod {

using zam::info::MsgCat;

namespace {

constexpr const char* kWhereJob = " WHERE site = ?1 AND db = ?2 AND job = ?3 AND ident = ?4";

void bindText(sqlite3_stmt* s, int at, const std::string& text) {
  sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bindJob(sqlite3_stmt* s, const JobRuns::Record& r) {
  sqlite3_reset(s);
  bindText(s, 1, r.site);
  bindText(s, 2, r.database);
  bindText(s, 3, r.job);
  bindText(s, 4, r.identity);
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string why = error != nullptr ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw storageError(MsgCat::MSG24, "job runs: " + why);
  }
}

}  // namespace

long long SqliteRuns::setUp(sqlite3* db, const TableSchema& schema) {
  exec(db, "BEGIN IMMEDIATE");
  try {
    exec(db, JobRuns::tablesSql(JobRuns::kSqlite));
    SqliteStatement built = prepareStatement(db, "SELECT 1 FROM telod_meta WHERE name = 'runs'");
    if (sqlite3_step(built.get()) == SQLITE_ROW) {
      exec(db, "COMMIT");
      return -1;
    }
    long long count = 0;
    const TableSchema::Table* table = schema.find(JobRuns::kTable);
    const JobRuns::Columns columns =
        table != nullptr ? JobRuns::locate(*table) : JobRuns::Columns();
    if (columns.valid) {
      SqliteRuns runs(db);
      // Every job's records in time-stamp order, a second's in the order
      // they were stored (a start record first).
      SqliteStatement all = prepareStatement(
          db, "SELECT tarnDatabaseHost, tarnDatabaseName, tarnJobId, paramGroup, paramName, "
              "paramValue, timeStamp FROM tarnJobExOutMessage ORDER BY tarnDatabaseHost, "
              "tarnDatabaseName, tarnJobId, timeStamp, rowid");
      JobRuns::Columns at;
      at.valid = true;
      at.site = 0, at.database = 1, at.job = 2, at.group = 3, at.name = 4, at.value = 5, at.time = 6;
      int rc;
      std::vector<SqlValue> values(7);
      while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
        for (int c = 0; c < 7; ++c) {
          const bool null = sqlite3_column_type(all.get(), c) == SQLITE_NULL;
          values[static_cast<size_t>(c)].kind = null ? SqlValue::Kind::Null : SqlValue::Kind::String;
          values[static_cast<size_t>(c)].text = columnText(all.get(), c);
        }
        std::string error;
        if (runs.note(JobRuns::fromRow(at, values, ""), error) != SQLITE_DONE) {
          throw storageError(MsgCat::MSG24, "job runs: " + error);
        }
        ++count;
      }
      if (rc != SQLITE_DONE) throw storageError(MsgCat::MSG24, std::string("job runs: ") + sqlite3_errmsg(db));
    }
    exec(db, "INSERT INTO telod_meta (name, value) VALUES ('runs', '1')");
    exec(db, "COMMIT");
    return count;
  } catch (...) {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

SqliteRuns::SqliteRuns(sqlite3* db) : db_(db) {
  latest_ = prepareStatement(db, std::string("SELECT id, end_state FROM telod_run") + kWhereJob +
                                     " AND start_t <= ?5 ORDER BY start_t DESC, ord DESC LIMIT 1");
  headless_ = prepareStatement(db, std::string("SELECT id, end_state FROM telod_run") + kWhereJob +
                                       " AND start_t IS NULL");
  sameStart_ = prepareStatement(db, std::string("SELECT count(*) FROM telod_run") + kWhereJob +
                                        " AND start_t = ?5");
  create_ = prepareStatement(
      db, "INSERT INTO telod_run (site, db, job, ident, run_key, start_t, ord, begin_t, last_t, "
          "quiet_after) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?8)");
  record_ = prepareStatement(
      db, "INSERT INTO telod_record (run, t, grp, name, value) VALUES (?1, ?2, ?3, ?4, ?5)");
  auto param = [](const std::string& name) -> std::string {
    if (name == "t") return "?1";
    if (name == "name") return "?2";
    if (name == "value") return "?3";
    if (name == "num") return "?4";
    return "?5";
  };
  fold_ = prepareStatement(db, JobRuns::foldSql(param));
  derive_ = prepareStatement(db, JobRuns::deriveSql([](const std::string&) { return "?1"; }));
  count_ = prepareStatement(db, "INSERT INTO telod_run_count (state, n) VALUES (?1, ?2) "
                                "ON CONFLICT (state) DO UPDATE SET n = n + excluded.n");
}

int SqliteRuns::fail(std::string& error) {
  error = sqlite3_errmsg(db_);
  return sqlite3_errcode(db_) == SQLITE_OK ? SQLITE_ERROR : sqlite3_errcode(db_);
}

long long SqliteRuns::find(const JobRuns::Record& r, std::string& endState, std::string& error) {
  for (sqlite3_stmt* s : {latest_.get(), headless_.get()}) {
    bindJob(s, r);
    if (s == latest_.get()) sqlite3_bind_int64(s, 5, r.time);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      const long long id = sqlite3_column_int64(s, 0);
      endState = columnText(s, 1);
      sqlite3_reset(s);
      return id;
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
      fail(error);
      return -1;
    }
  }
  return 0;
}

long long SqliteRuns::create(const JobRuns::Record& r, bool start, std::string& error) {
  long long later = 0;
  if (start) {
    sqlite3_stmt* s = sameStart_.get();
    bindJob(s, r);
    sqlite3_bind_int64(s, 5, r.time);
    if (sqlite3_step(s) != SQLITE_ROW) {
      fail(error);
      sqlite3_reset(s);
      return -1;
    }
    later = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
  }
  sqlite3_stmt* s = create_.get();
  bindJob(s, r);
  bindText(s, 5, JobRuns::key(r, start ? &r.time : nullptr, later));
  if (start) {
    sqlite3_bind_int64(s, 6, r.time);
  } else {
    sqlite3_bind_null(s, 6);
  }
  sqlite3_bind_int64(s, 7, later);
  sqlite3_bind_int64(s, 8, r.time);
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    fail(error);
    return -1;
  }
  return sqlite3_last_insert_rowid(db_);
}

int SqliteRuns::note(const JobRuns::Record& r, std::string& error) {
  const bool start = r.name == "E_HOST";
  std::string before;
  long long run = start ? 0 : find(r, before, error);
  if (run < 0) return fail(error);
  if (run == 0) {
    run = create(r, start, error);
    if (run < 0) return SQLITE_ERROR;
  }

  sqlite3_stmt* s = record_.get();
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, run);
  sqlite3_bind_int64(s, 2, r.time);
  r.hasGroup ? bindText(s, 3, r.group) : (void)sqlite3_bind_null(s, 3);
  bindText(s, 4, r.name);
  r.hasValue ? bindText(s, 5, r.value) : (void)sqlite3_bind_null(s, 5);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return fail(error);

  s = fold_.get();
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, r.time);
  bindText(s, 2, r.name);
  r.hasValue ? bindText(s, 3, r.value) : (void)sqlite3_bind_null(s, 3);
  double num = 0;
  if (r.hasValue && JobRuns::number(r.value, num)) {
    sqlite3_bind_double(s, 4, num);
  } else {
    sqlite3_bind_null(s, 4);
  }
  sqlite3_bind_int64(s, 5, run);
  rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return fail(error);

  s = derive_.get();
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, run);
  rc = sqlite3_step(s);
  const std::string after = rc == SQLITE_ROW ? columnText(s, 0) : std::string();
  if (rc == SQLITE_ROW) rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return fail(error);

  // Ended runs are counted by state; open ones are few and counted from
  // their index when asked.
  for (const auto& change : {std::make_pair(before, -1), std::make_pair(after, 1)}) {
    if (change.first.empty() || before == after) continue;
    s = count_.get();
    sqlite3_reset(s);
    bindText(s, 1, change.first);
    sqlite3_bind_int64(s, 2, change.second);
    rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return fail(error);
  }
  return SQLITE_DONE;
}

}  // namespace telod
