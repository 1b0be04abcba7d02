// The runs of a SQLite service database (see JobRuns): telod's own tables
// set up beside the job table, and each stored record noted in its run on
// the storage's connection, inside the transaction that stores it.
//
// A transaction's records are noted as one batch: each run they touch is
// read once, folded in memory (JobRuns::fold) and written once at the end
// of the batch, naming only the columns that changed, so that SQLite
// rewrites only the indexes of those columns. Each record's copy goes into
// telod_record as it comes.
//
// Not thread-safe: used under the storage's lock only.
#pragma once

#include <sqlite3.h>

#include <string>
#include <unordered_map>
#include <vector>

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

  // Starts a batch, forgetting whatever an unfinished one held (a batch
  // whose transaction was rolled back).
  void begin();

  // Notes one record in its run: the run found or started, its copy of the
  // record stored, the summary folded in memory. Returns SQLITE_DONE, or
  // the failing step's code with SQLite's message in error.
  // REQUIRES: inside the transaction storing the record, after begin().
  int note(const JobRuns::Record& record, std::string& error);

  // Writes the batch's changed runs and the counts of ended runs by state.
  // Returns as note() does; the batch is over either way.
  // REQUIRES: the same transaction as the batch's notes.
  int finish(std::string& error);

 private:
  // What the batch knows of a job (one site host, database, job id and
  // identity): its latest started run and its run without a start (-1:
  // not looked up yet, 0: none).
  // A run the batch started is held as a whole, with its key and job, and
  // inserted at the end, so that a run started and ended in one batch is
  // written once with its final values.
  struct Job {
    long long latest = -1;
    long long headless = -1;
    std::vector<long long> fresh;  // the runs the batch started, in order
  };
  // A run the batch has read or made: its summary as it is now, its end
  // state when read, and which columns the batch changed.
  struct Held {
    JobRuns::Summary summary;
    std::string before;
    unsigned changed = 0;
    bool fresh = false;
    std::string site, database, job, identity, key;  // for a fresh run's insert
  };

  // The run a non-start record joins; nullptr on failure.
  Held* find(Job& job, const JobRuns::Record& record, std::string& error);
  // The run statement s (bound) selects, read or already held; *none when
  // it selects nothing. nullptr on failure.
  Held* read(sqlite3_stmt* s, bool* none, std::string& error);
  Held* create(Job& job, const JobRuns::Record& record, bool start, std::string& error);
  // Of the held runs a and b (either may be null), the later started.
  Held* later(Held* a, Held* b) const;
  sqlite3_stmt* update(unsigned changed, std::string& error);
  int fail(std::string& error);

  sqlite3* db_;
  SqliteStatement latest_, before_, headless_, sameStart_, lastId_, create_, record_, count_;
  std::unordered_map<unsigned, SqliteStatement> updates_;  // by mask of columns
  std::unordered_map<std::string, Job> jobs_;
  std::unordered_map<long long, Held> runs_;  // by id
  long long nextId_ = 0;                      // the id of the next fresh run; 0: not read
  std::string jobKey_;                        // scratch for the jobs_ key
};

}  // namespace telod
