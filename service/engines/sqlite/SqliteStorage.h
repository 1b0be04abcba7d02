// Storage in SQLite: one connection, opened on a file or in memory, set up
// from the schema file. Each store() is one transaction; callers take
// turns (telod's storage writer batches commands before they get here);
// a job record is noted in its run in the same transaction (SqliteRuns). A
// file database runs in WAL mode so that readers (telod show) do not stop
// writers. A write refused because the database cannot grow is reported as
// the full state (Storage::health()).
#pragma once

#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engines/sqlite/SqliteRuns.h"
#include "storage/JobRuns.h"
#include "storage/SqliteHandles.h"
#include "storage/Storage.h"

namespace telod {

class SqliteStorage : public Storage {
 public:
  // path ":memory:" (or empty) keeps the data in memory. Throws TELOException
  // when the file cannot be opened, the schema file cannot be read or run,
  // or the database's tables disagree with it.
  SqliteStorage(const std::string& path, const std::string& schemaPath);

  // The log's size, in pages, at which a commit checkpoints it into the
  // database file (SQLite's own default).
  static constexpr int kCheckpointPages = 1000;

  bool expire(long long cutoff, long long now, int limit, long long& runs,
              long long& records) override;
  void afterExpiry() override;

 private:
  void store(const std::vector<Row>& rows) override;

  // The rest return SQLITE_OK / SQLITE_DONE or the failing step's code,
  // with the database's message in error.
  // REQUIRES: mutex_ held.
  int storeRows(const std::vector<Row>& rows, std::string& error);
  // REQUIRES: mutex_ held.
  int step(sqlite3_stmt* statement);
  // REQUIRES: mutex_ held.
  sqlite3_stmt* statementFor(const TableSchema::Table& table, std::string& error);
  // The connection's write-ahead-log hook, called after each commit with
  // the pages the log holds: counts the commit's pages, and checkpoints
  // as SQLite's own hook, which this one replaces, would.
  // REQUIRES: mutex_ held (SQLite calls it inside a commit).
  static int walCommitted(void* storage, sqlite3* db, const char* name, int pages);

  // Serialises the use of the connection and of everything below.
  std::mutex mutex_;
  SqliteDatabase db_;
  std::map<std::string, SqliteStatement> statements_;  // by table name
  SqliteStatement begin_, commit_, rollback_;  // prepared once
  std::unique_ptr<SqliteRuns> runs_;  // each job record noted in its run
  const TableSchema::Table* jobTable_ = nullptr;  // in schema_; null: none
  JobRuns::Columns jobColumns_;
  int walPages_ = 0;  // the log's pages after the last commit
  // Retention's statements, prepared on its first pass.
  SqliteStatement expireRun_, expireCopies_, expireRecord_, expireCopy_, expireShrink_,
      expireDrop_, expireCount_;
};

}  // namespace telod
