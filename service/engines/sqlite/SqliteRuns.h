// The runs of a SQLite service database (see JobRuns): telod's own tables
// set up beside the job table, and each stored record noted in its run on
// the storage's connection, inside the transaction that stores it.
//
// Not thread-safe: used under the storage's lock only.
#pragma once

#include <sqlite3.h>

#include <string>

#include "storage/JobRuns.h"
#include "storage/SqliteHandles.h"

namespace telod {

class SqliteRuns {
 public:
  // Creates telod's tables and indexes where missing and, on a database
  // whose runs were never built (one made before them, or one written by
  // other means), builds them from the job table in one transaction
  // (records without identity, in time-stamp order). Returns the number of
  // records built from, or -1 when the runs were there already. Throws
  // TELOException when the database fails.
  static long long setUp(sqlite3* db, const TableSchema& schema);

  // Prepares the statements on db, which must outlive this. Throws
  // TELOException when the tables are missing.
  explicit SqliteRuns(sqlite3* db);

  // Notes one record in its run: found or started, summary brought up to
  // date. Returns SQLITE_DONE, or the failing step's code with SQLite's
  // message in error. REQUIRES: inside the transaction storing the record.
  int note(const JobRuns::Record& record, std::string& error);

 private:
  // The run the record joins; 0 when there is none yet. -1 on failure.
  long long find(const JobRuns::Record& record, std::string& endState, std::string& error);
  long long create(const JobRuns::Record& record, bool start, std::string& error);
  int fail(std::string& error);

  sqlite3* db_;
  SqliteStatement latest_, headless_, sameStart_, create_, record_, fold_, derive_, count_;
};

}  // namespace telod
