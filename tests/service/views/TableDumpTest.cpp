// telod show: a table's stored rows printed aligned, from the database file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "support/HttpProbe.h"
#include "support/TelodProcess.h"
#include "support/TempDir.h"

namespace servicetest {
namespace {

// record() spells this name out again inside its SQL, so the two must change together.
const char* const kTable = "tarnJobExOutMessage";

// The value goes between the quotes unescaped, so it must hold no single quote.
std::string record(const std::string& value) {
  return "INSERT into tarnJobExOutMessage VALUES ('db.example','tarnDummyProducer','7',"
         "'test','counter','" + value + "','1000000000');";
}

TEST(TelodShow, PrintsTheStoredRowsAlignedAndRefusesUnknownTables) {
  testsupport::TempDir dir;
  const std::string database = dir.path() + "/telo.db";
  {
    // telod is destroyed at the closing brace, before show starts, so show has to find the rows in
    // the database file.
    TelodProcess telod({"--db", database});
    const std::string created =
        get(telod.port(), "/t/createInstance?connectionId=0&terminationInterval=60000").body;
    const std::string id = "connectionId=" + std::to_string(std::stoi(created.substr(created.find("<value>") + 7)));
    get(telod.port(), "/t/declareTable?" + id + "&tableName=" + kTable + "&predicate=");
    get(telod.port(), "/t/insert?" + id + "&insert=" + escape(record("long value here")) +
                          "&insert=" + escape(record("v")));
  }
  ChildProcess show({TelodProcess::binary(), "show", database, kTable});
  const std::string output = show.readAll(20);
  EXPECT_EQ(WEXITSTATUS(show.wait(20)), 0);
  // A column is as wide as its longest cell or heading, with two spaces between: "long value here"
  // has 15 characters, so the 10 of paramValue are padded to 15.
  const std::string expected =
      "tarnDatabaseHost  tarnDatabaseName   tarnJobId  paramGroup  paramName  paramValue       timeStamp   timeStamp (UTC)\n"
      "----------------  -----------------  ---------  ----------  ---------  ---------------  ----------  --------------------\n"
      "db.example        tarnDummyProducer  7          test        counter    long value here  1000000000  2001-09-09 01:46:40Z\n"
      "db.example        tarnDummyProducer  7          test        counter    v                1000000000  2001-09-09 01:46:40Z\n"
      "(2 rows)\n";
  EXPECT_EQ(output, expected);

  // The whole string is one argument and names no table. Only standard output is captured here, so
  // it must stay empty even if an error is reported on standard error.
  ChildProcess unknown({TelodProcess::binary(), "show", database, "sqlite_master; --"});
  EXPECT_EQ(unknown.readAll(20), "");
  EXPECT_EQ(WEXITSTATUS(unknown.wait(20)), 1);
}

}  // namespace
}  // namespace servicetest
