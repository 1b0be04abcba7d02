// The job runs of a SQLite service database, opened read-only afresh for
// each read, so that a view never holds a lock between reads.
#pragma once

#include <string>

#include "views/JobTable.h"
#include "views/RunSql.h"

namespace telod {

class SqliteJobTable : public JobTable {
 public:
  // path: the database file (or ":memory:"). Opens nothing yet.
  explicit SqliteJobTable(std::string path) : path_(std::move(path)) {}

  std::vector<Run> runs(const Query& query) const override;
  bool run(const std::string& key, Run& out) const override;
  std::vector<Record> records(long long runId, const Cursor& cursor, size_t limit,
                              const std::string& group = "") const override;
  Counts counts(long long now, const Scope& scope) const override;

 private:
  // Runs statement, calling row(statement) for each row.
  template <typename Row>
  void each(const RunSql::Statement& statement, const Row& row) const;

  const std::string path_;
};

}  // namespace telod
