// The runs of a PostgreSQL service database (see JobRuns): telod's own
// tables and the function telod_note, which notes one stored record in its
// run and is called in the transaction that stores the record (one more
// statement of the same pipeline: no round trip of its own). Concurrent
// replicas noting records of one job take turns on a transaction lock of
// that job.
#pragma once

#include <string>

#include "engines/postgres/PgPool.h"
#include "storage/JobRuns.h"

namespace telod {

class ServiceLog;

class PostgresRuns {
 public:
  // The prepared statement calling telod_note: identity, site host,
  // database, job id, group, name, value, time stamp.
  static constexpr const char* kNote = "telod_note";
  static constexpr const char* kNoteSql = "SELECT telod_note($1, $2, $3, $4, $5, $6, $7, $8)";
  static constexpr int kNoteParameters = 8;

  // On lease, inside the set-up transaction (under its lock): widens an
  // INTEGER tarnJobId to BIGINT, creates telod's tables and telod_note, and
  // builds the runs from the job table once (see SqliteRuns::setUp). Lines
  // for the widening and the build go to log (may be null). Throws
  // TELOException when the database fails.
  static void setUp(PgPool::Lease& lease, ServiceLog* log);
};

}  // namespace telod
