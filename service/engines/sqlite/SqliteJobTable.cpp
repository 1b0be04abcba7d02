/*
 * Reads runs, records and counts out of a SQLite file, with SQL that RunSql builds and this class
 * only carries out. Each read method hands its statement and a row callback to each(), which opens
 * the database, binds the parameters, steps through the rows and closes everything on return.
 * Nothing is kept between calls but the path, and a SQLite error while binding or stepping
 * surfaces as a TELOException.
 */
#include "engines/sqlite/SqliteJobTable.h"

#include <cstdlib>

#include "storage/SqliteHandles.h"
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

namespace {

std::string mark(size_t n) { return "?" + std::to_string(n); }

}  // namespace

// The connection is declared before the statement, so the statement is finalized first, also when
// a throw unwinds. The callback sees the live statement and must copy what it wants before the
// next step.
template <typename Row>
void SqliteJobTable::each(const RunSql::Statement& statement, const Row& row) const {
  SqliteDatabase db = openReadOnly(path_);
  SqliteStatement prepared = prepareStatement(db.get(), statement.sql);
  sqlite3_stmt* s = prepared.get();
  for (size_t i = 0; i < statement.params.size(); ++i) {
    const RunSql::Param& p = statement.params[i];
    const int at = static_cast<int>(i) + 1;
    int rc;
    // Parameters arrive as text: an Integer "42" is bound as the number 42, so that SQL compares
    // it as a number. Text that does not start with a number becomes 0.
    switch (p.kind) {
      case RunSql::Param::Kind::Integer:
        rc = sqlite3_bind_int64(s, at, std::strtoll(p.text.c_str(), nullptr, 10));
        break;
      case RunSql::Param::Kind::Real:
        rc = sqlite3_bind_double(s, at, std::strtod(p.text.c_str(), nullptr));
        break;
      default:
        rc = sqlite3_bind_text(s, at, p.text.data(), static_cast<int>(p.text.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) throw TELOException(MsgCat::MSG36 + sqlite3_errmsg(db.get()));
  }
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
  if (rc != SQLITE_DONE) throw TELOException(MsgCat::MSG36 + sqlite3_errmsg(db.get()));
}

std::vector<JobTable::Run> SqliteJobTable::runs(const Query& query) const {
  std::vector<Run> out;
  each(RunSql::runs(query, mark), [&](sqlite3_stmt* s) {
    out.push_back(RunSql::runFrom([s](int c) { return columnText(s, c); },
                              [s](int c) { return sqlite3_column_type(s, c) == SQLITE_NULL; }));
  });
  return out;
}

// found is written only when a row comes, so on false the caller's value is as it was.
bool SqliteJobTable::run(const std::string& key, Run& found) const {
  bool any = false;
  each(RunSql::run(key, mark), [&](sqlite3_stmt* s) {
    found = RunSql::runFrom([s](int c) { return columnText(s, c); },
                        [s](int c) { return sqlite3_column_type(s, c) == SQLITE_NULL; });
    any = true;
  });
  return any;
}

std::vector<JobTable::Record> SqliteJobTable::records(long long runId, const Cursor& cursor,
                                                      size_t limit, const std::string& group) const {
  std::vector<Record> out;
  each(RunSql::records(runId, cursor, limit, group, mark), [&](sqlite3_stmt* s) {
    out.push_back(RunSql::recordFrom([s](int c) { return columnText(s, c); },
                                 [s](int c) { return sqlite3_column_type(s, c) == SQLITE_NULL; }));
  });
  return out;
}

JobTable::Counts SqliteJobTable::counts(long long now, const Scope& scope) const {
  Counts counts;
  each(RunSql::counts(now, scope, mark), [&](sqlite3_stmt* s) {
    counts.add(columnText(s, 0), sqlite3_column_int64(s, 1));
  });
  return counts;
}

}  // namespace telod
