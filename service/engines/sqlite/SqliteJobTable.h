// The job table of a SQLite service database, opened read-only afresh for
// each read, so that a view never holds a lock between reads.
#pragma once

#include <string>

#include "views/JobTable.h"

namespace telod {

class SqliteJobTable : public JobTable {
 public:
  // path: the database file (or ":memory:"). Opens nothing yet.
  explicit SqliteJobTable(std::string path) : path_(std::move(path)) {}

  std::vector<Record> read(const std::string& jobId = "") const override;

 private:
  const std::string path_;
};

}  // namespace telod
