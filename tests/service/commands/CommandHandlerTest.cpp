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
#include "common/ServiceOptions.h"
#include "common/ServiceText.h"
#include "storage/Storage.h"
#include <zaminfo/common/TELOException.h>

namespace telod {
namespace {

const std::string kEmpty = "<resultSet/>";

class Handler : public ::testing::Test {
 protected:
  Handler()
      : served_(Engine::forDatabase(":memory:")
                    ->serve(std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql")),
        storage_(*served_.storage),
        registry_(*served_.registry),
        handler_(storage_, registry_) {}

  int create(const std::string& identity = "") {
    const CommandHandler::Answer a =
        handler_.handle("/t/createInstance?connectionId=0&terminationInterval=60000", Client{identity, ""});
    EXPECT_FALSE(a.failed) << a.message;
    EXPECT_EQ(a.command, "createInstance");
    return a.instanceId;
  }

  Engine::Served served_;
  Storage& storage_;
  ProducerRegistry& registry_;
  CommandHandler handler_;
};

std::string record(const std::string& job) {
  return "INSERT%20into%20tarnJobExOutMessage%20VALUES%20(%27h%27,%27d%27,%27" + job +
         "%27,%27g%27,%27n%27,%27v%27,%271%27)";
}

TEST_F(Handler, EveryCommandAnswersFromTheTable) {
  const int id = create();
  ASSERT_GT(id, 0);
  const std::string with = "connectionId=" + std::to_string(id);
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
  for (const Case& c : cases) {
    const CommandHandler::Answer a = handler_.handle(c.target);
    EXPECT_EQ(a.command, c.command) << c.target;
    EXPECT_NE(a.body.find(c.contains), std::string::npos) << c.target << "\n" << a.body;
    EXPECT_EQ(a.failed, c.failed) << c.target << " " << a.message;
    EXPECT_EQ(a.storedRows, c.rows) << c.target;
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
  ASSERT_EQ(prepared.unstored.size(), 2u);
  EXPECT_FALSE(prepared.failed);
  std::vector<Storage::Row> rows = prepared.unstored;
  storage_.insert(rows);
  const CommandHandler::Answer stored = handler_.finishInsert(prepared, nullptr);
  EXPECT_FALSE(stored.failed);
  EXPECT_EQ(stored.storedRows, 2u);
  EXPECT_NE(stored.body.find(kEmpty), std::string::npos);
  EXPECT_NE(handler_.handle("/x/getStatus?" + with).body.find("<value>2</value></row>"),
            std::string::npos);

  CommandHandler::Answer again = handler_.prepare("/x/insert?" + with + "&insert=" + record("3"));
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
  for (const std::string& stranger : {std::string(), std::string("/CN=other")}) {
    for (const std::string& command :
         {"setTerminationInterval?" + with + "&terminationInterval=5", "disconnect?" + with,
          "reconnect?" + with, "close?" + with, "getStatus?" + with,
          "declareTable?" + with + "&tableName=tarnJobExOutMessage&predicate="}) {
      const CommandHandler::Answer a = handler_.handle("/p/" + command, Client{stranger, ""});
      EXPECT_TRUE(a.failed) << command;
      EXPECT_EQ(a.message, refused) << command;
      EXPECT_EQ(a.body.find("owner"), std::string::npos) << command;
    }
  }
  EXPECT_NE(handler_.handle("/p/getTerminationInterval?" + with, Client{owner, ""}).body.find("<value>60000</value>"),
            std::string::npos);
  EXPECT_FALSE(handler_.handle("/p/close?" + with, Client{owner, ""}).failed);
  // Without an identity at creation, anyone may drive the instance.
  const int open = create();
  EXPECT_FALSE(handler_.handle("/p/close?connectionId=" + std::to_string(open), Client{"/CN=x", ""}).failed);
}

TEST(TelodClientKey, IsItsIdentityElseItsAddressOrItsNetwork) {
  struct Case {
    Client client;
    std::string key;
  } const cases[] = {
      {{"", "192.0.2.7"}, "address 192.0.2.7"},
      {{"", "::ffff:192.0.2.7"}, "address 192.0.2.7"},
      {{"", "2001:db8:1:2:aaaa::1"}, "address 2001:db8:1:2::/64"},
      {{"", "2001:db8:1:2:bbbb:cccc:dddd:9"}, "address 2001:db8:1:2::/64"},
      {{"", "2001:db8:1:3::1"}, "address 2001:db8:1:3::/64"},
      {{"/O=Grid/CN=Ann", "192.0.2.7"}, "identity /O=Grid/CN=Ann"},
      {{"/O=Grid/CN=Ann", "192.0.2.8"}, "identity /O=Grid/CN=Ann"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.client.key(), c.key) << c.client.address;
}

// Limits as small as the command line may set them.
class LimitedHandler : public ::testing::Test {
 protected:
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

  CommandHandler::Answer create(const Client& client, const std::string& ms = "60000") {
    return handler_.handle("/t/createInstance?connectionId=0&terminationInterval=" + ms, client);
  }
  int created(const Client& client) {
    const CommandHandler::Answer a = create(client);
    EXPECT_FALSE(a.failed) << a.message;
    return a.instanceId;
  }
  CommandHandler::Answer on(int id, const std::string& command, const Client& client,
                            const std::string& more = "") {
    return handler_.handle("/t/" + command + "?connectionId=" + std::to_string(id) + more, client);
  }

  Engine::Served served_;
  CommandHandler handler_;
};

TEST_F(LimitedHandler, AClientAtItsCapIsRefusedWhileOthersStillCreate) {
  const Client first{"", "127.0.0.1"};
  const Client mapped{"", "::ffff:127.0.0.1"};  // the same client
  const int closing = created(first);
  created(first);
  created(mapped);
  const CommandHandler::Answer refused = create(first);
  EXPECT_TRUE(refused.failed);
  EXPECT_EQ(refused.message, "Cannot register producer: too many live instances for this client (3)");
  EXPECT_EQ(create(mapped).message, refused.message);
  EXPECT_EQ(served_.registry->liveCount(), 3u) << "a refused creation made something";

  // Another address, and an identity at the same address, are clients of
  // their own.
  EXPECT_GT(created({"", "127.0.0.2"}), 0);
  EXPECT_GT(created({"/CN=owner", "127.0.0.1"}), 0);
  // An instance that ends makes room.
  EXPECT_FALSE(on(closing, "close", first).failed);
  EXPECT_GT(created(first), 0);
  EXPECT_TRUE(create(first).failed);
}

TEST_F(LimitedHandler, ALongerTerminationIntervalIsKeptAsTheCeiling) {
  const Client client{"", "127.0.0.1"};
  const CommandHandler::Answer a = create(client, "2147483647");
  ASSERT_FALSE(a.failed) << a.message;
  const int id = a.instanceId;
  struct Case {
    std::string asked;  // "" to read what is in force after creation
    std::string inForce;
  } const cases[] = {{"", "5000"}, {"3000", "3000"}, {"5000", "5000"}, {"5001", "5000"},
                     {"2147483647", "5000"}, {"1", "1"}};
  for (const Case& c : cases) {
    if (!c.asked.empty()) {
      ASSERT_FALSE(on(id, "setTerminationInterval", client, "&terminationInterval=" + c.asked).failed);
    }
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
  for (int guess = 1; guess <= 9; ++guess) {
    const CommandHandler::Answer a = on(guess, "getStatus", guesser);
    EXPECT_EQ(a.message, "Object has been closed: " + std::to_string(guess));
    EXPECT_EQ(a.logged, guess <= 5) << guess;
  }
  for (const char* command : {"getStatus", "showSignOfLife", "close", "insert"}) {
    const CommandHandler::Answer a = on(theirs, command, guesser, "&insert=x");
    EXPECT_EQ(a.message, "Object has been closed: " + std::to_string(theirs)) << command;
    EXPECT_FALSE(a.logged) << command;
  }
  EXPECT_FALSE(on(own, "showSignOfLife", guesser).failed);
  EXPECT_FALSE(on(own, "getStatus", guesser).failed);
  EXPECT_FALSE(on(theirs, "getStatus", producer).failed) << "the producer's instance was touched";

  // A producer back after its instance ended: one miss, a new instance.
  const Client back{"", "127.0.0.3"};
  const CommandHandler::Answer gone = on(theirs + 1, "showSignOfLife", back);
  EXPECT_EQ(gone.message, "Object has been closed: " + std::to_string(theirs + 1));
  EXPECT_TRUE(gone.logged);
  const int fresh = created(back);
  EXPECT_FALSE(on(fresh, "showSignOfLife", back).failed);
  EXPECT_FALSE(on(theirs, "showSignOfLife", back).failed) << "a client that missed once is held";
}

TEST(TelodGuessing, EachClientHeldBackIsLoggedOnceAWindowWithItsCount) {
  using Clock = GuessLimiter::Clock;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  std::vector<std::string> lines;
  GuessLimiter::Settings settings;
  settings.misses = 3;
  settings.clients = 4;
  GuessLimiter limiter(settings, [&](const std::string& line) { lines.push_back(line); });
  const std::string guesser = "address 192.0.2.1";
  const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

  for (int i = 0; i < 10; ++i) EXPECT_EQ(limiter.missed(guesser, t0 + milliseconds(i)), i < 3) << i;
  EXPECT_TRUE(limiter.held(guesser, t0 + seconds(1)));
  EXPECT_FALSE(limiter.held("address 192.0.2.2", t0 + seconds(1)));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.missed(guesser, t0 + seconds(30)));
  limiter.report(t0 + seconds(59));
  EXPECT_TRUE(lines.empty()) << lines[0];
  const std::string line = "guessing: " + guesser + " named 15 instances not live or not its own "
                           "in 60 s (more than 3): held to its own instances";
  limiter.report(t0 + seconds(61));
  EXPECT_EQ(lines, std::vector<std::string>{line});
  limiter.report(t0 + seconds(62));
  EXPECT_EQ(lines.size(), 1u);

  // Still held: the next window's line has that window's count.
  EXPECT_FALSE(limiter.missed(guesser, t0 + seconds(62)));
  EXPECT_FALSE(limiter.missed(guesser, t0 + seconds(63)));
  limiter.report(t0 + seconds(125));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" named 2 instances "), std::string::npos) << lines[1];

  // A window without a miss, and it is served as anyone.
  EXPECT_FALSE(limiter.held(guesser, t0 + seconds(124)));
  EXPECT_TRUE(limiter.missed(guesser, t0 + seconds(200)));
  limiter.report(t0 + seconds(400));
  EXPECT_EQ(lines.size(), 2u);

  // The table is bounded, and forgets clients a window after their last miss.
  for (int i = 0; i < 6; ++i) limiter.missed("address 198.51.100." + std::to_string(i), t0 + seconds(500));
  EXPECT_EQ(limiter.tracked(), 4u);
  limiter.missed("address 203.0.113.1", t0 + seconds(600));
  EXPECT_EQ(limiter.tracked(), 1u);
}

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
    long long seconds = -1;
    EXPECT_EQ(ServiceText::parseTime(c.text, seconds), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
  }
  EXPECT_EQ(ServiceText::utc(1797588000), "2026-12-18 10:00:00Z");
  EXPECT_EQ(ServiceText::shortHash(12345), ServiceText::shortHash(12345));
  EXPECT_NE(ServiceText::shortHash(12345), ServiceText::shortHash(12346));
  EXPECT_EQ(ServiceText::shortHash(12345).find("12345"), std::string::npos);
}

TEST(TelodOptions, ReadsBothSpellingsAndRefusesBadValues) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" when accepted
  } const cases[] = {
      {{"--port=8081", "-t", "3", "--max-connections", "7", "--log-level=debug",
        "--max-instances-per-client=4", "--max-termination-interval", "600"}, ""},
      {{"--max-instances-per-client", "0"}, "bad instance count: 0 (1 to 100000)"},
      {{"--max-termination-interval=2147484"},
       "bad termination interval: 2147484 (1 to 2147483 seconds)"},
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
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    ServiceOptions options;
    if (c.args.size() == 1 && c.error.empty()) {
      EXPECT_EQ(options.maxInstancesPerClient, 10000);
      EXPECT_EQ(options.maxTerminationSeconds, 86400);
    }
    std::string error;
    EXPECT_EQ(ServiceOptions::parse(static_cast<int>(argv.size()), argv.data(), options, error),
              c.error.empty())
        << c.args[0];
    EXPECT_EQ(error, c.error) << c.args[0];
    if (c.args[0] == "--port=8081") {
      EXPECT_EQ(options.port, 8081);
      EXPECT_EQ(options.threads, 3);
      EXPECT_EQ(options.maxConnections, 7);
      EXPECT_EQ(options.logLevel, ServiceOptions::LogLevel::Debug);
      EXPECT_EQ(options.maxInstancesPerClient, 4);
      EXPECT_EQ(options.maxTerminationSeconds, 600);
    }
    if (c.args[0] == "--trusted-proxy") {
      EXPECT_EQ(options.trustedProxies, (std::vector<std::string>{"10.0.0.10", "2001:db8::10"}));
    }
    if (c.args[0] == "show" && c.error.empty()) {
      EXPECT_EQ(options.job, "4");
      EXPECT_TRUE(options.hasSince);
      EXPECT_EQ(options.since, 1797552000);
    }
  }
}

}  // namespace
}  // namespace telod
