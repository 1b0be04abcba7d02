#include "engines/postgres/PostgresJobTable.h"

#include <cstdlib>

#include <zaminfo/common/MsgCat.h>

namespace telod {

using zam::info::MsgCat;

std::vector<JobTable::Record> PostgresJobTable::read(const std::string& jobId) const {
  // PostgreSQL folds the unquoted names to the lower case its tables were
  // created with; its job id is an integer, compared as text so that any id
  // a page is asked for is just one that matches nothing. Rows are only
  // ever added to this table, so ctid is the order they were stored in.
  PgPool::Lease lease = pool_.acquire();
  const char* name = jobId.empty() ? "telod_jobs_all" : "telod_jobs_one";
  lease.prepare(name,
                std::string(kSelect) + (jobId.empty() ? " ORDER BY ctid"
                                                      : " WHERE CAST(tarnJobId AS TEXT) = $1 ORDER BY ctid"),
                jobId.empty() ? 0 : 1);
  std::vector<const char*> values;
  if (!jobId.empty()) values.push_back(jobId.c_str());
  PgResult result = lease.run(name, values);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) lease.fail(MsgCat::MSG36, result.get());
  PGresult* rows = result.get();
  std::vector<Record> out;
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

}  // namespace telod
