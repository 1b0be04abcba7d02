// telod's commands over plain HTTP, from raw sockets, against the real
// service with a database in a scratch directory.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <thread>

#include "support/HttpProbe.h"
#include "support/TelodProcess.h"
#include "support/TestDatabase.h"
#include "support/TempDir.h"

namespace servicetest {
namespace {

// Spelled as the service expects it: the tests build their URLs, statements and expected report
// texts from this name, so a change here has to match the literals further down.
const char* const kTable = "tarnJobExOutMessage";
// Accepts tuples for job 7 alone. A record() with its default job passes it, while record(value,
// "8") fails it and is reported as an invalid tuple.
const char* const kPredicate =
    "WHERE (tarnDatabaseHost='db.example' AND tarnDatabaseName='tarnDummyProducer' AND "
    "tarnJobId=7)";

// Supplies seven values, matching the column count of the table. The value goes between the quotes
// as it is, so a caller who wants a quote in the data must double it, and the job is quoted text
// even though the predicate compares it with the number 7.
std::string record(const std::string& value, const std::string& job = "7") {
  return "INSERT into tarnJobExOutMessage VALUES ('db.example','tarnDummyProducer','" + job +
         "','test','counter','" + value + "','1000000000');";
}

// Gives each test its own service process and database file. A test calls create() first, which
// stores the id that withId() adds to later commands, then declare() if it inserts rows. Results
// are checked twice over: by the report in the answer and by reading the database file directly.
class TelodCommands : public ::testing::Test {
 protected:
  TelodCommands() : database_(dir_.path() + "/telo.db"), telod_({"--db", database_}) {}

  // GET /telo/StreamProducer/<command>?<query>; query already escaped.
  std::string command(const std::string& name, const std::string& query = "") {
    // A refused command also comes back with status 200 and carries its refusal in the body, so
    // this status check holds for successes and refusals alike. Tests that expect another status
    // call get() or exchange() directly.
    const HttpAnswer answer =
        get(telod_.port(), "/telo/StreamProducer/" + name + (query.empty() ? "" : "?" + query));
    EXPECT_EQ(answer.status, 200) << name << " " << answer.raw;
    return answer.body;
  }
  // Before create() has run, id_ is 0, so a call at that point names no created instance.
  std::string withId(const std::string& name, const std::string& query = "") {
    return command(name, "connectionId=" + std::to_string(id_) + (query.empty() ? "" : "&" + query));
  }
  // The interval of 1200000 is in milliseconds, that is 20 minutes, so an instance does not run
  // out while a test is busy with it.
  void create() {
    const std::string body = command("createInstance", "connectionId=0&terminationInterval=1200000");
    const size_t at = body.find("<value>");
    ASSERT_NE(at, std::string::npos) << body;
    // Skips the 7 characters of "<value>" and lets stoi stop at the next non-digit: from
    // "<value>42</value>" it reads 42.
    id_ = std::stoi(body.substr(at + 7));
    ASSERT_GT(id_, 0);
  }
  // An empty report message stands for success here and throughout the tests. The predicate has
  // spaces, quotes and equals signs, so it must be escaped to remain one parameter.
  void declare() {
    ASSERT_EQ(reportMessage(withId("declareTable", "tableName=" + escape(kTable) +
                                                       "&predicate=" + escape(kPredicate))),
              "");
  }
  // Sends the statements as repeated insert parameters of one request, for example
  // insert=A&insert=B, which makes them a single command to the service. Escaping each one
  // separately keeps an & or = inside a statement from splitting the query.
  std::string insert(const std::vector<std::string>& statements) {
    std::string query;
    for (const std::string& s : statements) query += (query.empty() ? "" : "&") + ("insert=" + escape(s));
    return withId("insert", query);
  }
  // Reads the file without going through the service, so it shows what was really stored. Ordering
  // by rowid lets tests compare rows in the order they were inserted.
  Rows values() {
    return query(database_, "SELECT paramValue FROM tarnJobExOutMessage ORDER BY rowid");
  }

  // Members are built from top to bottom and destroyed in reverse: the directory must exist before
  // the path is formed and the service started, and it must outlast the service that has its
  // database there.
  testsupport::TempDir dir_;
  std::string database_;
  TelodProcess telod_;
  int id_ = 0;
};

// Body of an answer that has no rows to give. Tests look for it with find(), so the text around it
// does not matter.
const std::string kEmpty = "<resultSet/>";

TEST_F(TelodCommands, AnInstanceLivesFromCreationToClose) {
  create();
  EXPECT_NE(withId("getStatus").find("<column>status</column>"), std::string::npos);
  EXPECT_NE(withId("showSignOfLife").find(kEmpty), std::string::npos);

  // Disconnecting is reversible: commands are refused with their own message until reconnect,
  // after which the same id works again.
  EXPECT_NE(withId("disconnect").find(kEmpty), std::string::npos);
  EXPECT_EQ(reportMessage(withId("showSignOfLife")), "APIBase has been disconnected");
  EXPECT_NE(withId("reconnect").find(kEmpty), std::string::npos);
  EXPECT_NE(withId("showSignOfLife").find(kEmpty), std::string::npos);

  // Closing is final. Neither reconnect nor a second close revives the id, and both get the same
  // message as any other command on it.
  EXPECT_NE(withId("close").find(kEmpty), std::string::npos);
  const std::string closed = "Object has been closed: " + std::to_string(id_);
  EXPECT_EQ(reportMessage(withId("showSignOfLife")), closed);
  EXPECT_EQ(reportMessage(withId("reconnect")), closed);
  EXPECT_EQ(reportMessage(withId("close")), closed);
  // An id that was not created by this test gets the same wording as a closed one, so the answer
  // does not tell the two apart.
  EXPECT_EQ(reportMessage(command("getStatus", "connectionId=12345")),
            "Object has been closed: 12345");
}

TEST_F(TelodCommands, SettingsReadBackAsSet) {
  create();
  // The name in param serves twice, as the query parameter of the setter and as the column name in
  // the getter's answer, so its capitals matter: TupleChecking starts with one, maxBufferSize does
  // not.
  struct Case {
    const char* set;
    const char* param;
    const char* value;
    const char* get;
  } const cases[] = {
      {"setTerminationInterval", "terminationInterval", "120000", "getTerminationInterval"},
      {"setMinRetentionPeriod", "minRetentionPeriod", "2000", "getMinRetentionPeriod"},
      {"setMaxBufferSize", "maxBufferSize", "17", "getMaxBufferSize"},
      {"setTupleChecking", "TupleChecking", "false", "getTupleChecking"},
      {"setAutoInsertTimestamp", "AutoInsertTimestamp", "true", "getAutoInsertTimestamp"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(withId(c.set, std::string(c.param) + "=" + c.value).find(kEmpty), std::string::npos)
        << c.set;
    EXPECT_NE(withId(c.get).find(std::string("<rowMetaData><column>") + c.param +
                                 "</column></rowMetaData><row><value>" + c.value + "</value>"),
              std::string::npos)
        << c.get;
  }
  // Needed before the status check below, which expects two true values: one comes from this
  // command, the other from AutoInsertTimestamp.
  EXPECT_NE(withId("declareAsArchiver").find(kEmpty), std::string::npos);
  // Checks that the settings made one by one in the loop show up together in a single status row,
  // so it depends on the values in the table above.
  EXPECT_NE(withId("getStatus").find("<value>17</value><value>false</value><value>true</value><value>true</value>"),
            std::string::npos);
}

TEST_F(TelodCommands, MalformedRequestsGetReportsWithTheirValue) {
  create();
  // Without a declared table the insert cases would stop at "Table hasn't been declared" and not
  // reach the checks of column count, column name and predicate.
  declare();
  const std::string id = "connectionId=" + std::to_string(id_);
  // Targets are sent as written, so values are escaped already. The statement with a zero byte is
  // built with an explicit length of 46, since a plain literal would end at that byte. Its
  // expected message is split after \xBD because the b that follows would otherwise be read as
  // part of the hex escape.
  struct Case {
    std::string target;
    std::string message;
  } const cases[] = {
      {"/telo/StreamProducer/bogus?" + id, "Unrecognised Servlet Path: /telo/StreamProducer/bogus"},
      {"/", "Unrecognised Servlet Path: /"},
      {"/telo/StreamProducer/getStatus", "Invalid parameter: connectionId"},
      {"/telo/StreamProducer/getStatus?connectionId=abc", "Non-integer parameter: connectionId=abc"},
      {"/telo/StreamProducer/getStatus?connectionId=99999999999",
       "Non-integer parameter: connectionId=99999999999"},
      {"/telo/StreamProducer/getStatus?connectionId=%4", "Invalid parameter: connectionId=%4"},
      {"/telo/StreamProducer/createInstance?connectionId=0", "Invalid parameter: terminationInterval"},
      {"/telo/StreamProducer/createInstance?connectionId=0&terminationInterval=0",
       "Invalid termination interval: 0"},
      {"/telo/StreamProducer/createInstance?connectionId=0&terminationInterval=9999999999",
       "Termination Interval is too large: 9999999999"},
      {"/telo/StreamProducer/setTerminationInterval?" + id + "&terminationInterval=1.5",
       "Non-integer parameter: terminationInterval=1.5"},
      {"/telo/StreamProducer/setMinRetentionPeriod?" + id + "&minRetentionPeriod=%2D1000",
       "Invalid minRetentionPeriod: -1000"},
      {"/telo/StreamProducer/setMaxBufferSize?" + id + "&maxBufferSize=0", "Invalid buffer size: 0"},
      {"/telo/StreamProducer/setTupleChecking?" + id + "&TupleChecking=yes",
       "Invalid flag: TupleChecking=yes"},
      {"/telo/StreamProducer/declareTable?" + id + "&tableName=nosuch&predicate=",
       "Invalid tableName: nosuch"},
      {"/telo/StreamProducer/declareTable?" + id + "&tableName=" + kTable,
       "Invalid parameter: predicate"},
      {"/telo/StreamProducer/declareTable?" + id + "&tableName=" + kTable + "&predicate=" +
           escape("WHERE a='x' OR b='y'"),
       "Error while parsing predicate: WHERE a='x' OR b='y'"},
      {"/telo/StreamProducer/declareTable?" + id + "&tableName=" + kTable + "&predicate=" +
           escape("nosuchColumn='x'"),
       "Error while parsing predicate: nosuchColumn='x'"},
      {"/telo/StreamProducer/undeclareTable?" + id + "&tableName=" + kTable + "x",
       "Invalid tableName: tarnJobExOutMessagex"},
      // A zero byte in an echoed value shows as U+FFFD; the rest still comes.
      {"/telo/StreamProducer/declareTable?" + id + "&tableName=" + kTable + "%00x&predicate=",
       "Invalid tableName: tarnJobExOutMessage\xEF\xBF\xBDx"},
      {"/telo/StreamProducer/insert?" + id + "&insert=" +
           escape(std::string("INSERT into tarnJobExOutMessage VALUES ('a\0b')", 46)),
       "Column count doesn't match value count: INSERT into tarnJobExOutMessage VALUES "
       "('a\xEF\xBF\xBD" "b')"},
      {"/telo/StreamProducer/insert?" + id, "Not an insert statement: "},
      {"/telo/StreamProducer/insert?" + id + "&insert=" + escape("DELETE FROM t"),
       "Not an insert statement: DELETE FROM t"},
      {"/telo/StreamProducer/insert?" + id + "&insert=" + escape("INSERT into other VALUES (1)"),
       "Table hasn't been declared: other"},
      {"/telo/StreamProducer/insert?" + id + "&insert=" + escape("INSERT into tarnJobExOutMessage VALUES ('a')"),
       "Column count doesn't match value count: INSERT into tarnJobExOutMessage VALUES ('a')"},
      {"/telo/StreamProducer/insert?" + id + "&insert=" + escape(record("1", "8")),
       "Invalid tuple: " + record("1", "8")},
      {"/telo/StreamProducer/insert?" + id + "&insert=" +
           escape("INSERT into tarnJobExOutMessage (nosuch) VALUES ('a')"),
       "Tuple check failure -> unknown column name defined on insert. INSERT into "
       "tarnJobExOutMessage (nosuch) VALUES ('a')"},
  };
  // Each refusal is an ordinary 200 answer whose report names the fault and echoes the value
  // received. Numbers too large for their type are covered too: connectionId=99999999999 counts as
  // non-integer, while terminationInterval=9999999999 gets a message of its own.
  for (const Case& c : cases) {
    const HttpAnswer answer = get(telod_.port(), c.target);
    EXPECT_EQ(answer.status, 200) << c.target;
    EXPECT_NE(answer.body.find("source=\"Servlet\" isRecoverable=\"false\""), std::string::npos)
        << c.target;
    EXPECT_EQ(reportMessage(answer.body), c.message) << c.target;
  }
  // No case may leave a row behind, including the inserts that got as far as the tuple checks.
  EXPECT_TRUE(values().empty());

  // A method other than GET is refused at the HTTP level with 405, yet the body still has a
  // report, and this one names the method before the path.
  const HttpAnswer post =
      exchange(telod_.port(), "POST /telo/StreamProducer/insert HTTP/1.1\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(reportMessage(post.body), "Unrecognised Servlet Path: POST /telo/StreamProducer/insert");
  // Bytes that form no request line get 400. The wording is left open; it is enough that a report
  // is present.
  const HttpAnswer garbage = exchange(telod_.port(), "\x01\x02 nonsense\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
  EXPECT_NE(reportMessage(garbage.body), "");
}

TEST_F(TelodCommands, StatementsOfOneInsertAreStoredAllOrNone) {
  create();
  declare();
  // The first statement is valid, but the second has job 8 and fails the predicate. The empty
  // table afterwards shows that the valid one was not kept either.
  EXPECT_EQ(reportMessage(insert({record("a"), record("b", "8")})), "Invalid tuple: " + record("b", "8"));
  EXPECT_TRUE(values().empty());
  EXPECT_EQ(reportMessage(insert({record("a"), record("b"), record("c")})), "");
  EXPECT_EQ(values(), (Rows{{"a"}, {"b"}, {"c"}}));

  // Without tuple checking the predicate is not applied; undeclaring ends
  // the right to insert.
  withId("setTupleChecking", "TupleChecking=false");
  // The same job 8 that was refused above is now accepted, because tuple checking is off.
  EXPECT_EQ(reportMessage(insert({record("d", "8")})), "");
  EXPECT_EQ(reportMessage(withId("undeclareTable", std::string("tableName=") + kTable)), "");
  EXPECT_EQ(reportMessage(insert({record("e")})), std::string("Table hasn't been declared: ") + kTable);
  // Undeclaring a second time is reported rather than ignored, with the same message an insert
  // gets.
  EXPECT_EQ(reportMessage(withId("undeclareTable", std::string("tableName=") + kTable)),
            std::string("Table hasn't been declared: ") + kTable);
  // Four rows are a, b and c from the one insert, plus d; e was refused after the undeclare.
  EXPECT_EQ(values().size(), 4u);
}

// The refused values are a zero byte, a byte that cannot occur in UTF-8, an overlong form of the
// slash, and an encoded surrogate (U+D800). Each is sent behind a valid statement, which must be
// refused with it.
TEST_F(TelodCommands, ValuesThatAreNotUtf8TextAreRefusedWholeCommand) {
  create();
  declare();
  // Such bytes break readers of the table; a shared database refuses them
  // too, so both engines answer alike.
  for (const std::string& value : {std::string("a\0b", 3), std::string("a\xff"),
                                   std::string("\xc0\xaf"), std::string("\xed\xa0\x80")}) {
    const std::string message = reportMessage(insert({record("fine"), record(value)}));
    // rfind with position 0 matches at the very start or not at all, so this is a prefix test. The
    // rest of the message echoes the bad bytes and is not compared.
    EXPECT_EQ(message.rfind("Invalid tuple: ", 0), 0u) << message;
  }
  EXPECT_TRUE(values().empty());
  // Valid sequences of two and four bytes must pass and come back byte for byte, so the check
  // above is not simply a refusal of everything outside ASCII.
  EXPECT_EQ(reportMessage(insert({record("\xc3\xa9t\xc3\xa9 \xf0\x9f\x8c\xb2")})), "");
  EXPECT_EQ(values(), (Rows{{"\xc3\xa9t\xc3\xa9 \xf0\x9f\x8c\xb2"}}));
}

TEST_F(TelodCommands, SqlInStatementsIsStoredAsDataOrRefused) {
  create();
  declare();
  ASSERT_EQ(reportMessage(insert({record("before")})), "");
  // Snapshot of the schema, taken once the table is in use. Comparing it at the end shows that
  // nothing was dropped, added or altered, which row checks alone would miss.
  const Rows tables = query(database_, "SELECT name, sql FROM sqlite_master ORDER BY name");

  // The part before the semicolon is a complete insert with seven values. It is the text after it
  // that makes the whole string be refused, so no part of it is run.
  const std::string trailing =
      "INSERT into tarnJobExOutMessage VALUES ('db.example','tarnDummyProducer','7','a','b','c',"
      "'1'); DROP TABLE tarnJobExOutMessage; --";
  EXPECT_EQ(reportMessage(insert({trailing})), "Not an insert statement: " + trailing);
  // Inside a quoted identifier a doubled quote stands for one quote, so the name runs on to the
  // last quote before VALUES. That long name is what the report echoes, and it differs from the
  // declared table.
  const std::string viaTable = "INSERT into \"tarnJobExOutMessage\"\"; DROP TABLE x; --\" VALUES ('a')";
  EXPECT_EQ(reportMessage(insert({viaTable})),
            "Table hasn't been declared: tarnJobExOutMessage\"; DROP TABLE x; --");
  EXPECT_EQ(reportMessage(withId("declareTable", "tableName=" + escape("tarnJobExOutMessage; DROP TABLE x") +
                                                     "&predicate=")),
            "Invalid tableName: tarnJobExOutMessage; DROP TABLE x");

  // Quotes, semicolons and comment marks inside a literal are its content.
  const std::string hostile = "x''); DROP TABLE tarnJobExOutMessage; --";
  // The doubled quote is one quote within the literal, so the literal does not end there. The
  // value stored is x'); DROP TABLE tarnJobExOutMessage; -- as plain text.
  EXPECT_EQ(reportMessage(insert({record(hostile)})), "");
  EXPECT_EQ(values(), (Rows{{"before"}, {"x'); DROP TABLE tarnJobExOutMessage; --"}}));
  EXPECT_EQ(query(database_, "SELECT name, sql FROM sqlite_master ORDER BY name"), tables);
}

// Shortens the 20 minutes given by create() to one second, then sends nothing for 2.2 seconds. The
// margin leaves time for the service to notice the expiry, and the answer is the same as after an
// explicit close.
TEST_F(TelodCommands, AnIdleInstanceEndsAfterItsTerminationInterval) {
  create();
  EXPECT_NE(withId("setTerminationInterval", "terminationInterval=1000").find(kEmpty),
            std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(reportMessage(withId("showSignOfLife")), "Object has been closed: " + std::to_string(id_));
}

TEST_F(TelodCommands, OversizedRequestsAreRefusedWithAReport) {
  // One size is moderately too long, the other is 3 MiB (3145728 bytes). Both must end in a
  // readable 414 answer with a report, not in a dropped connection.
  for (size_t size : {size_t(20000), size_t(3) << 20}) {
    const HttpAnswer answer =
        exchange(telod_.port(), "GET /telo/StreamProducer/insert?insert=" + std::string(size, 'a') +
                                    " HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.status, 414) << size;
    EXPECT_NE(reportMessage(answer.body), "") << size;
  }
  // The service still serves.
  create();
}

TEST_F(TelodCommands, ArbitraryRequestBytesNeverStopTheService) {
  create();
  declare();
  // The fixed seed gives the same byte sequence in each run, so a failure can be repeated.
  // Changing the order or number of random() calls changes all later requests.
  std::mt19937 random(20261218);
  // Characters that mean something to URL escapes, HTTP lines or SQL, so that the noise gets
  // deeper into the parsers than evenly random bytes would.
  const std::string alphabet = "%0123456789abcdefABCDEF'\"();,=&?/ \r\nINSERTintoVALUESWHERE";
  for (int i = 0; i < 200; ++i) {
    std::string noise;
    const size_t length = random() % 300;
    for (size_t k = 0; k < length; ++k) {
      // About one byte in four is drawn from all 256 values, zero included; the others come from
      // the alphabet.
      noise += (random() % 4 == 0) ? static_cast<char>(random() % 256)
                                   : alphabet[random() % alphabet.size()];
    }
    // The noise enters at three depths: as the whole request, unescaped in the query, and escaped
    // inside VALUES, where it passes the HTTP and URL layers unchanged and reaches the statement
    // parser.
    const std::string requests[] = {
        noise,
        "GET /telo/StreamProducer/insert?connectionId=" + std::to_string(id_) + "&insert=" + noise +
            " HTTP/1.1\r\nConnection: close\r\n\r\n",
        "GET /telo/StreamProducer/insert?connectionId=" + std::to_string(id_) + "&insert=" +
            escape("INSERT into tarnJobExOutMessage VALUES (" + noise + ")") +
            " HTTP/1.1\r\nConnection: close\r\n\r\n",
    };
    for (const std::string& request : requests) {
      const HttpAnswer answer = exchange(telod_.port(), request);
      // Noise need not form a complete request, so a status of 0 is let through. Any status that
      // does arrive must be one of the four expected.
      if (answer.status != 0) {
        EXPECT_TRUE(answer.status == 200 || answer.status == 400 || answer.status == 405 ||
                    answer.status == 414)
            << answer.raw;
      }
    }
  }
  // The instance made at the start must still answer, which shows that the process was not
  // restarted or its state lost along the way.
  EXPECT_NE(withId("showSignOfLife").find(kEmpty), std::string::npos);
}

TEST_F(TelodCommands, SilentClientsDoNotStopOthersFromBeingServed) {
  // Holds the connections open until the test ends; if they closed earlier, the commands below
  // would no longer compete with them.
  std::vector<std::unique_ptr<SilentConnection>> silent;
  for (int i = 0; i < 4; ++i) silent.emplace_back(new SilentConnection(telod_.port()));
  create();
  EXPECT_NE(withId("showSignOfLife").find(kEmpty), std::string::npos);
}

TEST(TelodLimits, AStalledClientHoldsTheOnlyWorkerOnlyForAWhile) {
  TelodProcess telod({"--threads", "1"});
  // Connects before the request is made so that it can take the single worker. The request is then
  // answered only if the worker gives up on the silent client.
  SilentConnection silent(telod.port());
  const HttpAnswer answer =
      get(telod.port(), "/p/createInstance?connectionId=0&terminationInterval=1000");
  EXPECT_NE(answer.body.find("<column>connectionId</column>"), std::string::npos) << answer.raw;
}

// Two clients at two loopback addresses: the one at its cap and guessing
// ids is refused and held back, the other is served as ever; the guesses
// past the allowance leave no request line each.
TEST(TelodLimits, AClientAtItsCapOrGuessingLeavesOthersServed) {
  testsupport::TempDir dir;
  const std::string logPath = dir.path() + "/telod.log";
  TelodProcess telod({"--max-instances-per-client", "2"}, logPath);
  auto create = [&](const char* from) {
    return get(telod.port(), "/p/createInstance?connectionId=0&terminationInterval=60000", from).body;
  };
  // Runs a command on an instance as the client at the given address and returns the report text,
  // empty if the command was accepted.
  auto on = [&](int id, const std::string& command, const char* from) {
    return reportMessage(
        get(telod.port(), "/p/" + command + "?connectionId=" + std::to_string(id), from).body);
  };
  // Returns 0 when the answer has no value, as with a refusal, so callers check for an id above 0.
  auto idOf = [](const std::string& body) {
    const size_t at = body.find("<value>");
    return at == std::string::npos ? 0 : std::atoi(body.c_str() + at + 7);
  };
  const int own = idOf(create("127.0.0.2"));
  ASSERT_GT(own, 0);
  // Second instance for this address, which fills its cap of 2; the next creation must be refused.
  ASSERT_GT(idOf(create("127.0.0.2")), 0);
  EXPECT_EQ(reportMessage(create("127.0.0.2")),
            "Cannot register producer: too many live instances for this client (2)");
  const int producer = idOf(create("127.0.0.1"));
  ASSERT_GT(producer, 0) << "another client was refused";

  // Relies on the client's own two instances having ids outside 1 to 30, since a guess that hit
  // one would be answered with its status.
  for (int guess = 1; guess <= 30; ++guess) {
    EXPECT_EQ(on(guess, "getStatus", "127.0.0.2"), "Object has been closed: " + std::to_string(guess));
  }
  // This id is live but belongs to the other address. The answer is the same as for an id that
  // does not exist, so it gives nothing away, and it counts as miss number 31.
  EXPECT_EQ(on(producer, "showSignOfLife", "127.0.0.2"), "Object has been closed: " + std::to_string(producer));
  // Being held back does not cut a client off from its own instance, and the owner of the guessed
  // one is not affected either.
  EXPECT_EQ(on(own, "showSignOfLife", "127.0.0.2"), "");
  EXPECT_EQ(on(producer, "showSignOfLife", "127.0.0.1"), "");

  // Stopping the service first means the log is complete when it is read.
  const int status = telod.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream log(logPath);
  int missLines = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(" 127.0.0.2:") != std::string::npos &&
        line.find("Object has been closed") != std::string::npos) {
      ++missLines;
    }
  }
  // Of the 31 misses, the first 20 get a request line of their own; the other 11 are past the
  // allowance.
  EXPECT_EQ(missLines, 20);
}

TEST_F(TelodCommands, ConcurrentProducersAllGetTheirRowsStored) {
  const int kProducers = 8;
  const int kInserts = 25;
  std::vector<std::thread> threads;
  // One slot per thread, and each thread writes to its own slot alone, so no lock is needed. The
  // slots are read after the joins.
  std::vector<int> failures(kProducers, 0);
  for (int p = 0; p < kProducers; ++p) {
    // p is captured by value because the loop goes on changing it while the threads run. The ids
    // are kept in local variables, since the fixture's id_ would be shared among the threads.
    threads.emplace_back([&, p] {
      const uint16_t port = telod_.port();
      const std::string created =
          get(port, "/telo/p/createInstance?connectionId=0&terminationInterval=60000").body;
      const size_t at = created.find("<value>");
      if (at == std::string::npos) {
        ++failures[p];
        return;
      }
      const std::string id = "connectionId=" + std::to_string(std::stoi(created.substr(at + 7)));
      // Jobs 100 to 107, one for each producer, so that every tuple meets its own producer's
      // predicate and the rows can be counted per producer later. A failed declareTable shows up
      // as failed inserts.
      const std::string job = std::to_string(100 + p);
      get(port, "/telo/p/declareTable?" + id + "&tableName=" + kTable + "&predicate=" +
                    escape("tarnJobId=" + job));
      for (int i = 0; i < kInserts; ++i) {
        const std::string body =
            get(port, "/telo/p/insert?" + id + "&insert=" + escape(record(std::to_string(i), job))).body;
        if (body.find(kEmpty) == std::string::npos) ++failures[p];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(failures[p], 0) << p;
  // Answers alone could hide lost or doubled rows, so the database is counted as well: 8 groups of
  // 25 rows, 200 in all.
  const Rows counts = query(database_,
                            "SELECT tarnJobId, count(*) FROM tarnJobExOutMessage GROUP BY tarnJobId");
  ASSERT_EQ(counts.size(), static_cast<size_t>(kProducers));
  for (const auto& row : counts) EXPECT_EQ(row[1], std::to_string(kInserts)) << row[0];
}

TEST_F(TelodCommands, StopsCleanlyOnSigtermWithTheDataKept) {
  create();
  declare();
  ASSERT_EQ(reportMessage(insert({record("kept")})), "");
  // The rows are read after the process has ended, so they must be in the file and not merely held
  // by the service. WIFEXITED also rules out death by the signal itself.
  const int status = telod_.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(values(), (Rows{{"kept"}}));
}

TEST(TelodLimits, StopsCleanlyOnSigint) {
  TelodProcess telod;
  const int status = telod.stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A stop signal that arrives as soon as the service reports that it listens
// (before its accept loop has begun) still stops it. The services run on one
// CPU, which makes that early arrival likely.
TEST(TelodLimits, StopsOnASignalSentAsSoonAsItListens) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Picks the lowest CPU this process may use. A fixed number such as 0 might lie outside the
  // allowed set, and setting the affinity would then fail.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // Child processes inherit the affinity, so services started from here on share this CPU with the
  // test.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Repeated because the outcome depends on timing and a single run could miss the early moment.
  // The check inside does not end the test on failure, so the affinity is still restored
  // afterwards.
  for (int i = 0; i < 10; ++i) {
    TelodProcess telod;
    const int status = telod.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i << ": " << status;
  }
  // Without this, later tests in the same process and the services they start would stay confined
  // to one CPU.
  sched_setaffinity(0, sizeof saved, &saved);
}

}  // namespace
}  // namespace servicetest
