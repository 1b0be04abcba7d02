// The service's database, whatever engine holds it: the tables producers
// may publish into (as the schema file defines them) and the all-or-none
// storage of one command's rows.
//
// Two engines implement it (engines/): SQLite (a file, or memory), the
// default for one machine, and PostgreSQL, which several telod replicas
// share; Engine::forDatabase picks one from the --db text. Both store
// through prepared statements with bound values only and refuse a database
// whose tables disagree with the schema file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "storage/SqlValue.h"
#include "storage/TableSchema.h"

namespace telod {

class Storage {
 public:
  // One tuple for one table: a value for every column, in table order, and
  // the client identity that wrote it (empty: none known), which keeps its
  // job's run apart from other identities' (see JobRuns).
  struct Row {
    const TableSchema::Table* table;
    std::vector<SqlValue> values;
    std::string identity = {};
  };

  virtual ~Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  const TableSchema& schema() const { return schema_; }

  // Stores every row: all of them or, when one fails (TELOException
  // thrown), none. A text holding a zero byte or bytes that are not UTF-8 is
  // refused ("Invalid tuple: ...") before anything is stored, alike on every
  // engine. Safe to call from many threads at once.
  void insert(const std::vector<Row>& rows);

  // The check insert() makes before storing: throws the "Invalid tuple: ..."
  // report for a text holding a zero byte or bytes that are not UTF-8.
  static void checkValues(const std::vector<Row>& rows);

  // True while the database answers (for /healthz).
  virtual bool healthy() = 0;

  // Connections to a database server that this process may hold at once
  // (the blocking threads worth having for its commands); 0 where the
  // engine is in-process.
  virtual size_t sessions() const { return 0; }

  // Database statements run so far (the benchmark's round trips); 0 where
  // the engine is in-process.
  virtual unsigned long long roundTrips() const { return 0; }

 protected:
  explicit Storage(TableSchema schema) : schema_(std::move(schema)) {}

  // What the schema file defines, learnt by running it on a scratch SQLite
  // database (the file is kept in a form both engines accept). Throws
  // TELOException when it cannot be read or run or defines no table.
  static TableSchema schemaFile(const std::string& schemaPath, std::string& script);

  // Stores rows already checked, all or none.
  virtual void store(const std::vector<Row>& rows) = 0;

  TableSchema schema_;
};

}  // namespace telod
