/*
 * Sends connection strings to PostgreSQL and every other text, even an empty one, to SQLite,
 * opening nothing yet.
 */
#include "engines/Engine.h"

#include "engines/postgres/PgPool.h"
#include "engines/PostgresEngine.h"
#include "engines/SqliteEngine.h"

namespace telod {

std::unique_ptr<Engine> Engine::forDatabase(const std::string& database) {
  if (PgPool::isConninfo(database)) return std::make_unique<PostgresEngine>(database);
  return std::make_unique<SqliteEngine>(database);
}

}  // namespace telod
