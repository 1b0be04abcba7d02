#include "engines/PostgresEngine.h"

#include "common/ServiceText.h"
#include "engines/postgres/PostgresJobTable.h"
#include "engines/postgres/PostgresRegistry.h"
#include "engines/postgres/PostgresStorage.h"
#include "storage/TableSchema.h"
#include <zaminfo/common/TELOException.h>

namespace telod {

Engine::Served PostgresEngine::serve(const std::string& schemaPath, ServiceLog* log) const {
  // The instance table is created with the producers' tables, in one
  // transaction, so that replicas starting together agree on both.
  auto storage = std::make_unique<PostgresStorage>(conninfo_, schemaPath, PostgresRegistry::kTableSql, log);
  Served served;
  served.registry = std::make_unique<PostgresRegistry>(*storage);
  served.storage = std::move(storage);
  return served;
}

std::unique_ptr<JobTable> PostgresEngine::jobTable() const {
  return std::make_unique<PostgresJobTable>(conninfo_);
}

// The server folds the column names to lower case, so they are matched
// without regard to case; the filter is applied to the rows read, with the
// same meaning as the SQL of the SQLite engine.
void PostgresEngine::vacuum() const {
  throw zam::info::TELOException(
      "vacuum: a PostgreSQL database gives its space back by the server's own VACUUM "
      "(autovacuum, or VACUUM run in psql), not by telod");
}

TableDump::Rows PostgresEngine::readTable(const std::string& tableName,
                                          const TableDump::Filter& filter) const {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> cells;
  PostgresStorage::readTable(conninfo_, tableName, header, cells);
  int jobAt = -1;
  int timeAt = -1;
  for (size_t c = 0; c < header.size(); ++c) {
    if (TableSchema::sameName(header[c], TableDump::kJobColumn)) jobAt = static_cast<int>(c);
    if (TableSchema::sameName(header[c], TableDump::kTimeColumn)) timeAt = static_cast<int>(c);
  }
  if (!filter.job.empty()) TableDump::requireColumn(jobAt >= 0, tableName, TableDump::kJobColumn);
  if (filter.hasSince) TableDump::requireColumn(timeAt >= 0, tableName, TableDump::kTimeColumn);

  TableDump::Rows rows;
  rows.columns = std::move(header);
  rows.timeAt = timeAt;
  for (auto& row : cells) {
    if (!filter.job.empty() && row[static_cast<size_t>(jobAt)] != filter.job) continue;
    long long stamp = 0;
    const bool numeric =
        timeAt >= 0 && ServiceText::parseInteger(row[static_cast<size_t>(timeAt)], stamp);
    if (filter.hasSince && (!numeric || stamp < filter.since)) continue;
    rows.values.push_back(std::move(row));
    rows.stamps.push_back(numeric ? std::optional<long long>(stamp) : std::nullopt);
  }
  return rows;
}

}  // namespace telod
