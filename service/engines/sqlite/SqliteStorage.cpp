#include "engines/sqlite/SqliteStorage.h"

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
      rc = runs_->note(JobRuns::fromRow(jobColumns_, row.values, row.identity), error);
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
