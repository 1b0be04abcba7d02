#include "JobTable.h"

#include <cstdlib>

#include "PgPool.h"
#include "SqliteHandles.h"
#include "Storage.h"
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

namespace {

// The same columns in the same order on both engines. PostgreSQL folds the
// unquoted names to the lower case its tables were created with; its job
// id is an integer, compared as text so that any id a page is asked for is
// just one that matches nothing. Rows are only ever added to this table,
// so ctid (PostgreSQL) like rowid (SQLite) is the order they were stored in.
const char* const kColumns =
    "SELECT tarnDatabaseHost, tarnDatabaseName, tarnJobId, paramGroup, paramName, paramValue,"
    " timeStamp FROM tarnJobExOutMessage";
const char* const kSqliteAll = " ORDER BY rowid";
const char* const kSqliteJob = " WHERE tarnJobId = ?1 ORDER BY rowid";
const char* const kPgAll = " ORDER BY ctid";
const char* const kPgJob = " WHERE CAST(tarnJobId AS TEXT) = $1 ORDER BY ctid";

// One record from the six text columns and the time stamp of a row, read
// the way the engine gives them.
template <typename Text>
JobTable::Record record(const Text& text, bool timed, long long time) {
  JobTable::Record r;
  r.host = text(0);
  r.database = text(1);
  r.jobId = text(2);
  r.group = text(3);
  r.name = text(4);
  r.value = text(5);
  r.timed = timed;
  r.time = timed ? time : 0;
  return r;
}

std::vector<JobTable::Record> readSqlite(const std::string& path, const std::string& jobId) {
  SqliteDatabase db = openReadOnly(path);
  SqliteStatement statement =
      prepareStatement(db.get(), std::string(kColumns) + (jobId.empty() ? kSqliteAll : kSqliteJob));
  if (!jobId.empty() &&
      sqlite3_bind_text(statement.get(), 1, jobId.data(), static_cast<int>(jobId.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    throw TELOException(MsgCat::MSG36 + sqlite3_errmsg(db.get()));
  }
  std::vector<JobTable::Record> out;
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    sqlite3_stmt* s = statement.get();
    out.push_back(record([s](int column) { return columnText(s, column); },
                         sqlite3_column_type(s, 6) != SQLITE_NULL, sqlite3_column_int64(s, 6)));
  }
  if (rc != SQLITE_DONE) throw TELOException(MsgCat::MSG36 + sqlite3_errmsg(db.get()));
  return out;
}

std::vector<JobTable::Record> readPostgres(PgPool& pool, const std::string& jobId) {
  PgPool::Lease lease = pool.acquire();
  const char* name = jobId.empty() ? "telod_jobs_all" : "telod_jobs_one";
  lease.prepare(name, std::string(kColumns) + (jobId.empty() ? kPgAll : kPgJob), jobId.empty() ? 0 : 1);
  std::vector<const char*> values;
  if (!jobId.empty()) values.push_back(jobId.c_str());
  PgResult result = lease.run(name, values);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) lease.fail(MsgCat::MSG36, result.get());
  PGresult* rows = result.get();
  std::vector<JobTable::Record> out;
  out.reserve(static_cast<size_t>(PQntuples(rows)));
  for (int i = 0; i < PQntuples(rows); ++i) {
    auto text = [rows, i](int column) {
      return std::string(PQgetvalue(rows, i, column),
                         static_cast<size_t>(PQgetlength(rows, i, column)));
    };
    const bool timed = !PQgetisnull(rows, i, 6);
    out.push_back(record(text, timed, timed ? std::strtoll(PQgetvalue(rows, i, 6), nullptr, 10) : 0));
  }
  return out;
}

}  // namespace

JobTable::JobTable(const std::string& database) {
  if (Storage::isPostgres(database)) {
    pg_.reset(new PgPool(database, 1));
  } else {
    path_ = database;
  }
}

JobTable::~JobTable() = default;

std::vector<JobTable::Record> JobTable::read(const std::string& jobId) const {
  return pg_ ? readPostgres(*pg_, jobId) : readSqlite(path_, jobId);
}

}  // namespace telod
