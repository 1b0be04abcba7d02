// CommandHandler::handle in process: a table of targets and the answers
// they must get, with an in-memory database. The front end's own tests run
// over HTTP (CommandTest).
#include <gtest/gtest.h>

#include <memory>

#include "CommandHandler.h"
#include "ProducerRegistry.h"
#include "ServiceOptions.h"
#include "ServiceText.h"
#include "Storage.h"
#include <zaminfo/common/TELOException.h>

namespace telod {
namespace {

// The result set in the body of a command that succeeds but has no rows to return.
const std::string kEmpty = "<resultSet/>";

// Gives each test a handler over its own in-memory SQLite database, with the schema loaded from
// the service's tables.sql. The registry is made by the storage and the handler is built on both,
// so the order of the members matters: handler_ is constructed last and destroyed first.
class Handler : public ::testing::Test {
 protected:
  Handler()
      : storage_(Storage::open(":memory:", std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql")),
        registry_(storage_->newRegistry()),
        handler_(*storage_, *registry_) {}

  // Creates an instance and returns its id, which the tests put into later targets as
  // connectionId. An empty identity leaves the instance unbound. The interval of 60000 is the
  // value the tests read back with getTerminationInterval.
  int create(const std::string& identity = "") {
    const CommandHandler::Answer a =
        handler_.handle("/t/createInstance?connectionId=0&terminationInterval=60000", identity);
    EXPECT_FALSE(a.failed) << a.message;
    EXPECT_EQ(a.command, "createInstance");
    return a.instanceId;
  }

  std::unique_ptr<Storage> storage_;
  std::unique_ptr<ProducerRegistry> registry_;
  CommandHandler handler_;
};

// The statement is already percent-encoded, %20 for a space and %27 for a quote, because it goes
// straight into a target's query. The job is inserted unencoded, so it must be plain characters
// such as digits.
std::string record(const std::string& job) {
  return "INSERT%20into%20tarnJobExOutMessage%20VALUES%20(%27h%27,%27d%27,%27" + job +
         "%27,%27g%27,%27n%27,%27v%27,%271%27)";
}

// The rows run in order against one instance, and many depend on those before them: a getter reads
// what the setter above it stored, the insert needs the declareTable, and showSignOfLife fails
// between disconnect and reconnect. Moving or removing a row can therefore break later ones. The
// path before the last slash doesn't matter, and the command name is percent-decoded before it is
// matched, so in%73ert is insert.
TEST_F(Handler, EveryCommandAnswersFromTheTable) {
  const int id = create();
  ASSERT_GT(id, 0);
  const std::string with = "connectionId=" + std::to_string(id);
  struct Case {
    std::string target;
    std::string command;   // as logged; "" when none was recognised
    std::string contains;  // in the body
    bool failed;
    // Rows this one request stored, not a running total: 2 for the insert with two records, 0 for
    // the getStatus after it.
    size_t rows;
  } const cases[] = {
      {"/a/b/getTerminationInterval?" + with, "getTerminationInterval",
       "<column>terminationInterval</column></rowMetaData><row><value>60000</value>", false, 0},
      {"/x/setTerminationInterval?" + with + "&terminationInterval=5000", "setTerminationInterval",
       kEmpty, false, 0},
      {"/x/getTerminationInterval?" + with, "getTerminationInterval", "<value>5000</value>", false, 0},
      {"/x/setMinRetentionPeriod?" + with + "&minRetentionPeriod=7", "setMinRetentionPeriod",
       kEmpty, false, 0},
      {"/x/getMinRetentionPeriod?" + with, "getMinRetentionPeriod", "<value>7</value>", false, 0},
      {"/x/setMaxBufferSize?" + with + "&maxBufferSize=17", "setMaxBufferSize", kEmpty, false, 0},
      {"/x/getMaxBufferSize?" + with, "getMaxBufferSize", "<value>17</value>", false, 0},
      {"/x/setTupleChecking?" + with + "&TupleChecking=FALSE", "setTupleChecking", kEmpty, false, 0},
      {"/x/getTupleChecking?" + with, "getTupleChecking", "<value>false</value>", false, 0},
      {"/x/setAutoInsertTimestamp?" + with + "&AutoInsertTimestamp=true", "setAutoInsertTimestamp",
       kEmpty, false, 0},
      {"/x/getAutoInsertTimestamp?" + with, "getAutoInsertTimestamp", "<value>true</value>", false, 0},
      {"/x/declareAsArchiver?" + with, "declareAsArchiver", kEmpty, false, 0},
      {"/x/declareTable?" + with + "&tableName=tarnJobExOutMessage&predicate=", "declareTable",
       kEmpty, false, 0},
      {"/x/insert?" + with + "&insert=" + record("1") + "&insert=" + record("2"), "insert", kEmpty,
       false, 2},
      {"/x/getStatus?" + with, "getStatus", "<value>tarnJobExOutMessage</value><value>2</value>",
       false, 0},
      {"/x/showSignOfLife?" + with, "showSignOfLife", kEmpty, false, 0},
      {"/x/disconnect?" + with, "disconnect", kEmpty, false, 0},
      {"/x/showSignOfLife?" + with, "showSignOfLife", "APIBase has been disconnected", true, 0},
      {"/x/reconnect?" + with, "reconnect", kEmpty, false, 0},
      {"/x/undeclareTable?" + with + "&tableName=tarnJobExOutMessage", "undeclareTable", kEmpty,
       false, 0},
      {"/x/insert?" + with + "&insert=" + record("3"), "insert",
       "Table hasn&apos;t been declared: tarnJobExOutMessage", true, 0},
      // Names close to a command's are no command: nothing falls through.
      {"/x/insertx?" + with, "", "Unrecognised Servlet Path: /x/insertx", true, 0},
      {"/x/Insert?" + with, "", "Unrecognised Servlet Path: /x/Insert", true, 0},
      {"/x/insert/?" + with, "", "Unrecognised Servlet Path: /x/insert/", true, 0},
      {"/x/?" + with, "", "Unrecognised Servlet Path: /x/", true, 0},
      {"/x/in%73ert?" + with + "&insert=x", "insert", "Not an insert statement: x", true, 0},
      {"/x/getStatus?connectionId=12", "getStatus", "Object has been closed: 12", true, 0},
      // A raw "?" inside the query is part of a value.
      {"/x/setMaxBufferSize?" + with + "&maxBufferSize=3?", "setMaxBufferSize",
       "Non-integer parameter: maxBufferSize=3?", true, 0},
      {"/x/close?" + with, "close", kEmpty, false, 0},
      {"/x/close?" + with, "close", "Object has been closed: " + std::to_string(id), true, 0},
  };
  for (const Case& c : cases) {
    const CommandHandler::Answer a = handler_.handle(c.target);
    EXPECT_EQ(a.command, c.command) << c.target;
    EXPECT_NE(a.body.find(c.contains), std::string::npos) << c.target << "\n" << a.body;
    EXPECT_EQ(a.failed, c.failed) << c.target << " " << a.message;
    EXPECT_EQ(a.storedRows, c.rows) << c.target;
    // A recognised command must report an instance id even when it fails, as with connectionId 12,
    // which belongs to no open instance. An unrecognised path is exempt.
    if (!c.command.empty()) {
      EXPECT_NE(a.instanceId, 0) << c.target;
    }
  }
}

// The front end's path: an insert's rows come back unstored, and the answer
// is given once the storage has spoken.
TEST_F(Handler, APreparedInsertIsAnsweredWhenStored) {
  const int id = create();
  const std::string with = "connectionId=" + std::to_string(id);
  handler_.handle("/x/declareTable?" + with + "&tableName=tarnJobExOutMessage&predicate=");
  CommandHandler::Answer prepared =
      handler_.prepare("/x/insert?" + with + "&insert=" + record("1") + "&insert=" + record("2"));
  // This must stop the test on a mismatch, because the steps after it store these rows and count
  // them.
  ASSERT_EQ(prepared.unstored.size(), 2u);
  EXPECT_FALSE(prepared.failed);
  // The storage gets a copy, so prepared still holds its two rows when it is passed to
  // finishInsert.
  std::vector<Storage::Row> rows = prepared.unstored;
  storage_->insert(rows);
  // A null exception pointer means the storage succeeded; the answer then counts both rows as
  // stored.
  const CommandHandler::Answer stored = handler_.finishInsert(prepared, nullptr);
  EXPECT_FALSE(stored.failed);
  EXPECT_EQ(stored.storedRows, 2u);
  EXPECT_NE(stored.body.find(kEmpty), std::string::npos);
  // The count of inserted tuples is the last value in the status row, hence the closing row tag in
  // the search text.
  EXPECT_NE(handler_.handle("/x/getStatus?" + with).body.find("<value>2</value></row>"),
            std::string::npos);

  CommandHandler::Answer again = handler_.prepare("/x/insert?" + with + "&insert=" + record("3"));
  // Stands in for a storage that failed: the row is never stored, and the exception is handed over
  // as the result. Its message must reach the client in the body, with no rows counted.
  const CommandHandler::Answer refused = handler_.finishInsert(
      again, std::make_exception_ptr(zam::info::TELOException("disk on fire", "ProducerException",
                                                             "Servlet", false)));
  EXPECT_TRUE(refused.failed);
  EXPECT_EQ(refused.storedRows, 0u);
  EXPECT_NE(refused.body.find("<message>disk on fire</message>"), std::string::npos);
  // Other commands come back whole.
  EXPECT_TRUE(handler_.prepare("/x/showSignOfLife?" + with).unstored.empty());
}

// Bound to its creator's identity: every other identity (or none) gets a
// report without the owner's name, and nothing changes.
TEST_F(Handler, ABoundInstanceAnswersOnlyItsClient) {
  const std::string owner = "/CN=owner";
  const int id = create(owner);
  const std::string with = "connectionId=" + std::to_string(id);
  const std::string refused = "Instance is bound to another client: " + std::to_string(id);
  // An empty identity is tried as well as a different one, because a client without any must be
  // refused just the same.
  for (const std::string& stranger : {std::string(), std::string("/CN=other")}) {
    // Six commands for each of two strangers, all on one instance. If close or disconnect took
    // effect, the commands after it would fail with another message than the expected refusal.
    for (const std::string& command :
         {"setTerminationInterval?" + with + "&terminationInterval=5", "disconnect?" + with,
          "reconnect?" + with, "close?" + with, "getStatus?" + with,
          "declareTable?" + with + "&tableName=tarnJobExOutMessage&predicate="}) {
      const CommandHandler::Answer a = handler_.handle("/p/" + command, stranger);
      EXPECT_TRUE(a.failed) << command;
      EXPECT_EQ(a.message, refused) << command;
      EXPECT_EQ(a.body.find("owner"), std::string::npos) << command;
    }
  }
  // The interval is still the 60000 set at creation, not the 5 the strangers asked for, so the
  // refused commands left it alone.
  EXPECT_NE(handler_.handle("/p/getTerminationInterval?" + with, owner).body.find("<value>60000</value>"),
            std::string::npos);
  EXPECT_FALSE(handler_.handle("/p/close?" + with, owner).failed);
  // Without an identity at creation, anyone may drive the instance.
  const int open = create();
  EXPECT_FALSE(handler_.handle("/p/close?connectionId=" + std::to_string(open), "/CN=x").failed);
}

// Times are either whole epoch seconds or a UTC date with an optional time; an offset such as
// +01:00, a trailing space or a day that doesn't exist is refused. A date alone means midnight:
// 1797552000 for 2026-12-18, and ten hours of 3600 seconds later 1797588000.
TEST(TelodText, ReadsTimesAndNumbersStrictly) {
  struct Case {
    const char* text;
    bool ok;
    long long seconds;
  } const cases[] = {
      {"0", true, 0},
      {"1797600000", true, 1797600000},
      {"2026-12-18T10:00:00Z", true, 1797588000},
      {"2026-12-18 10:00:00", true, 1797588000},
      {"2026-12-18", true, 1797552000},
      {"2026-02-31", false, 0},
      {"2026-12-18T25:00:00Z", false, 0},
      {"2026-12-18T10:00:00+01:00", false, 0},
      {"12 ", false, 0},
      {"yesterday", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value no row expects, so a parse that reports success without setting it fails
    // the comparison, even for the row that expects 0.
    long long seconds = -1;
    EXPECT_EQ(ServiceText::parseTime(c.text, seconds), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
  }
  EXPECT_EQ(ServiceText::utc(1797588000), "2026-12-18 10:00:00Z");
  // The hash must be repeatable and tell neighbouring numbers apart, and its text must not contain
  // the number it was made from.
  EXPECT_EQ(ServiceText::shortHash(12345), ServiceText::shortHash(12345));
  EXPECT_NE(ServiceText::shortHash(12345), ServiceText::shortHash(12346));
  EXPECT_EQ(ServiceText::shortHash(12345).find("12345"), std::string::npos);
}

// Each row is a command line without the program name, with the exact error it must give. Values
// may follow an option as the next word or after an equals sign, and a short option is reported
// under its long name: -p without a value complains about --port.
TEST(TelodOptions, ReadsBothSpellingsAndRefusesBadValues) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" when accepted
  } const cases[] = {
      {{"--port=8081", "-t", "3", "--max-connections", "7", "--log-level=debug"}, ""},
      {{"--port"}, "missing value after --port"},
      {{"-p"}, "missing value after --port"},
      {{"--port=70000"}, "bad port: 70000"},
      {{"--threads=0"}, "bad thread count: 0"},
      {{"--log-level", "loud"}, "bad log level: loud (quiet, info or debug)"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"extra"}, "unexpected argument extra"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--jobs-page"}, "--jobs-page needs --db (the page reads the database file)"},
      {{"show", "db"}, "show takes a database and a table"},
      {{"show", "db", "t", "--since", "soon"},
       "bad time: soon (ISO 8601 UTC such as 2026-12-18T10:00:00Z, or epoch seconds)"},
      {{"jobs", "db", "--job", "1"}, "--job does not go with this form of the command"},
      {{"show", "db", "t", "--job=4", "--since=2026-12-18"}, ""},
      {{"--trusted-proxy", "10.0.0.10", "--trusted-proxy=2001:db8::10"}, ""},
      {{"--trusted-proxy=balancer.example"},
       "bad trusted proxy address: balancer.example (a numeric IPv4 or IPv6 address)"},
      {{"--trusted-proxy=10.0.0.0/8"},
       "bad trusted proxy address: 10.0.0.0/8 (a numeric IPv4 or IPv6 address)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words{"telod"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // The pointers refer into the strings of words, so they are taken only once that vector is
    // complete; adding to it afterwards could move the strings and leave them dangling.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    // New options for each row, so that nothing set by one command line shows up in the next.
    ServiceOptions options;
    std::string error;
    // Parsing must succeed exactly when the row expects no error, and the error text must then
    // stay empty.
    EXPECT_EQ(ServiceOptions::parse(static_cast<int>(argv.size()), argv.data(), options, error),
              c.error.empty())
        << c.args[0];
    EXPECT_EQ(error, c.error) << c.args[0];
    if (c.args[0] == "--port=8081") {
      EXPECT_EQ(options.port, 8081);
      EXPECT_EQ(options.threads, 3);
      EXPECT_EQ(options.maxConnections, 7);
      EXPECT_EQ(options.logLevel, ServiceOptions::LogLevel::Debug);
    }
    // Only the accepted row matches here, since the refused ones join option and value in one
    // word. Repeating the option adds to the list in the order given, and the two spellings can be
    // mixed.
    if (c.args[0] == "--trusted-proxy") {
      EXPECT_EQ(options.trustedProxies, (std::vector<std::string>{"10.0.0.10", "2001:db8::10"}));
    }
    // The other show rows are meant to fail, so only the accepted one has values to check. Its
    // date without a time becomes midnight UTC.
    if (c.args[0] == "show" && c.error.empty()) {
      EXPECT_EQ(options.job, "4");
      EXPECT_TRUE(options.hasSince);
      EXPECT_EQ(options.since, 1797552000);
    }
  }
}

}  // namespace
}  // namespace telod
