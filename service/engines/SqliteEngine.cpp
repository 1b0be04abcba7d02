/*
 * Serves, dumps and compacts the SQLite database that a path names. The methods share only that
 * path, which never changes: serving builds the storage and an in-process registry, while a dump
 * and a vacuum each open a connection of their own and give it up on return or throw. A dump
 * checks the table and the filter's columns against the schema before it runs its query, then
 * gathers the matching rows in memory.
 */
#include "engines/SqliteEngine.h"

#include "engines/sqlite/SqliteJobTable.h"
#include "engines/sqlite/SqliteStorage.h"
#include "registry/MemoryRegistry.h"
#include "storage/SqliteHandles.h"
#include "storage/TableSchema.h"
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

Engine::Served SqliteEngine::serve(const std::string& schemaPath, ServiceLog* log) const {
  Served served;
  served.storage = std::make_unique<SqliteStorage>(path_, schemaPath);
  served.storage->logTo(log, describe());
  served.registry = std::make_unique<MemoryRegistry>();
  return served;
}

void SqliteEngine::vacuum() const {
  // Without this check SQLite would open a new, empty database for either text, and the command
  // would seem to succeed.
  if (path_.empty() || path_ == ":memory:") throw TELOException("vacuum: a database in memory has no file");
  sqlite3* opened = nullptr;
  // An existing file only: never one made here by a mistyped name.
  const int rc = sqlite3_open_v2(path_.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr);
  // Owned before rc is checked: a failed open usually still yields a handle, which carries the
  // error text and must be closed. It is null only when memory ran out.
  SqliteDatabase db(opened);
  auto fail = [&]() {
    throw TELOException("vacuum: " + path_ + ": " +
                        (db ? sqlite3_errmsg(db.get()) : std::string("out of memory")));
  };
  if (rc != SQLITE_OK) fail();
  sqlite3_busy_timeout(db.get(), 5000);
  // VACUUM rewrites the file without its free pages; the WAL checkpoint
  // then moves the rewrite into the file and cuts the WAL back to nothing.
  if (sqlite3_exec(db.get(), "VACUUM; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    fail();
  }
}

std::unique_ptr<JobTable> SqliteEngine::jobTable() const {
  return std::make_unique<SqliteJobTable>(path_);
}

TableDump::Rows SqliteEngine::readTable(const std::string& tableName,
                                        const TableDump::Filter& filter) const {
  SqliteDatabase db = openReadOnly(path_);
  const TableSchema schema = TableSchema::fromDatabase(db.get());
  const TableSchema::Table* table = schema.find(tableName);
  if (table == nullptr) throw TELOException(MsgCat::MSG41 + tableName);

  // Names from the database's own schema; values bound.
  std::string sql = "SELECT * FROM " + TableSchema::quote(table->name);
  // With since alone the clause holds only ?2, with both filters ?1 and ?2; the explicit numbers
  // keep each bind index the same either way.
  std::string where;
  if (!filter.job.empty()) {
    TableDump::requireColumn(table->columnIndex(TableDump::kJobColumn) >= 0, table->name,
                             TableDump::kJobColumn);
    where += TableSchema::quote(TableDump::kJobColumn) + " = ?1";
  }
  if (filter.hasSince) {
    TableDump::requireColumn(table->columnIndex(TableDump::kTimeColumn) >= 0, table->name,
                             TableDump::kTimeColumn);
    where += (where.empty() ? "" : " AND ") + TableSchema::quote(TableDump::kTimeColumn) + " >= ?2";
  }
  if (!where.empty()) sql += " WHERE " + where;
  sql += " ORDER BY rowid";
  // Declared after db, so it is finalized before the connection closes.
  SqliteStatement statement = prepareStatement(db.get(), sql);
  sqlite3_stmt* s = statement.get();
  if (!filter.job.empty()) {
    sqlite3_bind_text(s, 1, filter.job.data(), static_cast<int>(filter.job.size()),
                      SQLITE_TRANSIENT);
  }
  if (filter.hasSince) sqlite3_bind_int64(s, 2, filter.since);

  TableDump::Rows rows;
  const int columns = sqlite3_column_count(s);
  for (int c = 0; c < columns; ++c) {
    rows.columns.push_back(sqlite3_column_name(s, c));
    if (rows.columns.back() == TableDump::kTimeColumn) rows.timeAt = c;
  }
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    std::vector<std::string> values;
    for (int c = 0; c < columns; ++c) values.push_back(columnText(s, c, "NULL"));
    std::optional<long long> stamp;
    if (rows.timeAt >= 0) {
      const int type = sqlite3_column_type(s, rows.timeAt);
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) stamp = sqlite3_column_int64(s, rows.timeAt);
    }
    rows.values.push_back(std::move(values));
    // Pushed for every row, even when empty, so that stamps and values share one index.
    rows.stamps.push_back(stamp);
  }
  // The loop also ends on an error; without this check a read that broke off would pass for a
  // complete table.
  if (rc != SQLITE_DONE) throw TELOException(MsgCat::MSG36 + sqlite3_errmsg(db.get()));
  return rows;
}

}  // namespace telod
