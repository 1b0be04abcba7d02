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
// What a committed batch read and wrote stays held for the next batches:
// a job's next records, which mostly come in later transactions, find
// their run without reading telod_run again. The runs held are what the
// tables say as long as nothing else writes them: all are dropped when a
// batch is not committed, when anything else has changed the file since
// the last batch's commit (its data version, which any transaction moves
// on: another connection's, or retention's on this one), and when more
// than kMostHeld are held.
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

  // Starts a batch. What earlier batches held is kept only if the last
  // one was committed and no other connection has written since.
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

  // Tells that the transaction of the last finished batch is committed:
  // what it wrote is what the table holds, and may be held for the next.
  void committed();

  // The most runs held across batches before all are dropped.
  static constexpr size_t kMostHeld = 65536;

 private:
  // What is known of a job (one site host, database, job id and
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
  // A run read or made: its summary as it is now, its end state when the
  // batch began, and which columns the batch changed.
  struct Held {
    JobRuns::Summary summary;
    std::string before;
    unsigned changed = 0;
    bool fresh = false;
    bool touched = false;  // noted in by the batch: in touched_
    std::string site, database, job, identity, key;  // for a fresh run's insert
  };

  // Makes job.latest known, looked up if it is not; false on failure.
  bool knowLatest(Job& job, const JobRuns::Record& record, std::string& error);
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
  // Drops every run held.
  void forget();
  // The pager's version of the database file, which every change to it
  // moves on, this connection's and others'; -1 if it cannot be read.
  long long dataVersion() const;

  sqlite3* db_;
  SqliteStatement latest_, before_, headless_, sameStart_, lastId_, create_, record_, count_;
  std::unordered_map<unsigned, SqliteStatement> updates_;  // by mask of columns
  std::unordered_map<std::string, Job> jobs_;
  std::unordered_map<long long, Held> runs_;  // by id
  // What the batch noted records in, and the jobs it started runs of: all
  // that finish() and committed() need look at of what is held.
  std::vector<long long> touched_;
  std::vector<Job*> startedIn_;  // into jobs_, whose elements stay put
  long long nextId_ = 0;                      // the id of the next fresh run; 0: not read
  // The file's data version when the last batch was committed (see
  // dataVersion); -1 while a batch is open, after one that was not
  // committed, and when it could not be read: what is held is then not
  // known to be what the tables hold.
  long long seenVersion_ = -1;
  std::string jobKey_;                        // scratch for the jobs_ key
};

}  // namespace telod
