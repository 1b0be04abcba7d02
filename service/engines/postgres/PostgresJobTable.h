// The job table of a PostgreSQL service database, read through one pooled
// connection that is kept and re-established after the server restarts.
#pragma once

#include <string>

#include "engines/postgres/PgPool.h"
#include "views/JobTable.h"

namespace telod {

class PostgresJobTable : public JobTable {
 public:
  // conninfo as Engine::forDatabase takes it. Opens nothing yet. Throws
  // TELOException when it cannot be read or carries a password.
  explicit PostgresJobTable(const std::string& conninfo) : pool_(conninfo, 1) {}

  std::vector<Record> read(const std::string& jobId = "") const override;

 private:
  mutable PgPool pool_;
};

}  // namespace telod
