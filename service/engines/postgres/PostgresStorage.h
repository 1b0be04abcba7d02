// Storage in PostgreSQL, shared by any number of telod replicas.
//
// Opening runs the schema file and creates the instance table under an
// advisory lock (replicas starting together do not trip over each other),
// then checks that every table has the columns the schema file gives.
// Unquoted names in the schema file are folded to lower case by
// PostgreSQL: statements use the names as the database spells them, while
// producers keep using the schema file's spelling. One command's rows are
// stored in one implicit transaction sent as one pipeline (one round trip),
// each job record with the call noting it in its run (PostgresRuns);
// a row is committed, synchronously, before the command is answered. Rows
// refused because a file of the database cannot grow (disk_full) are
// reported as the full state (Storage::health()).
#pragma once

#include <atomic>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engines/postgres/PgPool.h"
#include "storage/JobRuns.h"
#include "storage/Storage.h"

namespace telod {

class PostgresStorage : public Storage {
 public:
  // Sessions of each kind (durable, lazy) per replica.
  static constexpr size_t kPoolSize = 8;

  // conninfo as Engine::forDatabase takes it. ownTablesSql: statements that
  // create telod's own tables (the instances'), run in the same transaction
  // as the schema file. log (not owned, may be null) gets the lines of the
  // server's outages; it must outlive the storage. Throws TELOException when
  // the server cannot be reached, the schema file cannot be read or run, or
  // the database's tables disagree with it.
  PostgresStorage(const std::string& conninfo, const std::string& schemaPath,
                  const std::string& ownTablesSql, ServiceLog* log = nullptr);

  unsigned long long roundTrips() const override { return pool_.roundTrips(); }

  bool expire(long long cutoff, long long now, int limit, long long& runs,
              long long& records) override;
  // Both kinds of session.
  size_t sessions() const override { return 2 * kPoolSize; }

  PgPool& pool() { return pool_; }

  // Stores rows as insert() does, in one transaction and one round trip
  // with check (a prepared statement of this pool's durable sessions) run
  // first. Returns false, having stored nothing, when check failed by
  // dividing by zero (its way of saying no); throws TELOException for
  // every other failure.
  bool storeChecked(const std::vector<Row>& rows, const PgPool::Lease::Call& check,
                    const std::string& checkSql, int checkParameters);

  // The rows of one table of the database, for `telod show`: the column
  // names, then every row's values as text ("NULL" for null) in storage
  // order. Reads only: the database is not set up. Throws TELOException
  // when it cannot be reached or has no such table.
  static void readTable(const std::string& conninfo, const std::string& table,
                        std::vector<std::string>& columns,
                        std::vector<std::vector<std::string>>& rows);

 private:
  // One table's INSERT, in the database's own spelling of the names.
  struct Insert {
    std::string name;  // of the prepared statement
    std::string sql;
    int parameters;
  };

  void store(const std::vector<Row>& rows) override;
  bool reachable() override { return pool_.healthy(); }
  // Throws the report of the rows' failed transaction.
  [[noreturn]] void refused(const PgPool::Lease::Failure& failure);
  // Refuses tables whose columns differ from the schema file's and prepares
  // each table's INSERT. REQUIRES: inside the set-up transaction.
  void checkTables(PgPool::Lease& lease);
  // The rows' INSERT calls, prepared on lease, followed by the one call
  // noting the job records in their runs; notes keeps what it points at.
  std::vector<PgPool::Lease::Call> insertCalls(PgPool::Lease& lease, const std::vector<Row>& rows,
                                               std::deque<std::string>& notes);

  PgPool pool_;
  std::map<std::string, Insert> inserts_;  // by the schema file's table name; fixed after opening
  JobRuns::Columns jobColumns_;            // the job table's; fixed after opening
  std::atomic<bool> expireReady_{false};   // the retention's index made
};

}  // namespace telod
