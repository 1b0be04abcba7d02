// The service's database, whatever engine holds it: the tables producers
// may publish into (as the schema file defines them) and the all-or-none
// storage of one command's rows.
//
// Two engines implement it (engines/): SQLite (a file, or memory), the
// default for one machine, and PostgreSQL, which several telod replicas
// share; Engine::forDatabase picks one from the --db text. Both store
// through prepared statements with bound values only and refuse a database
// whose tables disagree with the schema file.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/SqlValue.h"
#include "storage/TableSchema.h"
#include <zaminfo/common/TELOException.h>

namespace telod {

class ServiceLog;

class Storage {
 public:
  // One tuple for one table: a value for every column, in table order, and
  // the client identity that wrote it (empty: none known), which keeps its
  // job's run apart from other identities' (see JobRuns), and how long its
  // producer asked for its records to be kept (seconds; 0: no wish), which
  // holds its run back from --retention's removal until then.
  struct Row {
    const TableSchema::Table* table;
    std::vector<SqlValue> values;
    std::string identity = {};
    long long keepFor = 0;
  };

  virtual ~Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  const TableSchema& schema() const { return schema_; }

  // Stores every row: all of them or, when one fails (TELOException
  // thrown), none. A text holding a zero byte or bytes that are not UTF-8 is
  // refused ("Invalid tuple: ...") before anything is stored, alike on every
  // engine. Safe to call from many threads at once.
  void insert(const std::vector<Row>& rows);

  // The check insert() makes before storing: throws the "Invalid tuple: ..."
  // report for a text holding a zero byte or bytes that are not UTF-8.
  static void checkValues(const std::vector<Row>& rows);

  // The storage's state as /healthz reports it.
  enum class Health {
    Ok,           // the database answers and has taken the last rows
    Unavailable,  // the database cannot be reached
    Full,         // it answers, but the last rows were refused for want of space
  };
  // Unavailable while the database does not answer (a round trip for a
  // database server); else Full from an insert refused because the database
  // could not grow until the next insert stored; else Ok.
  Health health();

  // Where the full state's two log lines go (not owned, may be null: none),
  // and the database as they name it. The log must outlive the storage. Set
  // before the first insert.
  void logTo(ServiceLog* log, std::string where);

  // Connections to a database server that this process may hold at once
  // (the blocking threads worth having for its commands); 0 where the
  // engine is in-process.
  virtual size_t sessions() const { return 0; }

  // Retention: removes, in one short transaction, up to limit records of
  // one run whose last record arrived before cutoff and that no producer
  // asked to keep past now (epoch seconds, telod's clock): from the job
  // table and from the run's copy, the run itself once it has none left,
  // with the counts of ended runs kept true. Adds to runs the runs removed
  // and to records the records removed; returns false when no such run is
  // left. Safe beside insert() (takes the storage's lock per call).
  // Throws TELOException when the database fails.
  virtual bool expire(long long cutoff, long long now, int limit, long long& runs,
                      long long& records) {
    (void)cutoff, (void)now, (void)limit, (void)runs, (void)records;
    return false;
  }
  // After a pass of expire(): gives the engine's log back its space (the
  // SQLite WAL); nothing elsewhere.
  virtual void afterExpiry() {}

  // Database statements run so far (the benchmark's round trips); 0 where
  // the engine is in-process.
  virtual unsigned long long roundTrips() const { return 0; }

 protected:
  explicit Storage(TableSchema schema) : schema_(std::move(schema)) {}

  // What the schema file defines, learnt by running it on a scratch SQLite
  // database (the file is kept in a form both engines accept). Throws
  // TELOException when it cannot be read or run or defines no table.
  static TableSchema schemaFile(const std::string& schemaPath, std::string& script);

  // Stores rows already checked, all or none.
  virtual void store(const std::vector<Row>& rows) = 0;

  // True while the database answers.
  virtual bool reachable() { return true; }

  // For the engines, after each write of rows: it failed because the
  // database cannot grow (reason: the engine's own words), or it stored.
  // The first of each after the other logs one line. full() returns the
  // report to throw: "Error occured while using db connection: " + reason.
  // Thread-safe; costs an atomic load while nothing changes.
  zam::info::TELOException full(const std::string& reason);
  void stored();

  TableSchema schema_;

 private:
  std::atomic<bool> full_{false};
  std::mutex fullMutex_;  // orders the full state's changes and their log lines
  ServiceLog* log_ = nullptr;
  std::string where_;
};

}  // namespace telod
