// CommandHandler::handle in process: a table of targets and the answers
// they must get, with an in-memory database. The front end's own tests run
// over HTTP (CommandTest).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "registry/ClientKey.h"
#include "commands/CommandHandler.h"
#include "engines/Engine.h"
#include "commands/GuessLimiter.h"
#include "registry/ProducerRegistry.h"
#include "storage/Storage.h"
#include <zaminfo/common/TELOException.h>

namespace telod {
namespace {

// The answer of commands that succeed but have nothing to return. Tests search for it inside the
// body, which may hold more around it.
const std::string kEmpty = "<resultSet/>";

class Handler : public ::testing::Test {
 protected:
  Handler()
      : served_(Engine::forDatabase(":memory:")
                    ->serve(std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql")),
        storage_(*served_.storage),
        registry_(*served_.registry),
        handler_(storage_, registry_) {}

  // The checks here don't stop the test, so a failed creation still returns whatever id the answer
  // holds; a caller that depends on the id has to assert it. Without an argument the instance
  // belongs to no identity.
  int create(const std::string& identity = "") {
    const CommandHandler::Answer a =
        handler_.handle("/t/createInstance?connectionId=0&terminationInterval=60000", Client{identity, ""});
    EXPECT_FALSE(a.failed) << a.message;
    EXPECT_EQ(a.command, "createInstance");
    return a.instanceId;
  }

  // Members are initialised in the order of declaration, and the references and the handler are
  // made from served_. It must therefore stay first, which also means that it is destroyed last.
  Engine::Served served_;
  Storage& storage_;
  ProducerRegistry& registry_;
  CommandHandler handler_;
};

// Already percent-encoded, with %20 for a space and %27 for a quote, since the handler takes a raw
// target. For job 1 it decodes to INSERT into tarnJobExOutMessage VALUES
// ('h','d','1','g','n','v','1'). The job itself is not escaped, so it must be plain text.
std::string record(const std::string& job) {
  return "INSERT%20into%20tarnJobExOutMessage%20VALUES%20(%27h%27,%27d%27,%27" + job +
         "%27,%27g%27,%27n%27,%27v%27,%271%27)";
}

// The cases run in order against one instance and build on each other: a setter comes before its
// getter, the two inserted rows explain the count of 2 in getStatus, and an insert after
// undeclareTable is refused. Moving or removing a case can change the answers of those after it.
TEST_F(Handler, EveryCommandAnswersFromTheTable) {
  const int id = create();
  ASSERT_GT(id, 0);
  const std::string with = "connectionId=" + std::to_string(id);
  // The expected text is searched for in the escaped body, which is why an apostrophe appears as
  // &apos; in it.
  struct Case {
    std::string target;
    std::string command;   // as logged; "" when none was recognised
    std::string contains;  // in the body
    bool failed;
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
  // The path is decoded before the command is looked up, so "in%73ert" is insert, whereas "Insert"
  // and "insert/" match nothing. Only the last element of the path names the command; what
  // precedes it varies from case to case.
  for (const Case& c : cases) {
    const CommandHandler::Answer a = handler_.handle(c.target);
    EXPECT_EQ(a.command, c.command) << c.target;
    EXPECT_NE(a.body.find(c.contains), std::string::npos) << c.target << "\n" << a.body;
    EXPECT_EQ(a.failed, c.failed) << c.target << " " << a.message;
    EXPECT_EQ(a.storedRows, c.rows) << c.target;
    // A recognised command reports the instance it was aimed at even when it fails, as for the
    // unknown id 12. An unrecognised path makes no such promise, so it is not checked.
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
  // The prepared answer is not final: it carries the rows still to be stored, and the caller must
  // store them and then call finishInsert with the outcome. handle(), used by the other tests,
  // gives the finished answer in one call.
  CommandHandler::Answer prepared =
      handler_.prepare("/x/insert?" + with + "&insert=" + record("1") + "&insert=" + record("2"));
  ASSERT_EQ(prepared.unstored.size(), 2u);
  EXPECT_FALSE(prepared.failed);
  // A copy goes to the storage, so that the prepared answer still has its own rows when
  // finishInsert receives it.
  std::vector<Storage::Row> rows = prepared.unstored;
  storage_.insert(rows);
  // A null exception pointer means that the storage succeeded; only now does the answer count the
  // two rows.
  const CommandHandler::Answer stored = handler_.finishInsert(prepared, nullptr);
  EXPECT_FALSE(stored.failed);
  EXPECT_EQ(stored.storedRows, 2u);
  EXPECT_NE(stored.body.find(kEmpty), std::string::npos);
  // The instance's status shows the two rows as well, so finishing the insert and the instance's
  // own count agree.
  EXPECT_NE(handler_.handle("/x/getStatus?" + with).body.find("<value>2</value></row>"),
            std::string::npos);

  CommandHandler::Answer again = handler_.prepare("/x/insert?" + with + "&insert=" + record("3"));
  // These rows are never given to the storage. The exception stands in for its failure, and its
  // message must reach the client while the number of stored rows stays 0.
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
  // Two kinds of stranger are tried, a client without an identity and one with a different
  // identity. Each sends all the commands below, which include ones that would change or end the
  // instance.
  for (const std::string& stranger : {std::string(), std::string("/CN=other")}) {
    for (const std::string& command :
         {"setTerminationInterval?" + with + "&terminationInterval=5", "disconnect?" + with,
          "reconnect?" + with, "close?" + with, "getStatus?" + with,
          "declareTable?" + with + "&tableName=tarnJobExOutMessage&predicate="}) {
      const CommandHandler::Answer a = handler_.handle("/p/" + command, Client{stranger, ""});
      EXPECT_TRUE(a.failed) << command;
      // The whole message is compared: it names the instance the caller asked for and nothing
      // about who holds it.
      EXPECT_EQ(a.message, refused) << command;
      EXPECT_EQ(a.body.find("owner"), std::string::npos) << command;
    }
  }
  // Shows that the refused commands had no effect: the interval is still 60000 after the attempts
  // to set it to 5, and the instance is still there after the attempts to close it.
  EXPECT_NE(handler_.handle("/p/getTerminationInterval?" + with, Client{owner, ""}).body.find("<value>60000</value>"),
            std::string::npos);
  EXPECT_FALSE(handler_.handle("/p/close?" + with, Client{owner, ""}).failed);
  // Without an identity at creation, anyone may drive the instance.
  const int open = create();
  EXPECT_FALSE(handler_.handle("/p/close?connectionId=" + std::to_string(open), Client{"/CN=x", ""}).failed);
}

// Limits as small as the command line may set them.
class LimitedHandler : public ::testing::Test {
 protected:
  // The values are small enough for a test to reach each limit in a few calls: the fourth
  // instance, an interval over 5000 ms and the sixth miss.
  static CommandHandler::Limits limits() {
    CommandHandler::Limits limits;
    limits.maxInstancesPerClient = 3;
    limits.maxTerminationIntervalMs = 5000;
    limits.guessing.misses = 5;
    return limits;
  }
  LimitedHandler()
      : served_(Engine::forDatabase(":memory:")
                    ->serve(std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql")),
        handler_(*served_.storage, *served_.registry, limits(), nullptr) {}

  // The interval is passed as text and goes into the target unchanged, so a test can ask for more
  // than the ceiling.
  CommandHandler::Answer create(const Client& client, const std::string& ms = "60000") {
    return handler_.handle("/t/createInstance?connectionId=0&terminationInterval=" + ms, client);
  }
  int created(const Client& client) {
    const CommandHandler::Answer a = create(client);
    EXPECT_FALSE(a.failed) << a.message;
    return a.instanceId;
  }
  // The extra text is appended as it stands, so it must start with "&" and already be escaped.
  CommandHandler::Answer on(int id, const std::string& command, const Client& client,
                            const std::string& more = "") {
    return handler_.handle("/t/" + command + "?connectionId=" + std::to_string(id) + more, client);
  }

  Engine::Served served_;
  CommandHandler handler_;
};

TEST_F(LimitedHandler, AClientAtItsCapIsRefusedWhileOthersStillCreate) {
  const Client first{"", "127.0.0.1"};
  // This is the IPv4 address written in its IPv6-mapped form, as a socket that serves both
  // protocols reports it. If it counted separately, one client could hold twice its share.
  const Client mapped{"", "::ffff:127.0.0.1"};  // the same client
  const int closing = created(first);
  created(first);
  // The third instance, and the cap is 3: two were made under the plain address and this one under
  // the mapped form. The next creation is refused under either.
  created(mapped);
  const CommandHandler::Answer refused = create(first);
  EXPECT_TRUE(refused.failed);
  EXPECT_EQ(refused.message, "Cannot register producer: too many live instances for this client (3)");
  EXPECT_EQ(create(mapped).message, refused.message);
  // The refusal must come before anything is registered, so the registry still holds exactly the
  // three.
  EXPECT_EQ(served_.registry->liveCount(), 3u) << "a refused creation made something";

  // Another address, and an identity at the same address, are clients of
  // their own.
  EXPECT_GT(created({"", "127.0.0.2"}), 0);
  EXPECT_GT(created({"/CN=owner", "127.0.0.1"}), 0);
  // An instance that ends makes room.
  EXPECT_FALSE(on(closing, "close", first).failed);
  // Closing one left two, so this creation succeeds and brings the client back to three; the one
  // after it is refused again.
  EXPECT_GT(created(first), 0);
  EXPECT_TRUE(create(first).failed);
}

TEST_F(LimitedHandler, ALongerTerminationIntervalIsKeptAsTheCeiling) {
  const Client client{"", "127.0.0.1"};
  // The largest 32-bit signed value. The creation succeeds, and the interval in force becomes the
  // ceiling of 5000.
  const CommandHandler::Answer a = create(client, "2147483647");
  ASSERT_FALSE(a.failed) << a.message;
  const int id = a.instanceId;
  struct Case {
    std::string asked;  // "" to read what is in force after creation
    // The cases run in order on one instance. 5000 is kept as the ceiling itself, 5001 is the
    // first value cut to it, and 3000 and 1 show that lower values are left alone and that an
    // earlier cut doesn't stick.
    std::string inForce;
  } const cases[] = {{"", "5000"}, {"3000", "3000"}, {"5000", "5000"}, {"5001", "5000"},
                     {"2147483647", "5000"}, {"1", "1"}};
  for (const Case& c : cases) {
    if (!c.asked.empty()) {
      ASSERT_FALSE(on(id, "setTerminationInterval", client, "&terminationInterval=" + c.asked).failed);
    }
    // The interval is read in two ways, since getTerminationInterval and getStatus must both
    // report the value in force and not the one asked for.
    EXPECT_NE(on(id, "getTerminationInterval", client).body.find("<value>" + c.inForce + "</value>"),
              std::string::npos)
        << c.asked;
    EXPECT_NE(on(id, "getStatus", client).body.find("<value>" + c.inForce + "</value>"),
              std::string::npos)
        << c.asked;
  }
}

// The misses past the allowance answer as misses do, but out of the
// request log; the guesser then learns nothing from instances that are not
// its own, while its own, and every other client, are served as before.
TEST_F(LimitedHandler, AGuessingClientIsHeldToItsOwnInstancesAndNobodyElseIs) {
  const Client producer{"", "127.0.0.1"};
  const Client guesser{"", "127.0.0.9"};
  const int theirs = created(producer);
  const int own = created(guesser);
  // Nine guesses against an allowance of five: 1 to 5 are logged and 6 to 9 are not. The message
  // is the same throughout, so the client can't tell from it when the limit was reached.
  for (int guess = 1; guess <= 9; ++guess) {
    const CommandHandler::Answer a = on(guess, "getStatus", guesser);
    EXPECT_EQ(a.message, "Object has been closed: " + std::to_string(guess));
    EXPECT_EQ(a.logged, guess <= 5) << guess;
  }
  // This instance exists, yet each command gets the answer for one that doesn't, so a lucky guess
  // looks like any other. For insert the answer also has to come before the statement is examined,
  // as "x" would otherwise bring "Not an insert statement".
  for (const char* command : {"getStatus", "showSignOfLife", "close", "insert"}) {
    const CommandHandler::Answer a = on(theirs, command, guesser, "&insert=x");
    EXPECT_EQ(a.message, "Object has been closed: " + std::to_string(theirs)) << command;
    EXPECT_FALSE(a.logged) << command;
  }
  EXPECT_FALSE(on(own, "showSignOfLife", guesser).failed);
  EXPECT_FALSE(on(own, "getStatus", guesser).failed);
  // Also proves that the guesser's close did nothing, since the producer's instance still answers.
  EXPECT_FALSE(on(theirs, "getStatus", producer).failed) << "the producer's instance was touched";

  // A producer back after its instance ended: one miss, a new instance.
  const Client back{"", "127.0.0.3"};
  // A single miss is well within the allowance, so it is logged as usual and has no further effect
  // on this client.
  const CommandHandler::Answer gone = on(theirs + 1, "showSignOfLife", back);
  EXPECT_EQ(gone.message, "Object has been closed: " + std::to_string(theirs + 1));
  EXPECT_TRUE(gone.logged);
  const int fresh = created(back);
  EXPECT_FALSE(on(fresh, "showSignOfLife", back).failed);
  // The instance was created without an identity, so other clients may use it. That this one gets
  // through shows that the guesser was turned away for its misses and not because the instance
  // belongs to someone else.
  EXPECT_FALSE(on(theirs, "showSignOfLife", back).failed) << "a client that missed once is held";
}

}  // namespace
}  // namespace telod
