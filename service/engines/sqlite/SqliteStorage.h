// Storage in SQLite: one connection, opened on a file or in memory, set up
// from the schema file. Access is serialised: commands that arrive while
// one transaction is written wait and are written together in the next
// (group commit), each under its own savepoint. A file database runs in WAL
// mode so that readers (telod show) do not stop writers.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/SqliteHandles.h"
#include "storage/Storage.h"

namespace telod {

class SqliteStorage : public Storage {
 public:
  // path ":memory:" (or empty) keeps the data in memory. Throws TELOException
  // when the file cannot be opened, the schema file cannot be read or run,
  // or the database's tables disagree with it.
  SqliteStorage(const std::string& path, const std::string& schemaPath);

  bool healthy() override { return true; }

 private:
  // One insert command waiting to be written.
  struct Job {
    const std::vector<Row>* rows = nullptr;
    std::string error;  // empty: stored
    bool done = false;
  };

  void store(const std::vector<Row>& rows) override;

  // The rest return SQLITE_OK / SQLITE_DONE or the failing step's code,
  // with the database's message in error.
  // REQUIRES: the caller is the writer (writing_ set by it).
  int storeRows(const std::vector<Row>& rows, std::string& error);
  // REQUIRES: the caller is the writer.
  void writeBatch(const std::vector<Job*>& batch);
  // REQUIRES: the caller is the writer.
  int step(sqlite3_stmt* statement);
  // REQUIRES: the caller is the writer.
  sqlite3_stmt* statementFor(const TableSchema::Table& table, std::string& error);

  SqliteDatabase db_;
  std::map<std::string, SqliteStatement> statements_;  // by table name; writer only
  // Prepared once: every batch is one transaction, every command a savepoint.
  SqliteStatement begin_, commit_, rollback_, savepoint_, rollbackTo_, release_;

  // Guards the queue and the writer flag; the database itself is used only
  // by the one writer of the moment.
  std::mutex mutex_;
  std::condition_variable written_;
  std::vector<Job*> queue_;
  bool writing_ = false;
};

}  // namespace telod
