#include "engines/postgres/PostgresStorage.h"

#include <cctype>

#include "common/Metrics.h"
#include "engines/postgres/PostgresRuns.h"
#include "storage/StorageError.h"
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

namespace {

// Any constant: it names the lock replicas take while setting up tables.
const char* const kSetupLock = "SELECT pg_advisory_xact_lock(7361726)";

// The SQLSTATE of a file that could not be extended or written for want of
// space (the server's words: "could not extend file ...: No space left on
// device").
const char* const kDiskFull = "53100";

}  // namespace

PostgresStorage::PostgresStorage(const std::string& conninfo, const std::string& schemaPath,
                                 const std::string& ownTablesSql, ServiceLog* log)
    : Storage(TableSchema()), pool_(conninfo, kPoolSize, log) {
  logTo(log, pool_.where());
  std::string script;
  schema_ = schemaFile(schemaPath, script);

  PgPool::Lease lease = pool_.acquire();
  PGconn* conn = lease.get();
  // The schema file is the administrator's, never a request's: it is run as
  // the script it is, in one transaction with telod's own tables and runs.
  auto fail = [&](const PGresult* result) {
    std::string why = result ? PQresultErrorMessage(result) : PQerrorMessage(conn);
    while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
    PgResult undo(PQexec(conn, "ROLLBACK"));
    throw storageError(MsgCat::MSG24, schemaPath + ": " + why);
  };
  const std::string setup = std::string("BEGIN; ") + kSetupLock + "; " + script + ";\n" +
                            ownTablesSql + ";";
  PgResult done(PQexec(conn, setup.c_str()));
  if (!done || PQresultStatus(done.get()) != PGRES_COMMAND_OK) fail(done.get());
  try {
    checkTables(lease);
    // The runs after the check: they read the job table's columns.
    PostgresRuns::setUp(lease, log);
  } catch (...) {
    PgResult undo(PQexec(conn, "ROLLBACK"));
    throw;
  }
  PgResult committed(PQexec(conn, "COMMIT"));
  if (!committed || PQresultStatus(committed.get()) != PGRES_COMMAND_OK) fail(committed.get());
}

void PostgresStorage::checkTables(PgPool::Lease& lease) {
  lease.prepare("telod_columns",
                "SELECT table_name, column_name FROM information_schema.columns "
                "WHERE table_schema = current_schema() AND lower(table_name) = lower($1) "
                "ORDER BY ordinal_position",
                1);
  for (const TableSchema::Table& table : schema_.tables()) {
    PgResult columns = lease.run("telod_columns", {table.name.c_str()});
    if (PQresultStatus(columns.get()) != PGRES_TUPLES_OK) lease.fail(MsgCat::MSG71, columns.get());
    const int n = PQntuples(columns.get());
    // An existing table whose columns differ from the schema file's would
    // take rows in the wrong places: refuse to start instead.
    if (n != static_cast<int>(table.columns.size())) throw storageError(MsgCat::MSG107, table.name);
    Insert insert;
    const std::string actualTable = PQgetvalue(columns.get(), 0, 0);
    std::string names;
    std::string marks;
    for (int i = 0; i < n; ++i) {
      const std::string column = PQgetvalue(columns.get(), i, 1);
      if (!TableSchema::sameName(column, table.columns[i]) || PQgetvalue(columns.get(), i, 0) != actualTable) {
        throw storageError(MsgCat::MSG107, table.name);
      }
      names += (i ? ", " : "") + TableSchema::quote(column);
      marks += (i ? ", $" : "$") + std::to_string(i + 1);
    }
    // Built from the database's own names only; the values are parameters.
    insert.sql = "INSERT INTO " + TableSchema::quote(actualTable) + " (" + names + ") VALUES (" +
                 marks + ")";
    insert.name = "telod_insert_" + std::to_string(inserts_.size());
    insert.parameters = n;
    inserts_.emplace(table.name, std::move(insert));
    if (TableSchema::sameName(table.name, JobRuns::kTable)) jobColumns_ = JobRuns::locate(table);
  }
}

std::vector<PgPool::Lease::Call> PostgresStorage::insertCalls(PgPool::Lease& lease,
                                                               const std::vector<Row>& rows,
                                                               std::deque<std::string>& notes) {
  std::vector<PgPool::Lease::Call> calls;
  // The job table's records as arrays of their fields, noted in their runs
  // by one call after the inserts, in the same transaction.
  std::string fields[PostgresRuns::kNoteParameters];
  for (const Row& row : rows) {
    const Insert& insert = inserts_.at(row.table->name);
    lease.prepare(insert.name, insert.sql, insert.parameters);
    PgPool::Lease::Call call;
    call.name = insert.name;
    for (const SqlValue& value : row.values) {
      call.values.push_back(value.kind == SqlValue::Kind::Null ? nullptr : value.text.c_str());
    }
    calls.push_back(std::move(call));
    if (!jobColumns_.valid || !TableSchema::sameName(row.table->name, JobRuns::kTable)) continue;
    const JobRuns::Record r = JobRuns::fromRow(jobColumns_, row.values, row.identity);
    const SqlValue& time = row.values[static_cast<size_t>(jobColumns_.time)];
    const std::string keep = std::to_string(row.keepFor);
    const std::string* values[] = {&r.identity,
                                   &r.site,
                                   &r.database,
                                   &r.job,
                                   r.hasGroup ? &r.group : nullptr,
                                   &r.name,
                                   r.hasValue ? &r.value : nullptr,
                                   time.kind == SqlValue::Kind::Null ? nullptr : &time.text,
                                   &keep};
    for (int i = 0; i < PostgresRuns::kNoteParameters; ++i) PostgresRuns::arrayValue(fields[i], values[i]);
  }
  if (!fields[0].empty()) {
    lease.prepare(PostgresRuns::kNote, PostgresRuns::kNoteSql, PostgresRuns::kNoteParameters);
    PgPool::Lease::Call note;
    note.name = PostgresRuns::kNote;
    for (std::string& array : fields) {
      notes.push_back(array + "}");
      note.values.push_back(notes.back().c_str());
    }
    calls.push_back(std::move(note));
  }
  return calls;
}

void PostgresStorage::store(const std::vector<Row>& rows) {
  if (rows.empty()) return;
  // A durable session: an acknowledged row survives a crash of the
  // database server too.
  PgPool::Lease lease = pool_.acquire(PgPool::Commit::Durable);
  std::deque<std::string> notes;
  PgPool::Lease::Failure failure;
  if (lease.transaction(insertCalls(lease, rows, notes), &failure).empty()) refused(failure);
  stored();
}

void PostgresStorage::refused(const PgPool::Lease::Failure& failure) {
  Metrics::process().databaseErrors.add();
  if (failure.state == kDiskFull) throw full(failure.message);
  throw storageError(MsgCat::MSG36, failure.message);
}

bool PostgresStorage::storeChecked(const std::vector<Row>& rows, const PgPool::Lease::Call& check,
                                   const std::string& checkSql, int checkParameters) {
  checkValues(rows);
  PgPool::Lease lease = pool_.acquire(PgPool::Commit::Durable);
  lease.prepare(check.name, checkSql, checkParameters);
  std::vector<PgPool::Lease::Call> calls{check};
  std::deque<std::string> notes;
  for (PgPool::Lease::Call& call : insertCalls(lease, rows, notes)) calls.push_back(std::move(call));
  PgPool::Lease::Failure failure;
  if (!lease.transaction(calls, &failure).empty()) {
    stored();
    return true;
  }
  static const char* const kDivisionByZero = "22012";
  if (failure.call == 0 && failure.state == kDivisionByZero) return false;
  refused(failure);
}

bool PostgresStorage::expire(long long cutoff, long long now, int limit, long long& runs,
                             long long& records) {
  if (!jobColumns_.valid) return false;
  PgPool::Lease lease = pool_.acquire();
  if (!expireReady_.exchange(true)) {
    // The removal finds a copy's job row by job and time stamp, and the
    // runs past their time by arrival: without these indexes each would
    // read a whole table. Made by the first pass only, so that a site
    // without --retention pays nothing for them.
    PgResult made(PQexec(lease.get(),
                         (std::string("BEGIN; SELECT pg_advisory_xact_lock(7361726); CREATE INDEX IF NOT "
                                      "EXISTS telod_job_retention ON tarnjobexoutmessage (tarnjobid, "
                                      "timestamp); ") +
                          JobRuns::kArrivedIndexSql + "; COMMIT")
                             .c_str()));
    if (!made || PQresultStatus(made.get()) != PGRES_COMMAND_OK) {
      expireReady_ = false;
      PgResult undo(PQexec(lease.get(), "ROLLBACK"));
      lease.fail(MsgCat::MSG36, made.get());
    }
  }
  lease.prepare("telod_expire", "SELECT o_runs, o_records FROM telod_expire($1, $2, $3)", 3);
  const std::string values[] = {std::to_string(cutoff), std::to_string(now), std::to_string(limit)};
  PgResult result = lease.run("telod_expire", {values[0].c_str(), values[1].c_str(), values[2].c_str()});
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
    lease.fail(MsgCat::MSG36, result.get());
  }
  if (PQgetisnull(result.get(), 0, 0)) return false;
  runs += std::stoll(PQgetvalue(result.get(), 0, 0));
  records += std::stoll(PQgetvalue(result.get(), 0, 1));
  return true;
}

void PostgresStorage::readTable(const std::string& conninfo, const std::string& table,
                                std::vector<std::string>& columns,
                                std::vector<std::vector<std::string>>& rows) {
  PgPool pool(conninfo, 1);
  PgPool::Lease lease = pool.acquire();
  lease.prepare("telod_table",
                "SELECT table_name FROM information_schema.tables "
                "WHERE table_schema = current_schema() AND lower(table_name) = lower($1) "
                "ORDER BY table_name <> $1",
                1);
  PgResult found = lease.run("telod_table", {table.c_str()});
  if (PQresultStatus(found.get()) != PGRES_TUPLES_OK) lease.fail(MsgCat::MSG71, found.get());
  if (PQntuples(found.get()) == 0) throw TELOException(MsgCat::MSG41 + table);
  // The database's own name, quoted; rows are only ever added, so their
  // physical order is the order they were stored in.
  const std::string sql =
      "SELECT * FROM " + TableSchema::quote(PQgetvalue(found.get(), 0, 0)) + " ORDER BY ctid";
  PgResult all(PQexecParams(lease.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
  if (!all || PQresultStatus(all.get()) != PGRES_TUPLES_OK) lease.fail(MsgCat::MSG36, all.get());
  const int n = PQnfields(all.get());
  for (int c = 0; c < n; ++c) columns.push_back(PQfname(all.get(), c));
  for (int r = 0; r < PQntuples(all.get()); ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < n; ++c) {
      row.push_back(PQgetisnull(all.get(), r, c) ? "NULL" : std::string(PQgetvalue(all.get(), r, c), PQgetlength(all.get(), r, c)));
    }
    rows.push_back(std::move(row));
  }
}

}  // namespace telod
