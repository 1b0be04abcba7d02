// The job runs of a PostgreSQL service database, read through one pooled
// connection that is kept and re-established after the server restarts.
#pragma once

#include <string>

#include "engines/postgres/PgPool.h"
#include "views/JobTable.h"
#include "views/RunSql.h"

namespace telod {

class PostgresJobTable : public JobTable {
 public:
  // conninfo as Engine::forDatabase takes it. Opens nothing yet. Throws
  // TELOException when it cannot be read or carries a password.
  explicit PostgresJobTable(const std::string& conninfo) : pool_(conninfo, 1) {}

  std::vector<Run> runs(const Query& query) const override;
  bool run(const std::string& key, Run& out) const override;
  std::vector<Record> records(long long runId, const Cursor& cursor, size_t limit,
                              const std::string& group = "") const override;
  Counts counts(long long now, const Scope& scope) const override;

 private:
  // Runs statement, calling row(result, index) for each row.
  template <typename Row>
  void each(const RunSql::Statement& statement, const Row& row) const;

  mutable PgPool pool_;
};

}  // namespace telod
