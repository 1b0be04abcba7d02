#include "engines/sqlite/SqliteStorage.h"

#include <ctime>

#include "common/Metrics.h"
#include "storage/StorageError.h"
#include "storage/JobRuns.h"
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

namespace {

void runScript(sqlite3* db, const std::string& script, const std::string& where) {
  char* error = nullptr;
  if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string detail = where + ": " + (error != nullptr ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    throw storageError(MsgCat::MSG24, detail);
  }
}

SqliteStatement prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw storageError(MsgCat::MSG36, sqlite3_errmsg(db));
  }
  return SqliteStatement(statement);
}

bool ok(int rc) { return rc == SQLITE_OK || rc == SQLITE_DONE; }

}  // namespace

SqliteStorage::SqliteStorage(const std::string& path, const std::string& schemaPath)
    : Storage(TableSchema()) {
  std::string script;
  schema_ = schemaFile(schemaPath, script);

  const std::string name = path.empty() ? ":memory:" : path;
  sqlite3* opened = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &opened, flags, nullptr);
  db_.reset(opened);
  if (rc != SQLITE_OK) {
    throw storageError(MsgCat::MSG24, name + ": " + (db_ ? sqlite3_errmsg(db_.get()) : "out of memory"));
  }
  sqlite3_busy_timeout(db_.get(), 5000);
  if (name != ":memory:") {
    // WAL lets `telod show` read while producers write; NORMAL syncing keeps
    // the database consistent after a crash of the service and costs no
    // fsync per transaction (a power loss may drop the last ones).
    runScript(db_.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", name);
    sqlite3_wal_hook(db_.get(), walCommitted, this);
  }
  runScript(db_.get(), script, schemaPath);

  // An existing database whose table has other columns than the schema file
  // says would take rows in the wrong places: refuse to start instead.
  const TableSchema actual = TableSchema::fromDatabase(db_.get());
  for (const TableSchema::Table& table : schema_.tables()) {
    const TableSchema::Table* found = actual.find(table.name);
    if (found == nullptr || found->columns != table.columns) {
      throw storageError(MsgCat::MSG107, table.name);
    }
  }
  // telod's own tables beside the producers' (the job runs), set up, and
  // built once on a database made without them.
  SqliteRuns::setUp(db_.get(), schema_);
  runs_ = std::make_unique<SqliteRuns>(db_.get());
  if (const TableSchema::Table* jobs = schema_.find(JobRuns::kTable)) {
    jobColumns_ = JobRuns::locate(*jobs);
    jobTable_ = jobs;
  }
  begin_ = prepare(db_.get(), "BEGIN IMMEDIATE");
  commit_ = prepare(db_.get(), "COMMIT");
  rollback_ = prepare(db_.get(), "ROLLBACK");
}

int SqliteStorage::walCommitted(void* storage, sqlite3* db, const char* name, int pages) {
  auto* self = static_cast<SqliteStorage*>(storage);
  // After a checkpoint the next commit starts the log again from its first
  // page.
  Metrics::process().databasePages.add(pages >= self->walPages_ ? pages - self->walPages_ : pages);
  self->walPages_ = pages;
  if (pages >= kCheckpointPages) sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

int SqliteStorage::step(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  return rc;
}

sqlite3_stmt* SqliteStorage::statementFor(const TableSchema::Table& table, std::string& error) {
  auto found = statements_.find(table.name);
  if (found != statements_.end()) return found->second.get();
  // Built from the schema's own names only; the values are parameters.
  std::string sql = "INSERT INTO " + TableSchema::quote(table.name) + " (";
  std::string marks;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    sql += (i ? ", " : "") + TableSchema::quote(table.columns[i]);
    marks += i ? ", ?" : "?";
  }
  sql += ") VALUES (" + marks + ")";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db_.get());
    return nullptr;
  }
  statements_[table.name].reset(statement);
  return statement;
}

int SqliteStorage::storeRows(const std::vector<Row>& rows, std::string& error) {
  // The transaction's job records are one batch of the runs: each run
  // they touch is written once, at the end.
  runs_->begin();
  const long long now = static_cast<long long>(std::time(nullptr));
  for (const Row& row : rows) {
    sqlite3_stmt* statement = statementFor(*row.table, error);
    if (statement == nullptr) return SQLITE_ERROR;
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    for (size_t i = 0; i < row.values.size(); ++i) {
      const SqlValue& value = row.values[i];
      const int at = static_cast<int>(i) + 1;
      // Numbers are bound as their text too: the column's affinity turns
      // them into numbers where the schema asks for it, and a TEXT column
      // keeps them exactly as the producer wrote them.
      const int rc = value.kind == SqlValue::Kind::Null
                         ? sqlite3_bind_null(statement, at)
                         : sqlite3_bind_text(statement, at, value.text.data(),
                                             static_cast<int>(value.text.size()),
                                             SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) {
        error = sqlite3_errmsg(db_.get());
        return rc;
      }
    }
    int rc = step(statement);
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db_.get());
      return rc;
    }
    if (row.table == jobTable_ && jobColumns_.valid) {
      JobRuns::Record record = JobRuns::fromRow(jobColumns_, row.values, row.identity);
      record.arrived = now;
      record.keepFor = row.keepFor;
      rc = runs_->note(record, error);
      if (rc != SQLITE_DONE) return rc;
    }
  }
  return runs_->finish(error);
}

void SqliteStorage::store(const std::vector<Row>& rows) {
  // One transaction at a time on the one connection. In telod only the
  // storage writer stores, which batches commands itself and stores a
  // failed batch again command by command, so this lock is never contended
  // there; other callers take turns.
  std::lock_guard<std::mutex> lock(mutex_);
  std::string error;
  int rc = step(begin_.get());
  if (ok(rc)) {
    rc = storeRows(rows, error);
    if (ok(rc)) rc = step(commit_.get());
    if (ok(rc)) runs_->committed();
    if (!ok(rc)) {
      // Read before the rollback, which would replace it.
      if (error.empty()) error = sqlite3_errmsg(db_.get());
      // A failed COMMIT may already have ended the transaction.
      if (!sqlite3_get_autocommit(db_.get())) step(rollback_.get());
    }
  }
  if (ok(rc)) return stored();
  if (error.empty()) error = sqlite3_errmsg(db_.get());
  Metrics::process().databaseErrors.add();
  // The file, its journal or the file system cannot grow ("database or disk
  // is full"): the transaction is rolled back whole, and the rows may be
  // stored again once there is room.
  if ((rc & 0xff) == SQLITE_FULL) throw full(error);
  throw storageError(MsgCat::MSG36, error);
}

}  // namespace telod

namespace telod {

bool SqliteStorage::expire(long long cutoff, long long now, int limit, long long& runs,
                           long long& records) {
  if (!jobColumns_.valid) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!expireRun_) {
    // The removal finds a copy's job row by job and time stamp, and the
    // runs past their time by arrival: without these indexes each would
    // read a whole table. Made by the first pass only, so that a site
    // without --retention pays nothing for them.
    runScript(db_.get(),
              std::string("CREATE INDEX IF NOT EXISTS telod_job_retention ON tarnJobExOutMessage "
                          "(tarnJobId, timeStamp); ") + JobRuns::kArrivedIndexSql,
              "retention");
    expireRun_ = prepare(db_.get(),
                         "SELECT id, end_state, site, db, job FROM telod_run "
                         "WHERE arrived < ?1 AND keep_until < ?2 ORDER BY arrived, id LIMIT 1");
    expireCopies_ = prepare(db_.get(),
                            "SELECT id, t, grp, name, value FROM telod_record WHERE run = ?1 "
                            "ORDER BY t, id LIMIT ?2");
    // One job row per copy: rows alike in every column are one multiset,
    // so removing any one of them per copy leaves exactly the others.
    expireRecord_ = prepare(
        db_.get(),
        "DELETE FROM tarnJobExOutMessage WHERE rowid = (SELECT rowid FROM tarnJobExOutMessage "
        "WHERE tarnDatabaseHost IS ?1 AND tarnDatabaseName IS ?2 AND tarnJobId IS ?3 AND "
        "timeStamp = ?4 AND paramGroup IS ?5 AND paramName IS ?6 AND paramValue IS ?7 LIMIT 1)");
    expireCopy_ = prepare(db_.get(), "DELETE FROM telod_record WHERE id = ?1");
    expireShrink_ = prepare(db_.get(), "UPDATE telod_run SET records = records - ?1 WHERE id = ?2");
    expireDrop_ = prepare(db_.get(), "DELETE FROM telod_run WHERE id = ?1");
    expireCount_ = prepare(db_.get(), "UPDATE telod_run_count SET n = n - 1 WHERE state = ?1");
  }
  auto fail = [&](const char* what) {
    const std::string why = sqlite3_errmsg(db_.get());
    if (!sqlite3_get_autocommit(db_.get())) step(rollback_.get());
    throw storageError(MsgCat::MSG36, std::string("retention: ") + what + ": " + why);
  };
  if (!ok(step(begin_.get()))) fail("begin");
  sqlite3_stmt* run = expireRun_.get();
  sqlite3_reset(run);
  sqlite3_bind_int64(run, 1, cutoff);
  sqlite3_bind_int64(run, 2, now);
  int rc = sqlite3_step(run);
  if (rc == SQLITE_DONE) {
    sqlite3_reset(run);
    step(commit_.get());
    return false;
  }
  if (rc != SQLITE_ROW) {
    sqlite3_reset(run);
    fail("find");
  }
  const long long id = sqlite3_column_int64(run, 0);
  const std::string state = columnText(run, 1);
  // The job's key as the run keeps it: '' stands for NULL (fromRow).
  std::string key[3];
  for (int i = 0; i < 3; ++i) key[i] = columnText(run, i + 2);
  sqlite3_reset(run);

  sqlite3_stmt* copies = expireCopies_.get();
  sqlite3_reset(copies);
  sqlite3_bind_int64(copies, 1, id);
  sqlite3_bind_int(copies, 2, limit);
  long long removed = 0;
  sqlite3_stmt* record = expireRecord_.get();
  while ((rc = sqlite3_step(copies)) == SQLITE_ROW) {
    sqlite3_reset(record);
    for (int i = 0; i < 3; ++i) {
      key[i].empty() ? (void)sqlite3_bind_null(record, i + 1)
                     : (void)sqlite3_bind_text(record, i + 1, key[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(record, 4, sqlite3_column_int64(copies, 1));
    for (int i = 2; i <= 4; ++i) {
      if (sqlite3_column_type(copies, i) == SQLITE_NULL) {
        sqlite3_bind_null(record, i + 3);
      } else {
        sqlite3_bind_text(record, i + 3, columnText(copies, i).c_str(), -1, SQLITE_TRANSIENT);
      }
    }
    if (step(record) != SQLITE_DONE) {
      sqlite3_reset(copies);
      fail("remove");
    }
    sqlite3_bind_int64(expireCopy_.get(), 1, sqlite3_column_int64(copies, 0));
    if (step(expireCopy_.get()) != SQLITE_DONE) {
      sqlite3_reset(copies);
      fail("remove");
    }
    ++removed;
  }
  sqlite3_reset(copies);
  if (rc != SQLITE_DONE) fail("read");
  if (removed < limit) {
    // No copy left: the run goes, and with it its count if it ended.
    sqlite3_bind_int64(expireDrop_.get(), 1, id);
    if (step(expireDrop_.get()) != SQLITE_DONE) fail("remove run");
    if (!state.empty()) {
      sqlite3_bind_text(expireCount_.get(), 1, state.c_str(), -1, SQLITE_TRANSIENT);
      if (step(expireCount_.get()) != SQLITE_DONE) fail("count");
    }
  } else {
    // Partly removed: its summary's count says what is left.
    sqlite3_bind_int64(expireShrink_.get(), 1, removed);
    sqlite3_bind_int64(expireShrink_.get(), 2, id);
    if (step(expireShrink_.get()) != SQLITE_DONE) fail("count");
  }
  if (!ok(step(commit_.get()))) fail("commit");
  records += removed;
  if (removed < limit) ++runs;
  return true;
}

void SqliteStorage::afterExpiry() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The removal's pages were written to the WAL; copied back and the WAL
  // cut to nothing, so that it does not keep the size of the pass.
  sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

}  // namespace telod
