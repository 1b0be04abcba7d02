// The runs a SQLite storage holds from one transaction to the next: what
// it holds must be what the tables say, after another connection wrote
// them, after a transaction that was rolled back, and after retention
// removed runs on the storage's own connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "engines/sqlite/SqliteStorage.h"
#include "storage/Storage.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"
#include <zaminfo/common/TELOException.h>

namespace servicetest {
namespace {

using telod::SqlValue;
using telod::SqliteStorage;
using telod::Storage;

// The shipped tables, and one whose column takes no NULL: a row for it
// fails inside the database, after the job records before it in the same
// transaction were noted in their runs.
std::string schemaText() {
  return testsupport::readFile(std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql") +
         "\nCREATE TABLE IF NOT EXISTS strict_t (v TEXT NOT NULL);\n";
}

class SqliteRunsTest : public ::testing::Test {
 protected:
  SqliteRunsTest()
      : database_(dir_.path() + "/telo.db"),
        storage_(new SqliteStorage(database_, dir_.write("tables.sql", schemaText()))) {}

  // A record of job 7 at time t.
  Storage::Row record(const char* name, const char* value, long long t) const {
    return {storage_->schema().find("tarnJobExOutMessage"),
            {{SqlValue::Kind::String, "site.example"},
             {SqlValue::Kind::String, "db"},
             {SqlValue::Kind::Number, "7"},
             {SqlValue::Kind::String, "JOB"},
             {SqlValue::Kind::String, name},
             {SqlValue::Kind::String, value},
             {SqlValue::Kind::Number, std::to_string(t)}}};
  }

  // Job 7's runs: records, CPU user time, records copied, one line each.
  Rows runs() const {
    return query(database_,
                 "SELECT records, cpu_user, (SELECT count(*) FROM telod_record c WHERE c.run = r.id) "
                 "FROM telod_run r WHERE job = '7' ORDER BY id");
  }

  void writeElsewhere(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database_.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  testsupport::TempDir dir_;
  std::string database_;
  std::unique_ptr<SqliteStorage> storage_;
};

TEST_F(SqliteRunsTest, ARunChangedByAnotherConnectionIsReadAgain) {
  storage_->insert({record("E_HOST", "node1", 100)});
  writeElsewhere("UPDATE telod_run SET records = 40, cpu_user = 9");
  storage_->insert({record("CPU_USER", "1.5", 101)});
  EXPECT_EQ(runs(), (Rows{{"41", "9.0", "2"}}));
}

TEST_F(SqliteRunsTest, ARolledBackTransactionLeavesNothingOfItsRecordsInTheRun) {
  storage_->insert({record("E_HOST", "node1", 100)});
  const Storage::Row refused{storage_->schema().find("strict_t"), {{SqlValue::Kind::Null, ""}}};
  EXPECT_THROW(storage_->insert({record("CPU_USER", "3", 101), refused}),
               zam::info::TELOException);
  storage_->insert({record("RSS_KB", "10", 102)});
  EXPECT_EQ(runs(), (Rows{{"2", "-1.0", "2"}}));
}

TEST_F(SqliteRunsTest, ARunRemovedByRetentionIsNotWrittenToAgain) {
  storage_->insert({record("E_HOST", "node1", 100), record("CPU_USER", "1", 101)});
  long long runsRemoved = 0, recordsRemoved = 0;
  const long long future = 4102444800;  // 2100: past every run's time
  while (storage_->expire(future, future, 500, runsRemoved, recordsRemoved)) {
  }
  ASSERT_EQ(runsRemoved, 1);
  ASSERT_TRUE(runs().empty());
  // The job's next record makes a run of its own again, without a start.
  storage_->insert({record("CPU_USER", "2", 102)});
  EXPECT_EQ(runs(), (Rows{{"1", "2.0", "1"}}));
}

}  // namespace
}  // namespace servicetest
