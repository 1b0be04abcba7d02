/*
 * Gives tests direct SQL access to the database a service uses. query() opens a SQLite file
 * read-only and throws on failure, while EngineDatabase hides which engine is in use behind one
 * sql() call. The SQLite variant opens a new connection per call; the PostgreSQL one passes the
 * statements to the server object it owns.
 */
#include "support/TestDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

#include "support/PostgresServer.h"
#include "support/TempDir.h"

namespace servicetest {

Rows query(const std::string& databasePath, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  Rows rows;
  std::string error;
  if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    // SQLite normally hands back a handle even when opening fails, so the message can be read from
    // it; null means it could not be allocated.
    error = db ? sqlite3_errmsg(db) : "out of memory";
  } else {
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        // The text is fetched before its length, since the conversion to text settles the byte
        // count. Null marks an SQL NULL.
        const unsigned char* text = sqlite3_column_text(statement, c);
        row.push_back(text ? std::string(reinterpret_cast<const char*>(text),
                                         sqlite3_column_bytes(statement, c))
                           : "NULL");
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
  }
  // The statement goes first, as sqlite3_close refuses while one is open. The error was copied
  // before, because its text belongs to the connection.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (!error.empty()) throw std::runtime_error(databasePath + ": " + error);
  return rows;
}

namespace {

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteClose>;

class SqliteFile : public EngineDatabase {
 public:
  SqliteFile() : path_(dir_.path() + "/telo.db") {}
  std::string text() const override { return path_; }
  std::string sql(const std::string& statements) override {
    sqlite3* opened = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &opened), SQLITE_OK);
    const SqlitePtr db(opened);
    // Waits up to 5 seconds for a lock another connection holds, instead of failing at once.
    sqlite3_busy_timeout(db.get(), 5000);
    std::string out;
    char* error = nullptr;
    // Called once per row, and returning 0 lets the statement go on. Rows (1, 2) and (3, null)
    // come out as "123NULL".
    auto collect = [](void* into, int n, char** values, char**) {
      for (int i = 0; i < n; ++i) *static_cast<std::string*>(into) += values[i] ? values[i] : "NULL";
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(db.get(), statements.c_str(), collect, &out, &error), SQLITE_OK)
        << statements << ": " << (error ? error : "");
    sqlite3_free(error);
    return out;
  }

 private:
  // Declared before path_, whose initialiser reads the directory's name.
  testsupport::TempDir dir_;
  std::string path_;
};

class PostgresDatabase : public EngineDatabase {
 public:
  explicit PostgresDatabase(std::unique_ptr<testsupport::PostgresServer> pg) : pg_(std::move(pg)) {}
  std::string text() const override { return pg_->uri(); }
  std::string sql(const std::string& statements) override {
    std::string out = pg_->psql(statements);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  testsupport::PostgresServer* postgres() override { return pg_.get(); }

 private:
  std::unique_ptr<testsupport::PostgresServer> pg_;
};

}  // namespace

// Any name other than "sqlite" selects PostgreSQL, and why is passed on only in that case.
std::unique_ptr<EngineDatabase> EngineDatabase::open(const std::string& engine, std::string& why) {
  if (engine == "sqlite") return std::make_unique<SqliteFile>();
  auto pg = testsupport::PostgresServer::start(why);
  if (!pg) return nullptr;
  return std::make_unique<PostgresDatabase>(std::move(pg));
}

}  // namespace servicetest
