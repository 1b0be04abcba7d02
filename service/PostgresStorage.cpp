#include "PostgresStorage.h"

#include <strings.h>

#include "PostgresRegistry.h"
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

using zam::info::MsgCat;
using zam::info::TELOException;

namespace {

TELOException storageError(const std::string& message, const std::string& detail) {
  return TELOException(message + detail, "ProducerException", MsgCat::SERVLET, false);
}

// Any constant: it names the lock replicas take while setting up tables.
const char* const kSetupLock = "SELECT pg_advisory_xact_lock(7361726)";

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

PostgresStorage::PostgresStorage(const std::string& conninfo, const std::string& schemaPath)
    : Storage(TableSchema()), pool_(conninfo, kPoolSize) {
  std::string script;
  schema_ = schemaFile(schemaPath, script);

  PgPool::Lease lease = pool_.acquire();
  PGconn* conn = lease.get();
  // The schema file is the administrator's, never a request's: it is run as
  // the script it is, in one transaction.
  const std::string setup = std::string("BEGIN; ") + kSetupLock + "; " + script + ";\n" +
                            PostgresRegistry::kTableSql + "; COMMIT;";
  PgResult done(PQexec(conn, setup.c_str()));
  if (!done || PQresultStatus(done.get()) != PGRES_COMMAND_OK) {
    const std::string why = done ? PQresultErrorMessage(done.get()) : PQerrorMessage(conn);
    PgResult undo(PQexec(conn, "ROLLBACK"));
    throw storageError(MsgCat::MSG24, schemaPath + ": " + why);
  }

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
      if (!sameName(column, table.columns[i]) || PQgetvalue(columns.get(), i, 0) != actualTable) {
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
  }
}

std::unique_ptr<ProducerRegistry> PostgresStorage::newRegistry() {
  return std::unique_ptr<ProducerRegistry>(new PostgresRegistry(pool_));
}

void PostgresStorage::store(const std::vector<Row>& rows) {
  if (rows.empty()) return;
  PgPool::Lease lease = pool_.acquire();
  PGconn* conn = lease.get();
  std::vector<const Insert*> inserts;
  for (const Row& row : rows) {
    const Insert& insert = inserts_.at(row.table->name);
    lease.prepare(insert.name, insert.sql, insert.parameters);
    inserts.push_back(&insert);
  }
  auto valuesOf = [](const Row& row) {
    std::vector<const char*> values;
    for (const SqlValue& value : row.values) {
      values.push_back(value.kind == SqlValue::Kind::Null ? nullptr : value.text.c_str());
    }
    return values;
  };

  if (rows.size() == 1) {
    // One statement on its own is its own transaction.
    PgResult result = lease.run(inserts[0]->name, valuesOf(rows[0]));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) lease.fail(MsgCat::MSG36, result.get());
    return;
  }

  // Several rows: sent together as one pipeline, which the server runs as
  // one implicit transaction up to the sync, so that they are stored all or
  // none in a single round trip.
  // Until the pipeline is read to its end the connection is of no other use.
  lease.markBroken();
  if (PQenterPipelineMode(conn) != 1) lease.fail(MsgCat::MSG71, nullptr);
  lease.countRoundTrip();
  bool sent = true;
  for (size_t i = 0; i < rows.size() && sent; ++i) {
    const std::vector<const char*> values = valuesOf(rows[i]);
    sent = PQsendQueryPrepared(conn, inserts[i]->name.c_str(), static_cast<int>(values.size()),
                               values.data(), nullptr, nullptr, 0) == 1;
  }
  sent = sent && PQpipelineSync(conn) == 1;
  if (!sent) lease.fail(MsgCat::MSG71, nullptr);  // the lease drops the connection
  std::string error;
  bool synced = false;
  while (!synced) {
    PgResult result(PQgetResult(conn));
    if (!result) {
      // The end of one statement's results; a broken connection gives no
      // more.
      if (PQstatus(conn) != CONNECTION_OK) lease.fail(MsgCat::MSG71, nullptr);
      continue;
    }
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_PIPELINE_SYNC) {
      synced = true;
    } else if (status == PGRES_FATAL_ERROR && error.empty()) {
      error = PQresultErrorMessage(result.get());
    } else if (status != PGRES_COMMAND_OK && status != PGRES_PIPELINE_ABORTED &&
               error.empty()) {
      error = PQresStatus(status);
    }
  }
  if (PQexitPipelineMode(conn) != 1) lease.fail(MsgCat::MSG71, nullptr);
  lease.keep();
  if (!error.empty()) {
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    throw storageError(MsgCat::MSG36, error);
  }
}

}  // namespace telod
