// Owned SQLite handles: the one way the service holds a connection or a
// prepared statement, released by SQLite's own functions however a scope
// is left.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

namespace telod {

struct SqliteStatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
struct SqliteDatabaseDeleter {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementDeleter>;
using SqliteDatabase = std::unique_ptr<sqlite3, SqliteDatabaseDeleter>;

// Opens a database read-only (waiting up to 5 s for a writer's lock), for
// the views. Throws TELOException naming the file and SQLite's reason.
SqliteDatabase openReadOnly(const std::string& path);
// Throws TELOException with SQLite's reason.
SqliteStatement prepareStatement(sqlite3* db, const std::string& sql);
// A column of the statement's current row as text, all the bytes SQLite
// counts (a zero byte does not end it); ifNull when the value is NULL.
std::string columnText(sqlite3_stmt* statement, int column, const char* ifNull = "");

}  // namespace telod
