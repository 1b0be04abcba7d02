// Reads a service database back in a test, through sqlite3's C API; and
// the database of either engine that a test runs telod on.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testsupport {
class PostgresServer;
}  // namespace testsupport

namespace servicetest {

using Rows = std::vector<std::vector<std::string>>;

// Every row of the query's result, each value as text ("NULL" for null).
Rows query(const std::string& databasePath, const std::string& sql);

// A database under test, of the engine a parameterised test names: a
// SQLite file in a scratch directory of its own, or a private PostgreSQL
// server, both removed with it; read and changed with SQL directly.
class EngineDatabase {
 public:
  // engine: "sqlite" or "postgres". Null, with why, when no PostgreSQL
  // server can be started here.
  static std::unique_ptr<EngineDatabase> open(const std::string& engine, std::string& why);
  virtual ~EngineDatabase() = default;

  // The database as telod's --db takes it.
  virtual std::string text() const = 0;
  // Runs one or more statements; returns their rows' values run together
  // ("NULL" for null), trailing blanks cut. A failure fails the test.
  virtual std::string sql(const std::string& statements) = 0;
  long long count(const std::string& query) { return std::stoll(sql(query)); }
  // The server of a PostgreSQL database; null for SQLite.
  virtual testsupport::PostgresServer* postgres() { return nullptr; }
};

}  // namespace servicetest
