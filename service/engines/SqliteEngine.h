// SQLite behind a service database: SqliteStorage with a MemoryRegistry,
// read-only connections for the views.
#pragma once

#include <string>

#include "engines/Engine.h"

namespace telod {

class SqliteEngine : public Engine {
 public:
  // path: a file, or empty or ":memory:" for a database in memory.
  explicit SqliteEngine(std::string path) : path_(std::move(path)) {}

  std::string describe() const override { return path_.empty() ? ":memory:" : path_; }
  Served serve(const std::string& schemaPath, ServiceLog* log = nullptr) const override;
  std::unique_ptr<JobTable> jobTable() const override;
  TableDump::Rows readTable(const std::string& table,
                            const TableDump::Filter& filter) const override;
  void vacuum() const override;

 private:
  const std::string path_;
};

}  // namespace telod
