// The service's database: one SQLite connection, opened on a file or in
// memory, set up from the schema file, written only through prepared
// statements with bound values.
//
// The tables producers may use are those the schema file defines (learnt by
// running it on a scratch database), so tables that happen to exist in the
// database file are never offered. Access is serialised by one lock; a file
// database runs in WAL mode so that readers (telod show) do not stop
// writers.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "SqlValue.h"
#include "TableSchema.h"

namespace telod {

class Storage {
 public:
  // One tuple for one table: a value for every column, in table order.
  struct Row {
    const TableSchema::Table* table;
    std::vector<SqlValue> values;
  };

  // path ":memory:" (or empty) keeps the data in memory. Throws TELOException
  // when the database cannot be opened, the schema file cannot be read or
  // run, or the database's tables disagree with the schema file.
  Storage(const std::string& path, const std::string& schemaPath);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  const TableSchema& schema() const { return schema_; }

  // Whether the database can take rows (for SQLite: it is open).
  bool healthy();

  // Stores every row: all of them or, when one fails (TELOException
  // thrown), none. Safe to call from many threads at once.
  void insert(const std::vector<Row>& rows);

 private:
  // One insert command waiting to be written.
  struct Job {
    const std::vector<Row>* rows = nullptr;
    std::exception_ptr error;
    bool done = false;
  };

  sqlite3_stmt* statementFor(const TableSchema::Table& table);
  sqlite3_stmt* prepare(const char* sql);
  void run(sqlite3_stmt* statement);
  void store(const std::vector<Row>& rows);
  void writeBatch(const std::vector<Job*>& batch);
  void finalizeAll();

  sqlite3* db_ = nullptr;
  TableSchema schema_;
  std::map<std::string, sqlite3_stmt*> statements_;  // by table name
  // Prepared once: every insert command is one transaction.
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
  sqlite3_stmt* savepoint_ = nullptr;
  sqlite3_stmt* rollbackTo_ = nullptr;
  sqlite3_stmt* release_ = nullptr;

  // Guards the queue and the writer flag; the database itself
  // is used only by the one writer of the moment.
  mutable std::mutex mutex_;
  std::condition_variable written_;
  std::vector<Job*> queue_;
  bool writing_ = false;
};

}  // namespace telod
