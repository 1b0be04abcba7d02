// The SQLite engine's storage: one transaction per store, so that a
// command's rows are stored all or none; a database unlike the schema file
// refused; a file database in WAL mode. The engine is driven directly here
// and, at the end, through telod with many producers at once.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engines/sqlite/SqliteStorage.h"
#include "storage/Storage.h"
#include "support/HttpProbe.h"
#include "support/TelodProcess.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"
#include <zaminfo/common/TELOException.h>

namespace servicetest {
namespace {

using telod::SqlValue;
using telod::SqliteStorage;
using telod::Storage;
using zam::info::TELOException;

// Two tables; t's second column takes no NULL, so a row can fail inside the
// database after the checks of Storage::insert have passed it.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS t (k TEXT, v TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS u (k TEXT);\n";

Storage::Row row(const Storage& storage, const std::string& table,
                 const std::vector<const char*>& values) {
  Storage::Row made{storage.schema().find(table), {}};
  for (const char* value : values) {
    made.values.push_back(value == nullptr ? SqlValue{SqlValue::Kind::Null, ""}
                                           : SqlValue{SqlValue::Kind::String, value});
  }
  return made;
}

// Runs sql on a connection of the test's own (another writer or reader of
// the same file).
void run(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << message;
}

struct Connection {
  explicit Connection(const std::string& path) { sqlite3_open(path.c_str(), &db); }
  ~Connection() { sqlite3_close(db); }
  sqlite3* db = nullptr;
};

class SqliteStorageTest : public ::testing::Test {
 protected:
  SqliteStorageTest()
      : database_(dir_.path() + "/telo.db"),
        schema_(dir_.write("schema.sql", kSchema)),
        storage_(new SqliteStorage(database_, schema_)) {}

  Rows rows(const std::string& table) {
    return query(database_, "SELECT * FROM " + table + " ORDER BY rowid");
  }

  testsupport::TempDir dir_;
  std::string database_;
  std::string schema_;
  std::unique_ptr<SqliteStorage> storage_;
};

// A row that fails in the database takes back the rows before it in the
// same store, whichever table they went to; the transaction is over, so the
// next store commits.
TEST_F(SqliteStorageTest, AStoreIsAllOrNone) {
  try {
    storage_->insert({row(*storage_, "u", {"first"}), row(*storage_, "t", {"a", "1"}),
                      row(*storage_, "t", {"b", nullptr})});
    FAIL() << "a NULL in a NOT NULL column was stored";
  } catch (const TELOException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot execute query: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("NOT NULL"), std::string::npos) << e.what();
  }
  EXPECT_EQ(rows("t"), Rows());
  EXPECT_EQ(rows("u"), Rows());

  storage_->insert({row(*storage_, "t", {"c", "3"}), row(*storage_, "u", {"second"})});
  EXPECT_EQ(rows("t"), (Rows{{"c", "3"}}));
  EXPECT_EQ(rows("u"), (Rows{{"second"}}));
}

// The log is checkpointed as it grows, store after store: thousands of
// one-page transactions leave it at about the checkpoint's size, not at
// the size of everything written.
TEST_F(SqliteStorageTest, TheWriteAheadLogStaysBounded) {
  for (int i = 0; i < 4000; ++i) storage_->insert({row(*storage_, "u", {"x"})});
  struct stat log;
  ASSERT_EQ(::stat((database_ + "-wal").c_str(), &log), 0);
  EXPECT_LT(log.st_size, 2 * SqliteStorage::kCheckpointPages * 4096 + 65536);
}

// A table gone from the database after the start (another program dropped
// it) fails the store that names it, with the database's reason, and takes
// back that store's other rows; stores into the tables still there go on.
TEST_F(SqliteStorageTest, ATableMissingFailsItsStoreWhole) {
  {
    Connection other(database_);
    run(other.db, "DROP TABLE u");
  }
  try {
    storage_->insert({row(*storage_, "t", {"a", "1"}), row(*storage_, "u", {"gone"})});
    FAIL() << "a row for a dropped table was stored";
  } catch (const TELOException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot execute query: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("no such table"), std::string::npos) << e.what();
  }
  EXPECT_EQ(rows("t"), Rows());
  storage_->insert({row(*storage_, "t", {"b", "2"})});
  EXPECT_EQ(rows("t"), (Rows{{"b", "2"}}));
}

// An existing database whose table has other columns than the schema file
// gives is refused at the start, naming the table.
TEST_F(SqliteStorageTest, ADatabaseUnlikeTheSchemaFileIsRefused) {
  storage_.reset();
  const std::string other = dir_.path() + "/other.db";
  {
    Connection db(other);
    run(db.db, "CREATE TABLE t (k TEXT, w TEXT)");
  }
  try {
    SqliteStorage refused(other, schema_);
    FAIL() << "a table of other columns was taken";
  } catch (const TELOException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cleanable's database table isn't consistent with the global schema: t");
  }
}

// A file database runs in WAL mode, so that a reader's open transaction
// holds up no store; an in-memory one keeps no file at all.
TEST_F(SqliteStorageTest, AFileDatabaseRunsInWalMode) {
  EXPECT_EQ(query(database_, "PRAGMA journal_mode"), (Rows{{"wal"}}));
  Connection reader(database_);
  run(reader.db, "BEGIN; SELECT count(*) FROM t;");
  storage_->insert({row(*storage_, "t", {"a", "1"})});
  run(reader.db, "COMMIT");
  EXPECT_EQ(rows("t"), (Rows{{"a", "1"}}));

  SqliteStorage memory(":memory:", schema_);
  memory.insert({row(memory, "t", {"m", "1"})});
  SqliteStorage unnamed("", schema_);
  unnamed.insert({row(unnamed, "t", {"m", "1"})});
  EXPECT_EQ(query(database_, "SELECT count(*) FROM t"), (Rows{{"1"}}));
}

// The transaction itself: a store that finds another writer's transaction
// open waits for it (the busy time-out) instead of failing, and commits
// after it; its rows are not seen before its commit.
TEST_F(SqliteStorageTest, AStoreWaitsForAnotherWritersTransaction) {
  Connection writer(database_);
  run(writer.db, "BEGIN IMMEDIATE; INSERT INTO t VALUES ('theirs', '1');");
  std::future<void> stored = std::async(std::launch::async, [this] {
    storage_->insert({row(*storage_, "t", {"ours", "2"})});
  });
  EXPECT_EQ(stored.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  run(writer.db, "COMMIT");
  ASSERT_EQ(stored.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  stored.get();
  EXPECT_EQ(rows("t"), (Rows{{"theirs", "1"}, {"ours", "2"}}));
}

// Commands that fail inside the database (a constraint of the schema) take
// back their own rows only, also when they are committed together with
// other producers' commands.
TEST(TelodStorage, ACommandFailingInTheDatabaseLeavesOthersStored) {
  testsupport::TempDir dir;
  const std::string schema =
      dir.write("strict.sql", "CREATE TABLE IF NOT EXISTS t (k TEXT, v TEXT NOT NULL);\n");
  const std::string database = dir.path() + "/strict.db";
  TelodProcess telod({"--db", database, "--schema", schema});
  const int kProducers = 6;
  const int kCommands = 20;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kProducers, 0);
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      const std::string created =
          get(telod.port(), "/s/createInstance?connectionId=0&terminationInterval=60000").body;
      const std::string id =
          "connectionId=" + std::to_string(std::stoi(created.substr(created.find("<value>") + 7)));
      get(telod.port(), "/s/declareTable?" + id + "&tableName=t&predicate=");
      for (int i = 0; i < kCommands; ++i) {
        // Every odd command's second statement breaks the NOT NULL rule.
        const std::string key = std::to_string(p) + "-" + std::to_string(i);
        const std::string second = i % 2 ? "NULL" : "'b'";
        const std::string body =
            get(telod.port(), "/s/insert?" + id + "&insert=" +
                                  escape("INSERT into t VALUES ('" + key + "', 'a')") + "&insert=" +
                                  escape("INSERT into t VALUES ('" + key + "', " + second + ")"))
                .body;
        const bool refused = body.find("Cannot execute query: ") != std::string::npos;
        if (refused != (i % 2 == 1)) ++wrong[p];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(wrong[p], 0) << p;
  const Rows keys = query(database, "SELECT k, count(*) FROM t GROUP BY k");
  ASSERT_EQ(keys.size(), static_cast<size_t>(kProducers * kCommands / 2));
  for (const auto& row : keys) {
    EXPECT_EQ(row[1], "2") << row[0];
    EXPECT_EQ(std::stoi(row[0].substr(row[0].find('-') + 1)) % 2, 0) << row[0];
  }
}

}  // namespace
}  // namespace servicetest
