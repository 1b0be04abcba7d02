/*
 * Answers queries about job runs, their records and their counts from PostgreSQL. RunSql builds
 * each statement, with mark writing the placeholders; each() executes it and hands the rows one at
 * a time to a lambda, which turns them into the caller's type.
 */
#include "engines/postgres/PostgresJobTable.h"

#include <cstdlib>

#include <zaminfo/common/MsgCat.h>

namespace telod {

using zam::info::MsgCat;

namespace {

// PostgreSQL numbers placeholders from 1: mark(1) gives $1, which takes values[0].
std::string mark(size_t n) { return "$" + std::to_string(n); }

}  // namespace

template <typename Row>
void PostgresJobTable::each(const RunSql::Statement& statement, const Row& row) const {
  // Every value is a parameter, sent as text; the server reads each as its
  // column's type.
  PgPool::Lease lease = pool_.acquire();
  std::vector<const char*> values;
  // These pointers borrow the statement's strings, so it must outlive the PQexecParams call.
  for (const RunSql::Param& p : statement.params) values.push_back(p.text.c_str());
  PgResult result(PQexecParams(lease.get(), statement.sql.c_str(), static_cast<int>(values.size()),
                               nullptr, values.data(), nullptr, nullptr, 0));
  // A query matching nothing still has status PGRES_TUPLES_OK; row is then never called.
  if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    lease.fail(MsgCat::MSG36, result.get());
  }
  for (int i = 0; i < PQntuples(result.get()); ++i) row(result.get(), i);
}

namespace {

// The lambda borrows rows, so it is valid only during the callback. A NULL reads as an empty
// string here; nulls tells the two apart.
auto texts(PGresult* rows, int i) {
  return [rows, i](int c) {
    return std::string(PQgetvalue(rows, i, c), static_cast<size_t>(PQgetlength(rows, i, c)));
  };
}
auto nulls(PGresult* rows, int i) {
  return [rows, i](int c) { return PQgetisnull(rows, i, c) != 0; };
}

}  // namespace

std::vector<JobTable::Run> PostgresJobTable::runs(const Query& query) const {
  std::vector<Run> out;
  each(RunSql::runs(query, mark),
       [&](PGresult* rows, int i) { out.push_back(RunSql::runFrom(texts(rows, i), nulls(rows, i))); });
  return out;
}

bool PostgresJobTable::run(const std::string& key, Run& found) const {
  bool any = false;
  // Without a match, found stays untouched and the result is false.
  each(RunSql::run(key, mark), [&](PGresult* rows, int i) {
    found = RunSql::runFrom(texts(rows, i), nulls(rows, i));
    any = true;
  });
  return any;
}

std::vector<JobTable::Record> PostgresJobTable::records(long long runId, const Cursor& cursor,
                                                        size_t limit, const std::string& group) const {
  std::vector<Record> out;
  each(RunSql::records(runId, cursor, limit, group, mark), [&](PGresult* rows, int i) {
    out.push_back(RunSql::recordFrom(texts(rows, i), nulls(rows, i)));
  });
  return out;
}

JobTable::Counts PostgresJobTable::counts(long long now, const Scope& scope) const {
  Counts counts;
  each(RunSql::counts(now, scope, mark), [&](PGresult* rows, int i) {
    // Results are requested as text, hence the parsing of column 1.
    counts.add(PQgetvalue(rows, i, 0), std::strtoll(PQgetvalue(rows, i, 1), nullptr, 10));
  });
  return counts;
}

}  // namespace telod
