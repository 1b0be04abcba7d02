// The runs of a PostgreSQL service database (see JobRuns): telod's own
// tables and the function telod_note_batch, which notes a transaction's
// stored records in their runs and is called in that transaction (one more
// statement of the same pipeline: no round trip of its own). A run is read
// once for the records that join it in turn, folded in the function's
// memory and written once. Concurrent replicas noting records of one job
// take turns on a transaction lock of that job.
#pragma once

#include <string>

#include "engines/postgres/PgPool.h"
#include "storage/JobRuns.h"

namespace telod {

class ServiceLog;

class PostgresRuns {
 public:
  // The prepared statement calling telod_note_batch: arrays (PostgreSQL's
  // text form, see array()) of the records' identity, site host, database,
  // job id, group, name, value, time stamp, and the seconds its producer
  // asked for it to be kept.
  static constexpr const char* kNote = "telod_note_batch";
  static constexpr const char* kNoteSql =
      "SELECT telod_note_batch($1::TEXT[], $2::TEXT[], $3::TEXT[], $4::TEXT[], $5::TEXT[], "
      "$6::TEXT[], $7::TEXT[], $8::BIGINT[], $9::BIGINT[])";
  static constexpr int kNoteParameters = 9;

  // Appends to out a value of an array in PostgreSQL's text form: quoted,
  // or NULL for nullptr.
  static void arrayValue(std::string& out, const std::string* value);

  // On lease, inside the set-up transaction (under its lock): widens an
  // INTEGER tarnJobId to BIGINT, creates telod's tables and telod_note, and
  // builds the runs from the job table once (see SqliteRuns::setUp). Lines
  // for the widening and the build go to log (may be null). Throws
  // TELOException when the database fails.
  static void setUp(PgPool::Lease& lease, ServiceLog* log);
};

}  // namespace telod
