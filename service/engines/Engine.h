// The engine behind a service database, chosen once from the database's
// text: SQLite (a file, or memory), the default for one machine, or
// PostgreSQL, which several telod replicas share. It hands back everything
// the rest of telod uses without knowing which engine it is: the storage
// and the producer registry that go together, and the views' readers. This
// is the one place that knows both engines; no interface above it includes
// one.
//
// An Engine opens nothing until asked; each method opens what it returns.
// Thread-safe: its methods may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "common/ServiceLog.h"
#include "registry/ProducerRegistry.h"
#include "storage/Storage.h"
#include "views/JobTable.h"
#include "views/TableDump.h"

namespace telod {

class Engine {
 public:
  // database: empty or ":memory:" (SQLite in memory), a SQLite file path, or
  // a PostgreSQL connection URI ("postgresql://USER@HOST:PORT/DBNAME") or
  // libpq keyword string ("host=... dbname=..."), which must not carry a
  // password. Never throws; what the text names is reached only when used.
  static std::unique_ptr<Engine> forDatabase(const std::string& database);

  virtual ~Engine() = default;

  // How the start line names the database: its path, ":memory:" or
  // "PostgreSQL" (never a connection string).
  virtual std::string describe() const = 0;

  // The storage for serving and the registry of producer instances that goes
  // with it: kept in this process's memory for SQLite, in the database itself
  // for PostgreSQL (so that every replica serves the same instances). The
  // registry uses the storage: destroy it first.
  struct Served {
    std::unique_ptr<Storage> storage;
    std::unique_ptr<ProducerRegistry> registry;
  };
  // Sets the database up from the schema file. log (not owned, may be null)
  // gets the lines of a database server's outages; it must outlive what is
  // served. Throws TELOException when the database cannot be opened or
  // reached, the schema file cannot be read or run, or the database's tables
  // disagree with it.
  virtual Served serve(const std::string& schemaPath, ServiceLog* log = nullptr) const = 0;

  // The job table's reader for `telod jobs` and the pages. Throws
  // TELOException when a connection string cannot be read.
  virtual std::unique_ptr<JobTable> jobTable() const = 0;

  // One table for `telod show`, read only (the database is not set up).
  // Throws TELOException when the database cannot be opened, has no such
  // table, or lacks a column the filter needs.
  virtual TableDump::Rows readTable(const std::string& table,
                                    const TableDump::Filter& filter) const = 0;

  // `telod vacuum`: gives a database file's free pages back to the file
  // system, offline (no telod serving it). Throws TELOException when it
  // cannot, or for an engine whose server does this itself.
  virtual void vacuum() const = 0;
};

}  // namespace telod
