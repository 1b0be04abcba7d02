// The client library and tarnmin against the real telod: what they store,
// as read back from the service's database.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/ChildProcess.h"
#include "support/TelodProcess.h"
#include "support/TestDatabase.h"
#include <zaminfo/common/TELOException.h>
#include <zaminfo/producer/StreamProducer.h>
#include <zaminfo/producer/TimeInterval.h>
#include <zaminfo/response/ResultSet.h>
#include "support/TempDir.h"
#include <zaminfo/transport/ServletConnection.h>

namespace servicetest {
namespace {

using zam::info::ResultSet;
using zam::info::ServletConnection;
using zam::info::StreamProducer;
using zam::info::TELOException;
using zam::info::TimeInterval;

const char* const kTable = "tarnJobExOutMessage";

// Each test gets its own directory, database file and telod process, since gtest builds a new
// fixture per test. The members are declared in the order they depend on each other: the database
// path needs the directory, and the process needs the path. Destruction runs the other way, so
// telod_ goes before the directory holding its database.
class TelodClient : public ::testing::Test {
 protected:
  // The properties can be written only in the body, because the URL comes from the telod_ member,
  // which has to be constructed first.
  TelodClient() : database_(dir_.path() + "/telo.db"), telod_({"--db", database_}) {
    testsupport::useTeloProps(dir_, servletUrl());
  }
  std::string servletUrl() const { return telod_.url("/telo/StreamProducer"); }
  // Reads the database file directly, not through the client, so a test sees what was really
  // stored. Ordering by rowid lets the tests compare rows in the order they were inserted.
  Rows rows(const std::string& columns) {
    return query(database_, "SELECT " + columns + " FROM tarnJobExOutMessage ORDER BY rowid");
  }
  // The value is spliced in as it is, so a caller who wants a quote in it must pass it doubled.
  // The job lands in tarnJobId, the column the predicate below tests.
  static std::string record(const std::string& job, const std::string& value) {
    return "INSERT into tarnJobExOutMessage VALUES ('h','tarnDummyProducer','" + job +
           "','test','note','" + value + "','1');";
  }

  testsupport::TempDir dir_;
  std::string database_;
  TelodProcess telod_;
};

TEST_F(TelodClient, ATarnminRunStoresItsNPlusNineRecords) {
  const int ticks = 3;
  ChildProcess tarnmin({TelodProcess::tarnmin(), std::to_string(ticks), "17"});
  // Output is read before the wait: a child that fills its pipe blocks until somebody reads it,
  // and would then not exit.
  const std::string output = tarnmin.readAll(120);
  const int status = tarnmin.wait(30);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(output.find("Exception"), std::string::npos) << output;

  const Rows stored = rows("tarnDatabaseHost, tarnDatabaseName, tarnJobId, paramGroup, paramName, "
                           "paramValue, timeStamp");
  ASSERT_EQ(stored.size(), static_cast<size_t>(ticks + 9));
  char host[64] = "default";
  ASSERT_EQ(::gethostname(host, sizeof host), 0);
  // Four opening records, a comment, one counter per tick, a comment and three closing records: 4
  // + 1 + 3 + 1 + 3 = 12, which is ticks + 9. The counter rows are written out, so a change of
  // ticks needs a change here. An empty value marks one that differs from run to run and isn't
  // compared.
  const std::vector<std::vector<std::string>> expected = {
      {"JOB", "E_HOST", host},
      {"JOB", "E_USR", "ExecUser"},
      {"JOB", "E_PATH", TelodProcess::tarnmin()},
      {"JOB", "T_START", ""},
      {"test", "comment", "I've started..."},
      {"test", "counter", "0"},
      {"test", "counter", "1"},
      {"test", "counter", "2"},
      {"test", "comment", "... so I'll finish."},
      {"JOB", "RET_CODE", "RetCode"},
      {"JOB", "T_STAT", "TStat"},
      {"JOB", "T_STOP", ""},
  };
  for (size_t i = 0; i < stored.size(); ++i) {
    const auto& row = stored[i];
    EXPECT_EQ(row[0], stored[0][0]) << i;  // one site host throughout
    EXPECT_EQ(row[1], "tarnDummyProducer") << i;
    EXPECT_EQ(row[2], "17") << i;
    EXPECT_EQ(row[3], expected[i][0]) << i;
    EXPECT_EQ(row[4], expected[i][1]) << i;
    if (!expected[i][2].empty()) {
      EXPECT_EQ(row[5], expected[i][2]) << i;
    }
    EXPECT_FALSE(row[6].empty()) << i;
    EXPECT_EQ(row[6].find_first_not_of("0123456789"), std::string::npos) << i;
  }
  EXPECT_EQ(stored[3][5].find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(stored[ticks + 8][5], stored[ticks + 7][6]);  // T_STOP is T_STAT's time stamp
}

TEST_F(TelodClient, AStreamProducerDrivesEveryCommand) {
  StreamProducer producer;
  producer.declareTable(kTable, "WHERE (tarnJobId=5)");
  producer.setMinRetentionPeriod(TimeInterval(2.0));
  EXPECT_EQ(producer.getMinRetentionPeriod().getBySeconds(), 2.0);
  producer.setTerminationInterval(TimeInterval(120.0));
  EXPECT_EQ(producer.getTerminationInterval().getBySeconds(), 120.0);
  producer.setMaxBufferSize(5);
  EXPECT_EQ(producer.getMaxBufferSize(), 5);
  producer.setAutoInsertTimestamp(true);
  EXPECT_TRUE(producer.getAutoInsertTimestamp());
  // Checking is on although the test never set it; the refusal of job 6 below depends on that.
  EXPECT_TRUE(producer.getTupleChecking());
  producer.declareAsArchiver();
  producer.showSignOfLife();

  // Both records carry job 5 and so satisfy the declared predicate.
  producer.insert(std::vector<std::string>{record("5", "one"), record("5", "two")});
  try {
    producer.insert(record("6", "wrong job"));
    FAIL() << "a tuple outside the predicate was accepted";
  } catch (const TELOException& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid tuple: " + record("6", "wrong job"));
    EXPECT_EQ(e.getType(), "ProducerException");
    EXPECT_EQ(e.getSource(), "Servlet");
  }
  ResultSet status = producer.getStatus();
  ASSERT_TRUE(status.next());
  EXPECT_EQ(status.getString("status"), "OK");
  EXPECT_EQ(status.getString("tuplesInserted"), "2");
  // The id has to be read while the producer is still connected, as reconnecting needs it.
  const int id = std::stoi(status.getString("connectionId"));

  producer.disconnect();
  producer.reconnect(ServletConnection(servletUrl(), id));
  // With checking off, a record for job 6 is taken although the predicate still asks for 5.
  producer.setTupleChecking(false);
  EXPECT_FALSE(producer.getTupleChecking());
  producer.insert(record("6", "unchecked"));
  producer.undeclareTable(kTable);
  // Job 5 would match the old predicate, so it is the missing declaration that makes this insert
  // throw.
  EXPECT_THROW(producer.insert(record("5", "after undeclare")), TELOException);
  EXPECT_EQ(rows("paramValue"), (Rows{{"one"}, {"two"}, {"unchecked"}}));

  // A second producer re-attaches to the same instance by its id.
  StreamProducer again{ServletConnection(servletUrl(), id)};
  // The first producer is still attached here. There is nothing to compare: an exception would
  // fail the test.
  again.showSignOfLife();
}

TEST_F(TelodClient, SqlCarriedByAStatementIsRefusedOrStoredAsData) {
  StreamProducer producer;
  producer.declareTable(kTable, "");
  producer.insert(record("1", "first"));
  const Rows schema = query(database_, "SELECT name, sql FROM sqlite_master ORDER BY name");

  const std::string dropping = record("1", "x") + " DROP TABLE tarnJobExOutMessage; --";
  try {
    producer.insert(dropping);
    FAIL() << "a statement with SQL after it was accepted";
  } catch (const TELOException& e) {
    EXPECT_EQ(std::string(e.what()), "Not an insert statement: " + dropping);
  }
  // The doubled quote is SQL's escape for a single one, so the DELETE stays inside the literal and
  // is read back as text. The markup characters and the two-byte UTF-8 letter must also survive
  // the way to the database unchanged.
  producer.insert(record("1", "a'');DELETE FROM tarnJobExOutMessage;--\"<&>\xC3\xA9"));
  EXPECT_EQ(rows("paramValue"),
            (Rows{{"first"}, {"a');DELETE FROM tarnJobExOutMessage;--\"<&>\xC3\xA9"}}));
  EXPECT_EQ(query(database_, "SELECT name, sql FROM sqlite_master ORDER BY name"), schema);
}

TEST_F(TelodClient, AnInstanceEndedForIdlenessClosesTheProducer) {
  StreamProducer producer;
  ResultSet status = producer.getStatus();
  ASSERT_TRUE(status.next());
  const std::string id = status.getString("connectionId");
  producer.setTerminationInterval(TimeInterval(1.0));
  // The sleep is more than twice the one-second interval, which leaves the service time to end the
  // instance.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  try {
    producer.showSignOfLife();
    FAIL() << "the ended instance answered";
  } catch (const TELOException& e) {
    // The first command after the end reports two causes joined by the separator, the inner one
    // naming the instance. Later commands, as below, give just the closed message, with no id.
    EXPECT_EQ(std::string(e.what()), "Servlet not accessible, API has been closed" +
                                         std::string(TELOException::CAUSE_SEPARATOR) +
                                         "Object has been closed: " + id);
    EXPECT_EQ(e.getSource(), "API");
  }
  try {
    producer.getStatus();
    FAIL() << "a closed producer sent a command";
  } catch (const TELOException& e) {
    EXPECT_EQ(std::string(e.what()), "Object has been closed: ");
    EXPECT_EQ(e.getSource(), "Servlet");
  }
}

}  // namespace
}  // namespace servicetest
