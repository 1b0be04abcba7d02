// --retention: telod removes the runs whose last record arrived more than
// the period ago, with their records in the job table and in the runs'
// copies, keeps those a producer asked to keep longer and the recent ones,
// keeps the counts of ended runs true, lets inserts go on meanwhile and
// logs what it removed; `telod vacuum` compacts a SQLite file and refuses a
// PostgreSQL database. On SQLite and on a private PostgreSQL server alike.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "engines/Engine.h"
#include "storage/Storage.h"
#include "support/ChildProcess.h"
#include "support/TelodProcess.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"
#include <zaminfo/producer/StreamProducer.h>
#include <zaminfo/producer/TimeInterval.h>

namespace servicetest {
namespace {

using telod::SqlValue;
using telod::Storage;
using testsupport::readFile;

const std::string kSchema = std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql";
const long long kDay = 86400;

struct Rec {
  std::string job, name, value;
  long long time;
  std::string identity;
  long long keepFor;
};

// Stores records through telod's own storage, as the storage writer does:
// each with its identity and its producer's retention wish.
void store(Storage& storage, const std::vector<Rec>& records) {
  const telod::TableSchema::Table* table = storage.schema().find("tarnJobExOutMessage");
  std::vector<Storage::Row> rows;
  for (const Rec& r : records) {
    rows.push_back(Storage::Row{table,
                                {{SqlValue::Kind::String, "site.example"},
                                 {SqlValue::Kind::String, "db"},
                                 {SqlValue::Kind::Number, r.job},
                                 {SqlValue::Kind::String, "JOB"},
                                 {SqlValue::Kind::String, r.name},
                                 {SqlValue::Kind::String, r.value},
                                 {SqlValue::Kind::Number, std::to_string(r.time)}},
                                r.identity,
                                r.keepFor});
    if (rows.size() == 200) {
      storage.insert(rows);
      rows.clear();
    }
  }
  if (!rows.empty()) storage.insert(rows);
}

// A run of job: its start, progress records, and its end.
std::vector<Rec> runOf(const std::string& job, long long start, int progress,
                       const std::string& identity = "", long long keepFor = 0) {
  std::vector<Rec> out{{job, "E_HOST", "node1", start, identity, keepFor}};
  for (int i = 0; i < progress; ++i) {
    out.push_back({job, "CPU_USER", std::to_string(i), start + 1 + i, identity, keepFor});
  }
  out.push_back({job, "RET_CODE", "0", start + progress + 1, identity, keepFor});
  out.push_back({job, "T_STAT", "DONE", start + progress + 1, identity, keepFor});
  return out;
}

class Retention : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string why;
    db_ = EngineDatabase::open(GetParam(), why);
    if (!db_) GTEST_SKIP() << "no PostgreSQL server can be started here: " << why;
  }
  bool sqlite() const { return std::string(GetParam()) == "sqlite"; }
  bool hasIndex(const std::string& name) {
    return db_->count(sqlite() ? "SELECT count(*) FROM sqlite_master WHERE name = '" + name + "'"
                               : "SELECT count(*) FROM pg_indexes WHERE indexname = '" + name + "'") == 1;
  }

  std::unique_ptr<EngineDatabase> db_;
  testsupport::TempDir scratch_;
};

TEST_P(Retention, RemovesExactlyTheRunsPastTheirPeriodWhileInsertsGoOn) {
  const long long now = static_cast<long long>(std::time(nullptr));
  {
    const telod::Engine::Served served = telod::Engine::forDatabase(db_->text())->serve(kSchema);
    // Job 1: an old run of more records than one removal transaction
    // takes, and a later recent run of the same job. Job 2: old, but its
    // producer asked for ten years. Job 3: the same records under two
    // identities, one of them old: exactly one copy of each must stay.
    std::vector<Rec> records = runOf("1", now - 9000, 1200, "old");
    for (const Rec& r : runOf("1", now - 100, 3)) records.push_back(r);
    for (const Rec& r : runOf("2", now - 9000, 5, "old", 3650 * kDay)) records.push_back(r);
    for (const Rec& r : runOf("3", now - 8000, 4, "old")) records.push_back(r);
    for (const Rec& r : runOf("3", now - 8000, 4, "new")) records.push_back(r);
    store(*served.storage, records);
  }
  // Their arrival set back three days, as if they had come then.
  db_->sql("UPDATE telod_run SET arrived = arrived - " + std::to_string(3 * kDay) +
           ", keep_until = keep_until - " + std::to_string(3 * kDay) + " WHERE ident = 'old'");
  ASSERT_EQ(db_->count("SELECT count(*) FROM telod_run"), 5);
  ASSERT_EQ(db_->count("SELECT n FROM telod_run_count WHERE state = 'done'"), 5);

  const std::string log = scratch_.path() + "/telod.log";
  TelodProcess telod({"--db", db_->text(), "--retention", "1"}, log);
  // Inserts go on meanwhile, each stored (insert() throws otherwise).
  std::atomic<bool> stop{false};
  int stored = 0;
  std::thread writer([&] {
    const telod::Engine::Served served = telod::Engine::forDatabase(db_->text())->serve(kSchema);
    while (!stop) {
      store(*served.storage, {{"4", "CPU_USER", std::to_string(stored), now, "", 0}});
      ++stored;
    }
  });
  std::string text;
  for (int i = 0; i < 300 && text.find("retention: removed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = readFile(log);
  }
  stop = true;
  writer.join();
  EXPECT_NE(text.find("retention: removed 2 runs (1210 records) last written before "),
            std::string::npos)
      << text;

  auto jobRows = [&](const std::string& job) {
    return db_->count("SELECT count(*) FROM tarnJobExOutMessage WHERE tarnJobId = " + job);
  };
  EXPECT_EQ(jobRows("1"), 6);
  EXPECT_EQ(jobRows("2"), 8);
  EXPECT_EQ(jobRows("3"), 7);
  EXPECT_EQ(jobRows("4"), stored);
  EXPECT_GT(stored, 0);
  EXPECT_EQ(db_->count("SELECT count(*) FROM telod_run WHERE ident = 'old'"), 1);
  EXPECT_EQ(db_->count("SELECT count(*) FROM telod_run WHERE ident = 'old' AND job = '2'"), 1);
  // The copies and the summaries say what the job table holds.
  EXPECT_EQ(db_->count("SELECT count(*) FROM telod_record"),
            db_->count("SELECT count(*) FROM tarnJobExOutMessage"));
  EXPECT_EQ(db_->count("SELECT sum(records) FROM telod_run"),
            db_->count("SELECT count(*) FROM tarnJobExOutMessage"));
  EXPECT_EQ(db_->count("SELECT count(*) FROM telod_record WHERE run NOT IN (SELECT id FROM telod_run)"), 0);
  EXPECT_EQ(db_->count("SELECT n FROM telod_run_count WHERE state = 'done'"), 3);
  // The pass made the indexes it reads through.
  EXPECT_TRUE(hasIndex("telod_run_arrived"));
  EXPECT_TRUE(hasIndex("telod_job_retention"));
}

TEST_P(Retention, WithoutTheOptionNothingIsRemoved) {
  const long long now = static_cast<long long>(std::time(nullptr));
  {
    const telod::Engine::Served served = telod::Engine::forDatabase(db_->text())->serve(kSchema);
    store(*served.storage, runOf("1", now - 9000, 3));
  }
  db_->sql("UPDATE telod_run SET arrived = 1, keep_until = 1");
  {
    TelodProcess telod({"--db", db_->text()});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  EXPECT_EQ(db_->count("SELECT count(*) FROM tarnJobExOutMessage"), 6);
  EXPECT_EQ(db_->count("SELECT count(*) FROM telod_run"), 1);
  // Nor does each stored record keep the retention's indexes.
  EXPECT_FALSE(hasIndex("telod_run_arrived"));
  EXPECT_FALSE(hasIndex("telod_job_retention"));
}

// A database whose telod_run was made before retention gets the columns at
// start, each old run as arrived at its last time stamp.
TEST_P(Retention, AnOlderRunTableGetsTheColumns) {
  {
    const telod::Engine::Served served = telod::Engine::forDatabase(db_->text())->serve(kSchema);
    store(*served.storage, runOf("1", 5000, 3));
  }
  db_->sql("DROP INDEX IF EXISTS telod_run_arrived; ALTER TABLE telod_run DROP COLUMN arrived; "
           "ALTER TABLE telod_run DROP COLUMN keep_until");
  {
    const telod::Engine::Served served = telod::Engine::forDatabase(db_->text())->serve(kSchema);
    store(*served.storage, runOf("2", 6000, 1));
  }
  const long long now = static_cast<long long>(std::time(nullptr));
  EXPECT_EQ(db_->sql("SELECT arrived FROM telod_run WHERE job = '1'"), "5004");
  EXPECT_EQ(db_->sql("SELECT keep_until FROM telod_run WHERE job = '1'"), "5004");
  EXPECT_GE(db_->count("SELECT arrived FROM telod_run WHERE job = '2'"), now - 60);
}

TEST_P(Retention, VacuumCompactsSqliteAndRefusesPostgres) {
  {
    const telod::Engine::Served served = telod::Engine::forDatabase(db_->text())->serve(kSchema);
    store(*served.storage, runOf("1", 1000, 2000));
  }
  if (sqlite()) db_->sql("DELETE FROM tarnJobExOutMessage; DELETE FROM telod_record");
  const testsupport::ChildResult vacuum = testsupport::runChild(
      TelodProcess::binary(), {"vacuum", db_->text()}, testsupport::baseEnvironment());
  if (sqlite()) {
    EXPECT_EQ(vacuum.status, 0) << vacuum.err;
    EXPECT_EQ(db_->count("SELECT count(*) FROM telod_run"), 1);
    EXPECT_EQ(db_->count("PRAGMA freelist_count"), 0);
  } else {
    EXPECT_NE(vacuum.status, 0);
    EXPECT_NE(vacuum.err.find("server's own VACUUM"), std::string::npos) << vacuum.err;
  }
}

// The wish travels from the producer's setMinRetentionPeriod through telod
// into its run's keep_until, and holds that run back from removal (the
// protocol's longest wish is a little under 25 days).
TEST(RetentionThroughTelod, AProducersLongerRetentionKeepsItsRun) {
  testsupport::TempDir dir;
  std::string why;
  const std::unique_ptr<EngineDatabase> file = EngineDatabase::open("sqlite", why);
  const std::string database = file->text();
  auto insert = [](const std::string& job) {
    return "INSERT into tarnJobExOutMessage VALUES ('h','db','" + job + "','JOB','E_HOST','n','1');";
  };
  {
    TelodProcess telod({"--db", database});
    testsupport::useTeloProps(dir, telod.url("/telo/StreamProducer"));
    zam::info::StreamProducer keeper;
    keeper.declareTable("tarnJobExOutMessage", "");
    keeper.setMinRetentionPeriod(zam::info::TimeInterval(20.0 * kDay));
    keeper.insert(insert("8"));
    zam::info::StreamProducer plain;
    plain.declareTable("tarnJobExOutMessage", "");
    plain.insert(insert("9"));
    keeper.disconnect();
    plain.disconnect();
  }
  const Rows wish = query(database, "SELECT job, keep_until - arrived FROM telod_run ORDER BY job");
  ASSERT_EQ(wish, (Rows{{"8", std::to_string(20 * kDay)}, {"9", "0"}}));
  // Both arrived three days ago: only the plain one is past a day.
  const std::string back = std::to_string(3 * kDay);
  file->sql("UPDATE telod_run SET arrived = arrived - " + back + ", keep_until = keep_until - " + back);
  const std::string log = dir.path() + "/telod.log";
  {
    TelodProcess telod({"--db", database, "--retention", "1"}, log);
    std::string text;
    for (int i = 0; i < 100 && text.find("retention: removed") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      text = readFile(log);
    }
    EXPECT_NE(text.find("retention: removed 1 runs (1 records)"), std::string::npos) << text;
  }
  EXPECT_EQ(query(database, "SELECT tarnJobId FROM tarnJobExOutMessage"), (Rows{{"8"}}));
  EXPECT_EQ(query(database, "SELECT job FROM telod_run"), (Rows{{"8"}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, Retention, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace servicetest
