// The one way the service's readers own SQLite handles: a std::unique_ptr
// with the library's own release function.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

namespace telod {

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// Opens a database read-only (waiting up to 5 s for a writer's lock).
// Throws TELOException naming the file and SQLite's reason.
SqliteDb openReadOnly(const std::string& path);
// Throws TELOException with SQLite's reason.
SqliteStatement prepareStatement(sqlite3* db, const std::string& sql);

}  // namespace telod
