// The one place that reads the job table (tarnJobExOutMessage) of a
// service database for the views, whatever engine holds it: a SQLite file,
// opened read-only afresh for each read (a view never holds a lock between
// reads), or a PostgreSQL database, through one pooled connection that is
// kept and re-established after the server restarts. Values are bound,
// never written into the statement; the connection string's password is
// refused as for serving, and none is ever shown.
//
// Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace telod {

class PgPool;

class JobTable {
 public:
  struct Record {
    std::string host;      // tarnDatabaseHost; NULL reads as empty
    std::string database;  // tarnDatabaseName
    std::string jobId;     // tarnJobId as text
    std::string group;     // paramGroup
    std::string name;      // paramName
    std::string value;     // paramValue
    long long time = 0;    // timeStamp, epoch seconds; 0 when NULL
    bool timed = false;    // timeStamp is not NULL
  };

  // database: a SQLite path or a PostgreSQL connection string, as
  // Storage::open takes them. Opens nothing yet. Throws TELOException when
  // a connection string cannot be read or carries a password.
  explicit JobTable(const std::string& database);
  ~JobTable();

  // Every record in storage order; with jobId, that job's only. Throws
  // TELOException when the database cannot be opened or read, or has no
  // job table.
  std::vector<Record> read(const std::string& jobId = "") const;

 private:
  std::string path_;             // SQLite
  std::unique_ptr<PgPool> pg_;   // PostgreSQL; null for SQLite
};

}  // namespace telod
