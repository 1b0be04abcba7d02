// PostgreSQL behind a service database: PostgresStorage with a
// PostgresRegistry in the same database, and pooled readers for the views.
#pragma once

#include <string>

#include "engines/Engine.h"

namespace telod {

class PostgresEngine : public Engine {
 public:
  // conninfo as Engine::forDatabase takes it.
  explicit PostgresEngine(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  std::string describe() const override { return "PostgreSQL"; }
  Served serve(const std::string& schemaPath, ServiceLog* log = nullptr) const override;
  std::unique_ptr<JobTable> jobTable() const override;
  TableDump::Rows readTable(const std::string& table,
                            const TableDump::Filter& filter) const override;
  void vacuum() const override;

 private:
  const std::string conninfo_;
};

}  // namespace telod
