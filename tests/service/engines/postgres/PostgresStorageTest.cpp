// The PostgreSQL engine's storage against a private server: one command's
// rows stored in one transaction, all or none; storeChecked's check, whose
// refusal (a division by zero) stores nothing and is no error, while any
// other failure of the check or of a row is.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engines/postgres/PostgresStorage.h"
#include "storage/Storage.h"
#include "support/PostgresServer.h"
#include "support/TempDir.h"
#include <zaminfo/common/TELOException.h>

namespace servicetest {
namespace {

using telod::PgPool;
using telod::PostgresStorage;
using telod::SqlValue;
using telod::Storage;
using zam::info::TELOException;

// t's second column takes no NULL, so a row can fail inside the database
// after the checks of Storage::insert have passed it.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS t (k TEXT, v TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS u (k TEXT);\n";

// Says no (divides by zero) when its parameter is 0, and fails otherwise
// (not a number) for a parameter that is no integer.
const char* const kCheckSql = "SELECT 1 / $1::integer";

Storage::Row row(const Storage& storage, const std::string& table,
                 const std::vector<const char*>& values) {
  Storage::Row made{storage.schema().find(table), {}};
  for (const char* value : values) {
    made.values.push_back(value == nullptr ? SqlValue{SqlValue::Kind::Null, ""}
                                           : SqlValue{SqlValue::Kind::String, value});
  }
  return made;
}

PgPool::Lease::Call check(const char* parameter) {
  PgPool::Lease::Call call;
  call.name = "test_check";
  call.values = {parameter};
  return call;
}

class PostgresStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pg_ = testsupport::PostgresServer::start(why);
    if (!pg_) GTEST_SKIP() << "no PostgreSQL server can be started here: " << why;
    storage_.reset(new PostgresStorage(pg_->keywords(), dir_.write("schema.sql", kSchema), ""));
  }

  // "k|v" lines of table, in storage order.
  std::string rows(const std::string& table) {
    return pg_->psql("SELECT * FROM " + table + " ORDER BY ctid");
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::PostgresServer> pg_;
  std::unique_ptr<PostgresStorage> storage_;
};

// A row that fails in the database takes back the command's rows before it,
// whichever table they went to; the next command is stored.
TEST_F(PostgresStorageTest, AStoreIsAllOrNone) {
  try {
    storage_->insert({row(*storage_, "u", {"first"}), row(*storage_, "t", {"a", "1"}),
                      row(*storage_, "t", {"b", nullptr})});
    FAIL() << "a NULL in a NOT NULL column was stored";
  } catch (const TELOException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot execute query: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(rows("t"), "");
  EXPECT_EQ(rows("u"), "");

  storage_->insert({row(*storage_, "t", {"c", "3"}), row(*storage_, "u", {"second"})});
  EXPECT_EQ(rows("t"), "c|3\n");
  EXPECT_EQ(rows("u"), "second\n");
}

// The check says no: nothing is stored and nothing is thrown. It says yes:
// the rows are stored. It fails otherwise, or a row fails after it: a
// report, and nothing stored.
TEST_F(PostgresStorageTest, StoreCheckedStoresNothingWhenTheCheckRefuses) {
  const std::vector<Storage::Row> rows1{row(*storage_, "t", {"a", "1"}), row(*storage_, "u", {"a"})};
  EXPECT_FALSE(storage_->storeChecked(rows1, check("0"), kCheckSql, 1));
  EXPECT_EQ(rows("t"), "");
  EXPECT_EQ(rows("u"), "");

  EXPECT_TRUE(storage_->storeChecked(rows1, check("1"), kCheckSql, 1));
  EXPECT_EQ(rows("t"), "a|1\n");
  EXPECT_EQ(rows("u"), "a\n");

  try {
    storage_->storeChecked({row(*storage_, "u", {"b"})}, check("x"), kCheckSql, 1);
    FAIL() << "a failing check was taken for a yes or a no";
  } catch (const TELOException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot execute query: ", 0), 0u) << e.what();
  }
  try {
    storage_->storeChecked({row(*storage_, "u", {"c"}), row(*storage_, "t", {"c", nullptr})},
                           check("1"), kCheckSql, 1);
    FAIL() << "a NULL in a NOT NULL column was stored";
  } catch (const TELOException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot execute query: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(rows("t"), "a|1\n");
  EXPECT_EQ(rows("u"), "a\n");
}

}  // namespace
}  // namespace servicetest
