// telod replicas sharing one PostgreSQL database, alone and behind HAProxy:
// every replica serves every instance, nothing acknowledged is lost when a
// replica is killed or the database restarts. Each test starts its own
// private server (skipped, saying why, where none can be started).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "support/Balancer.h"
#include "engines/Engine.h"
#include "registry/ProducerRegistry.h"
#include "storage/Storage.h"
#include "support/ChildProcess.h"
#include "support/HttpProbe.h"
#include "support/TelodProcess.h"
#include "support/PostgresServer.h"
#include "support/TempDir.h"
#include <zaminfo/common/TELOException.h>

namespace servicetest {
namespace {

using Clock = std::chrono::steady_clock;

// The name as the schema and the requests spell it. The SQL in these tests writes it in lower
// case, as PostgreSQL folds an unquoted name: tarnJobExOutMessage and tarnjobexoutmessage are one
// table there, while a replica's answers and reports keep the mixed case.
const char* const kTable = "tarnJobExOutMessage";
// Found in the body of an answer, this is the sign of success for a command that returns no rows.
// The insert tests count a row as acknowledged on this sign only, so an empty body, a report or a
// broken connection is no acknowledgement.
const char* const kEmpty = "<resultSet/>";

// One INSERT statement of seven values, of which only the third (the job) and the sixth (the
// value) vary. Both are put between the quotes as they are, so they must hold no single quote;
// HostileValuesAndPredicatesStayData writes its statements out for that reason.
std::string record(const std::string& job, const std::string& value) {
  return "INSERT into tarnJobExOutMessage VALUES ('db.example','tarnDummyProducer','" + job +
         "','test','counter','" + value + "','1000000000')";
}

// GET <prefix>/<command>?<query> on port; query already escaped.
std::string command(uint16_t port, const std::string& name, const std::string& query) {
  // Only the body is passed on, not the HTTP status: these tests tell success from refusal by what
  // the body says.
  return get(port, "/telo/StreamProducer/" + name + "?" + query).body;
}

// The command's name and the id come first, so a command without parameters sends connectionId
// alone. Values in query must be escaped by the caller; the "&" before it is added here.
std::string withId(uint16_t port, int id, const std::string& name, const std::string& query = "") {
  return command(port, name, "connectionId=" + std::to_string(id) + (query.empty() ? "" : "&" + query));
}

// The instance's id, or 0 when creation failed.
int create(uint16_t port, long long terminationMs = 1200000, const char* from = nullptr) {
  const std::string body =
      get(port, "/telo/StreamProducer/createInstance?connectionId=0&terminationInterval=" +
                    std::to_string(terminationMs), from).body;
  const size_t at = body.find("<value>");
  // "<value>" is seven characters long, and atoi stops at the "<" after the digits:
  // "<value>42</value>" gives 42. A report holds no such tag and gives 0, which the tests take for
  // a failure.
  return at == std::string::npos ? 0 : std::atoi(body.c_str() + at + 7);
}

// Returns the message of the report, which the tests expect to be "" when the table was declared.
// An empty predicate is sent all the same, as "predicate=", and then rows of different jobs are
// accepted.
std::string declare(uint16_t port, int id, const std::string& predicate) {
  return reportMessage(withId(port, id, "declareTable",
                              "tableName=" + escape(kTable) + "&predicate=" + escape(predicate)));
}

// One command carrying all the statements, each as its own insert parameter, so that they are
// stored or refused together. At least one statement is needed: substr(1) takes off the leading
// "&", which withId puts back, and it throws on an empty string.
std::string insert(uint16_t port, int id, const std::vector<std::string>& statements) {
  std::string query;
  for (const std::string& s : statements) query += "&insert=" + escape(s);
  return withId(port, id, "insert", query.substr(1));
}

// Each test gets its own database server and starts as many replica processes on it as it needs.
// The replicas share nothing but that database, so what one of them knows of another's commands it
// has read there.
class Replicas : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pg_ = testsupport::PostgresServer::start(why);
    // A skip in SetUp also keeps the test's body from running, so the tests may use pg_ without a
    // check.
    if (!pg_) GTEST_SKIP() << "no PostgreSQL server can be started here: " << why;
  }

  // With logs, replica i logs into logs/replica<i>.log; more: further options.
  void startReplicas(size_t count, const std::string& logs = "",
                     const std::vector<std::string>& more = {}) {
    for (size_t i = 0; i < count; ++i) {
      const std::string log = logs.empty() ? "" : logs + "/replica" + std::to_string(i) + ".log";
      // Every replica gets the same database. The trusted proxy is the address the balancer
      // connects from: a connection from it must begin with a PROXY header, while a test's direct
      // connection from another address needs none.
      std::vector<std::string> options{"--db", pg_->uri(), "--threads", "16", "--trusted-proxy",
                                       Balancer::kSource};
      options.insert(options.end(), more.begin(), more.end());
      replicas_.emplace_back(new TelodProcess(options, log));
    }
  }
  // at() throws for a replica that was not started, instead of reading past the end.
  uint16_t port(size_t replica) const { return replicas_.at(replica)->port(); }

  // Skips the test when no balancer can be started here.
  void startBalancer() {
    // The balancer is told the ports of the replicas running now, so startReplicas must come
    // first.
    std::vector<uint16_t> ports;
    for (const auto& replica : replicas_) ports.push_back(replica->port());
    std::string why;
    balancer_ = Balancer::start(ports, why);
    // The macro returns from this helper only, not from the test that called it. Each caller
    // therefore asks IsSkipped() next and returns, before it uses the null balancer_.
    if (!balancer_) GTEST_SKIP() << "no HAProxy can be started here: " << why;
  }

  // Rows of a query, values split at "|".
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(pg_->psql(sql));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> row;
      size_t start = 0;
      // Cuts at each bar and keeps empty fields: "a||c" gives "a", "" and "c". What follows the
      // last bar is added after the loop, so a line without a bar is a row of one value. A value
      // that itself holds a bar or a line break would be split.
      for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
        row.push_back(line.substr(start, bar - start));
      }
      row.push_back(line.substr(start));
      out.push_back(row);
    }
    return out;
  }
  // A set, so a value stored twice for the job shows once: good for asking whether a value is
  // there, not how often.
  std::set<std::string> storedValues(const std::string& job) {
    std::set<std::string> values;
    for (const auto& row : rows("SELECT paramvalue FROM tarnjobexoutmessage WHERE tarnjobid = " + job)) {
      values.insert(row.at(0));
    }
    return values;
  }

  // Members are destroyed in reverse order: the balancer goes first, then the replicas, and the
  // database server last, so no replica outlives its database through an orderly end of the test.
  std::unique_ptr<testsupport::PostgresServer> pg_;
  std::vector<std::unique_ptr<TelodProcess>> replicas_;
  std::unique_ptr<Balancer> balancer_;
};

// Each step goes to another replica than the one before it where it matters: created through 0,
// declared through 1, set through 2, read back through 0. An answer kept only in the memory of the
// replica that made the change would fail here.
TEST_F(Replicas, AnInstanceIsDrivenThroughEveryReplicaAlike) {
  startReplicas(3);
  const int id = create(port(0));
  ASSERT_GT(id, 0);
  ASSERT_EQ(declare(port(1), id, "WHERE (tarnJobId=7)"), "");
  EXPECT_NE(withId(port(2), id, "setMaxBufferSize", "maxBufferSize=17").find(kEmpty), std::string::npos);
  EXPECT_NE(withId(port(0), id, "getMaxBufferSize").find("<value>17</value>"), std::string::npos);
  EXPECT_NE(insert(port(2), id, {record("7", "a"), record("7", "b")}).find(kEmpty), std::string::npos);
  // The predicate declared through replica 1 binds replica 0 as well: job 8 does not match
  // tarnJobId=7. The refused row is not counted either, so the status below still says 2.
  EXPECT_EQ(reportMessage(insert(port(0), id, {record("8", "x")})).rfind("Invalid tuple: ", 0), 0u);
  const std::string status = withId(port(1), id, "getStatus");
  EXPECT_NE(status.find("<value>tarnJobExOutMessage</value>"), std::string::npos) << status;
  EXPECT_NE(status.find("<value>2</value>"), std::string::npos) << status;  // tuples inserted

  // Disconnected through one, refused as such by another, until reconnected.
  EXPECT_NE(withId(port(0), id, "disconnect").find(kEmpty), std::string::npos);
  EXPECT_EQ(reportMessage(withId(port(1), id, "showSignOfLife")), "APIBase has been disconnected");
  EXPECT_NE(withId(port(2), id, "reconnect").find(kEmpty), std::string::npos);
  EXPECT_NE(withId(port(1), id, "showSignOfLife").find(kEmpty), std::string::npos);

  // Closed through one, refused by all; the id is never handed out again.
  EXPECT_NE(withId(port(1), id, "close").find(kEmpty), std::string::npos);
  const std::string closed = "Object has been closed: " + std::to_string(id);
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(reportMessage(withId(port(r), id, "showSignOfLife")), closed) << r;
    EXPECT_EQ(reportMessage(withId(port(r), id, "close")), closed) << r;
  }
  EXPECT_EQ(storedValues("7"), (std::set<std::string>{"a", "b"}));
  // Closing leaves the instance's row in the table, which is where it can still be told that this
  // id existed and is closed.
  EXPECT_EQ(rows("SELECT count(*) FROM telod_instance WHERE id = " + std::to_string(id)).at(0).at(0), "1");
}

// A replica that has served an instance may hold a copy of its state. Each change here is made
// through replica 1 after replica 0 has used the instance, and replica 0 must refuse or accept by
// the new state without a command in between to refresh it.
TEST_F(Replicas, InsertsFollowChangesMadeThroughAnotherReplica) {
  startReplicas(2);
  const int id = create(port(0));
  ASSERT_GT(id, 0);
  ASSERT_EQ(declare(port(0), id, "WHERE (tarnJobId=7)"), "");
  // Replica 0 knows the instance; every change below is made through
  // replica 1 and must hold for replica 0's very next insert.
  ASSERT_NE(insert(port(0), id, {record("7", "first")}).find(kEmpty), std::string::npos);

  ASSERT_EQ(declare(port(1), id, "WHERE (tarnJobId=8)"), "");
  // The report quotes the refused statement in full, so the whole message can be compared.
  EXPECT_EQ(reportMessage(insert(port(0), id, {record("7", "old predicate")})),
            "Invalid tuple: " + record("7", "old predicate"));
  EXPECT_NE(insert(port(0), id, {record("8", "new predicate")}).find(kEmpty), std::string::npos);

  EXPECT_NE(withId(port(1), id, "disconnect").find(kEmpty), std::string::npos);
  EXPECT_EQ(reportMessage(insert(port(0), id, {record("8", "disconnected")})), "APIBase has been disconnected");
  EXPECT_NE(withId(port(1), id, "reconnect").find(kEmpty), std::string::npos);

  EXPECT_EQ(reportMessage(withId(port(1), id, "undeclareTable", std::string("tableName=") + kTable)), "");
  EXPECT_EQ(reportMessage(insert(port(0), id, {record("8", "undeclared")})),
            std::string("Table hasn't been declared: ") + kTable);

  // Declared again before the close, so that the refusal below can come only from the close and
  // not from the missing declaration.
  ASSERT_EQ(declare(port(1), id, ""), "");
  EXPECT_NE(withId(port(1), id, "close").find(kEmpty), std::string::npos);
  EXPECT_EQ(reportMessage(insert(port(0), id, {record("8", "closed")})),
            "Object has been closed: " + std::to_string(id));

  // Of the six inserts, the four refused ones left no row, and the count kept with the instance
  // agrees with the two rows in the table.
  EXPECT_EQ(rows("SELECT paramvalue FROM tarnjobexoutmessage ORDER BY paramvalue"),
            (std::vector<std::vector<std::string>>{{"first"}, {"new predicate"}}));
  EXPECT_EQ(rows("SELECT tuples_inserted FROM telod_instance").at(0).at(0), "2");
}

TEST_F(Replicas, AnExpiredInstanceIsRefusedByEveryReplica) {
  startReplicas(2);
  // Both instances may rest for 1500 ms. The loop below takes at least 7 * 300 = 2100 ms, so idle
  // is past its interval by the end, while busy is never left for much more than 300 ms and its
  // signs of life alternate between the replicas.
  const int idle = create(port(0), 1500);
  const int busy = create(port(1), 1500);
  ASSERT_GT(idle, 0);
  ASSERT_GT(busy, 0);
  // Activity through either replica keeps an instance alive past its
  // interval (wide margins: the suite runs under load and sanitizers).
  for (int i = 0; i < 7; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(withId(port(i % 2), busy, "showSignOfLife").find(kEmpty), std::string::npos) << i;
  }
  for (size_t r = 0; r < 2; ++r) {
    // Asking must not revive it: getStatus on an expired instance gets the same answer as on a
    // closed one, from both replicas, and so does the close after it.
    EXPECT_EQ(reportMessage(withId(port(r), idle, "getStatus")),
              "Object has been closed: " + std::to_string(idle)) << r;
  }
  EXPECT_EQ(reportMessage(withId(port(1), idle, "close")), "Object has been closed: " + std::to_string(idle));
}

// Polls psql's one-value answer until it is want (or 20 s have passed).
bool awaitValue(const testsupport::PostgresServer& pg, const std::string& sql, const std::string& want) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // psql ends its one line with a line break, so the whole output is compared with want and "\n".
  // The query is made before the clock is looked at, so it runs at least once however late the
  // call.
  while (pg.psql(sql) != want + "\n") {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// First 32 producers insert at once through a replica with a single thread, then that thread must
// go on answering while inserts wait for a table lock. A loop that waited for the database itself
// would leave the requests in the second part without an answer.
TEST_F(Replicas, TheDatabaseNeverHoldsAnEventLoop) {
  TelodProcess replica({"--db", pg_->uri(), "--threads", "1"});
  const uint16_t at = replica.port();
  const size_t producers = 32;
  const int inserts = 10;
  std::vector<int> ids(producers);
  for (size_t p = 0; p < producers; ++p) {
    ids[p] = create(at);
    ASSERT_GT(ids[p], 0);
    ASSERT_EQ(declare(at, ids[p], ""), "");
  }
  // Many producers at once through the one loop: every insert acknowledged.
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> threads;
  for (size_t p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int n = 0; n < inserts; ++n) {
        const std::string job = std::to_string(p);
        if (insert(at, ids[p], {record(job, std::to_string(n))}).find(kEmpty) != std::string::npos) {
          ++acknowledged;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  EXPECT_EQ(acknowledged, static_cast<int>(producers) * inserts);
  // 32 producers with 10 inserts of one row each make 320 rows, the same number as the
  // acknowledgements.
  EXPECT_EQ(pg_->psql("SELECT count(*) FROM tarnjobexoutmessage"),
            std::to_string(producers * inserts) + "\n");

  // With the table locked, inserts wait in the database; the loop still
  // answers what needs no row of that table. (Held by a session of ours,
  // cancelled below; the sleep only bounds it should the test fail.)
  const std::string sleep = "pg_sleep(60)";
  std::thread holder([&] {
    try {
      // EXCLUSIVE mode conflicts with the lock an INSERT takes but lets plain reads through. The
      // lock lasts until the transaction ends, so the sleep inside the transaction holds it until
      // it is cancelled.
      pg_->psql("BEGIN; LOCK TABLE tarnjobexoutmessage IN EXCLUSIVE MODE; SELECT " + sleep + "; COMMIT");
    } catch (const std::exception&) {
      // Cancelled, as intended.
    }
  });
  // Every thread is joined below, whatever fails on the way.
  const bool locked = awaitValue(*pg_,
                                 "SELECT count(*) FROM pg_locks WHERE relation = 'tarnjobexoutmessage'::regclass"
                                 " AND mode = 'ExclusiveLock' AND granted",
                                 "1");
  EXPECT_TRUE(locked);
  // If the waiting inserts took up every session, other commands would have none left to use and
  // the checks below would prove nothing about the loop.
  const size_t held = 4;  // fewer than the replica's database sessions
  std::atomic<int> answered{0};
  std::vector<std::string> answers(held);
  for (size_t p = 0; p < held; ++p) {
    threads.emplace_back([&, p] {
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
      // answers are read only after the threads are joined.
      answers[p] = insert(at, ids[p], {record(std::to_string(p), "held")});
      ++answered;
    });
  }
  const bool waiting =
      locked && awaitValue(*pg_, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'",
                           std::to_string(held));
  EXPECT_TRUE(waiting) << "the inserts did not all reach the database at once";
  // The loop is put to the test only once all four inserts are known to wait for the lock.
  // Otherwise the answers below could come before the inserts reached the database.
  if (waiting) {
    EXPECT_EQ(get(at, "/healthz").status, 200);
    // ids[held] is the fifth producer, the first without an insert under way, so nothing of its
    // own stands in the way of the answer.
    EXPECT_NE(withId(at, ids[held], "getMaxBufferSize").find("<value>"), std::string::npos);
    EXPECT_EQ(reportMessage(command(at, "noSuchCommand", "connectionId=1")),
              "Unrecognised Servlet Path: /telo/StreamProducer/noSuchCommand");
    // No insert has been answered yet, so the three answers above did come while the database was
    // holding the inserts.
    EXPECT_EQ(answered, 0);
  }
  // The holder is found by the text of its query. This statement holds the same text in its LIKE
  // pattern, so it must leave out its own session or it could cancel itself. The cancelled
  // transaction gives up the lock, and the four inserts go through.
  pg_->psql("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE '%" + sleep +
            "%' AND pid <> pg_backend_pid()");
  holder.join();
  for (auto& thread : threads) thread.join();
  for (size_t p = 0; p < held; ++p) EXPECT_NE(answers[p].find(kEmpty), std::string::npos) << answers[p];
  EXPECT_EQ(pg_->psql("SELECT count(*) FROM tarnjobexoutmessage WHERE paramvalue = 'held'"),
            std::to_string(held) + "\n");
}

TEST_F(Replicas, InstanceIdsAreUniqueAcrossReplicas) {
  startReplicas(2);
  std::vector<std::set<int>> made(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < made.size(); ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 2 create through replica 0, threads 1 and 3 through replica 1, so both
      // replicas hand out ids at the same time. Each thread fills its own set.
      for (int i = 0; i < 100; ++i) made[t].insert(create(port(t % 2)));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int> all;
  for (const auto& ids : made) all.insert(ids.begin(), ids.end());
  // Merging drops duplicates: one id given out twice would leave 399 of the 400. A failed creation
  // is recorded as 0, which the next line rules out.
  EXPECT_EQ(all.size(), 400u);
  EXPECT_EQ(all.count(0), 0u);
  EXPECT_EQ(rows("SELECT count(*) FROM telod_instance").at(0).at(0), "400");
}

TEST_F(Replicas, TarnminThroughTheBalancerStoresAllItsRecords) {
  startReplicas(2);
  startBalancer();
  if (IsSkipped()) return;
  testsupport::TempDir dir;
  testsupport::useTeloProps(dir, balancer_->url("/telo/StreamProducer"));
  const int ticks = 3;
  ChildProcess tarnmin({TelodProcess::tarnmin(), std::to_string(ticks), "23"});
  const std::string output = tarnmin.readAll(120);
  const int status = tarnmin.wait(30);
  // The exit status is checked before the rows, so a failed run shows its own output instead of a
  // wrong row count.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(output.find("Exception"), std::string::npos) << output;
  const auto stored = rows("SELECT paramgroup, paramname FROM tarnjobexoutmessage WHERE tarnjobid = 23");
  // One row for each tick and nine besides: 3 ticks make 12 rows.
  ASSERT_EQ(stored.size(), static_cast<size_t>(ticks + 9));
  EXPECT_EQ(stored.front(), (std::vector<std::string>{"JOB", "E_HOST"}));
  EXPECT_EQ(stored.back(), (std::vector<std::string>{"JOB", "T_STOP"}));
  // The run's instance was closed at the end, as seen by every replica.
  EXPECT_EQ(rows("SELECT count(*) FROM telod_instance WHERE NOT closed").at(0).at(0), "0");
}

// Through the balancer each replica logs the client the balancer's PROXY
// header names, never the balancer; the balancer's own checks are its.
TEST_F(Replicas, TheLogsShowTheClientsBehindTheBalancer) {
  testsupport::TempDir logs;
  startReplicas(2, logs.path());
  startBalancer();
  if (IsSkipped()) return;
  Sending fromClient;
  fromClient.from = "127.0.0.3";
  for (int i = 0; i < 6; ++i) {
    const HttpAnswer answer = exchange(
        balancer_->port(),
        "GET /telo/StreamProducer/createInstance?connectionId=0&terminationInterval=9000 HTTP/1.1\r\n"
        "Connection: close\r\n\r\n",
        fromClient);
    EXPECT_NE(answer.body.find("<column>connectionId</column>"), std::string::npos) << answer.raw;
  }
  int served = 0;
  for (size_t r = 0; r < replicas_.size(); ++r) {
    // The replica is stopped, and must end with status 0, before its log is read, so that the
    // lines are all written by then.
    EXPECT_EQ(replicas_[r]->stop(SIGTERM), 0);
    std::ifstream in(logs.path() + "/replica" + std::to_string(r) + ".log");
    for (std::string line; std::getline(in, line);) {
      if (line.find(" createInstance ") == std::string::npos) continue;
      EXPECT_EQ(line.compare(25, 10, "127.0.0.3:"), 0) << line;
      ++served;
    }
  }
  // The sum over both logs: how the balancer shares the six requests out does not matter, but none
  // may be missing or logged twice.
  EXPECT_EQ(served, 6);
}

// Six producers insert through the balancer for four seconds, and one of the two replicas is
// killed after 1.5. What was acknowledged must be in the database in full; what was not may be
// there or not, but never by halves.
TEST_F(Replicas, AReplicaKilledMidInsertLosesNoAcknowledgedRow) {
  startReplicas(2);
  startBalancer();
  if (IsSkipped()) return;
  const size_t producers = 6;
  std::vector<int> ids(producers);
  for (size_t p = 0; p < producers; ++p) {
    ids[p] = create(balancer_->port());
    ASSERT_GT(ids[p], 0);
    ASSERT_EQ(declare(balancer_->port(), ids[p], "WHERE (tarnJobId=" + std::to_string(100 + p) + ")"), "");
  }
  std::atomic<bool> killed{false};
  std::vector<std::vector<std::string>> acknowledged(producers);
  std::vector<int> afterKill(producers, 0);
  std::vector<std::thread> threads;
  const auto end = Clock::now() + std::chrono::seconds(4);
  for (size_t p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      const std::string job = std::to_string(100 + p);
      for (int n = 0; Clock::now() < end; ++n) {
        const std::string value = "v" + std::to_string(n);
        // Two rows in one command, such as v3 and v3b, so that a command stored in part can be
        // told by a missing partner.
        const std::string answer = insert(balancer_->port(), ids[p], {record(job, value), record(job, value + "b")});
        // Anything but an empty result set is no acknowledgement (the
        // replica died under it): the producer goes on with the next.
        if (answer.find(kEmpty) == std::string::npos) continue;
        acknowledged[p].push_back(value);
        // killed is set only after the replica's end has been confirmed, so this counts answers
        // that came with one replica left.
        if (killed) ++afterKill[p];
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // SIGKILL cannot be caught, so the replica gets no chance to finish or report what it has under
  // way.
  const int status = replicas_[0]->stop(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  killed = true;
  for (auto& thread : threads) thread.join();

  for (size_t p = 0; p < producers; ++p) {
    const std::set<std::string> stored = storedValues(std::to_string(100 + p));
    for (const std::string& value : acknowledged[p]) {
      EXPECT_EQ(stored.count(value), 1u) << "acknowledged " << value << " lost";
      EXPECT_EQ(stored.count(value + "b"), 1u) << "half of " << value << " lost";
    }
    // All or none per command: every stored pair is whole.
    for (const std::string& value : stored) {
      // Values without the ending are v and a number, so a last character b marks the second row
      // of a pair.
      if (value.back() != 'b') {
        EXPECT_EQ(stored.count(value + "b"), 1u) << value;
      }
    }
    // Every producer must have got at least one insert through after the kill, so none stayed tied
    // to the dead replica.
    EXPECT_GT(afterKill[p], 0) << "producer " << p << " stopped with its replica";
  }
}

TEST_F(Replicas, ADatabaseRestartGivesReportsThenSuccess) {
  testsupport::TempDir logs;
  startReplicas(1, logs.path());
  const int id = create(port(0));
  ASSERT_GT(id, 0);
  ASSERT_EQ(declare(port(0), id, "WHERE (tarnJobId=9)"), "");
  ASSERT_EQ(get(port(0), "/healthz").status, 200);

  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  // Guards both reports and acked, which the three threads fill. After the threads are joined they
  // are read without it.
  std::mutex reportsLock;
  std::set<std::string> reports;
  std::vector<std::string> acked;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; !stop; ++n) {
        const std::string value = std::to_string(t) + "-" + std::to_string(n);
        const auto started = Clock::now();
        const std::string answer = insert(port(0), id, {record("9", value)});
        // No hang: every command is answered promptly, outage or not.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));
        std::lock_guard<std::mutex> lock(reportsLock);
        if (answer.find(kEmpty) != std::string::npos) {
          acked.push_back(value);
          ++acknowledged;
        } else {
          // Cutting at 60 characters lets reports that differ only further on fall together in the
          // set, and still keeps the whole 41-character beginning that is checked below.
          reports.insert(reportMessage(answer).substr(0, 60));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(pg_->stop());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(get(port(0), "/healthz").status, 503);
  // Taken 700 ms after the server stopped, when acknowledgements that were still on their way have
  // arrived. The count must then stand still while the database is down.
  const int duringOutage = acknowledged;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(acknowledged, duringOutage);
  ASSERT_TRUE(pg_->restart());
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Waits for 30 more acknowledgements than before, or 10 seconds. Thirty show that inserts work
  // again and not just that one slipped through.
  while (acknowledged < duringOutage + 30 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_GE(acknowledged, duringOutage + 30) << "no success after the restart";
  EXPECT_EQ(get(port(0), "/healthz").status, 200);
  ASSERT_FALSE(reports.empty());
  for (const std::string& report : reports) {
    EXPECT_EQ(report.rfind("Error occured while using db connection: ", 0), 0u) << report;
  }
  // After the restart the instance and every acknowledged row are there.
  const std::set<std::string> stored = storedValues("9");
  // This covers rows from before the stop as well as after the restart, since acked was filled
  // throughout.
  for (const std::string& value : acked) EXPECT_EQ(stored.count(value), 1u) << value;
  const std::string alive = withId(port(0), id, "showSignOfLife");
  EXPECT_NE(alive.find(kEmpty), std::string::npos) << alive;
  // The outage is logged once as it begins and once as it ends, time
  // stamped like every line of the log.
  EXPECT_EQ(replicas_[0]->stop(SIGTERM), 0);
  std::ifstream in(logs.path() + "/replica0.log");
  const std::regex stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z .+");
  int down = 0;
  int up = 0;
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_match(line, stamp)) << line;
    // The stamp is 24 characters long, so the word must follow it at once. Lines that have it only
    // further on, or not at all, are about something else.
    if (line.find(" database ") != 24) continue;
    down += line.find(" unreachable: ") != std::string::npos;
    // The ending compared is 16 characters long. The line is long enough for the subtraction,
    // since " database " was found at 24. A comparison that holds adds 1.
    up += line.compare(line.size() - 16, 16, " reachable again") == 0;
  }
  EXPECT_GE(down, 1);
  // A restart may be seen as more than one outage, so the number is left open, but each one logged
  // as begun must also be logged as ended.
  EXPECT_EQ(up, down);
}

TEST_F(Replicas, AClientsCapHoldsAcrossReplicasWhileOthersStillCreate) {
  startReplicas(2, "", {"--max-instances-per-client", "3", "--max-termination-interval", "60"});
  // Asks for 1200000 ms where the option allows 60 seconds. The creation is not refused but gets
  // the longest interval allowed, read back as 60000 through the other replica.
  const int first = create(port(0), 1200000);
  ASSERT_GT(first, 0);
  EXPECT_NE(withId(port(1), first, "getTerminationInterval").find("<value>60000</value>"),
            std::string::npos);
  EXPECT_GT(create(port(1)), 0);
  EXPECT_GT(create(port(0)), 0);
  for (size_t replica = 0; replica < 2; ++replica) {
    const std::string body = get(port(replica),
                                 "/telo/StreamProducer/createInstance?connectionId=0&terminationInterval=1000").body;
    // The three live instances were made through replicas 0, 1 and 0. Neither replica made all
    // three, so a count of its own would let one more in.
    EXPECT_EQ(reportMessage(body), "Cannot register producer: too many live instances for this client (3)")
        << replica;
  }
  // Another client (127.0.0.2 is the balancer's, which must send PROXY headers).
  EXPECT_GT(create(port(1), 1200000, "127.0.0.3"), 0);
  EXPECT_GT(create(port(0), 1200000, "127.0.0.3"), 0);
  // Three of the first client and two of the second; the refused creations left no row.
  EXPECT_EQ(rows("SELECT count(*) FROM telod_instance WHERE NOT closed").at(0).at(0), "5");
}

TEST_F(Replicas, HostileValuesAndPredicatesStayData) {
  startReplicas(2);
  const int id = create(port(0));
  ASSERT_GT(id, 0);
  // The value as it must end up in the table. In the statement below its quote is written twice,
  // as SQL asks, and reading the statement makes it one again.
  const std::string hostile = "x'); DROP TABLE tarnJobExOutMessage; --";
  // A predicate's literal is a value compared, never SQL run.
  ASSERT_EQ(declare(port(1), id, "WHERE (tarnDatabaseHost='" + std::string("db'';DROP TABLE telod_instance;--") + "')"), "");
  // The host in this row is the literal of the predicate declared above. The row is accepted only
  // if both were read to the same text, quote included.
  const std::string statement =
      "INSERT into tarnJobExOutMessage VALUES ('db'';DROP TABLE telod_instance;--','n','5','g','p','" +
      std::string("x''); DROP TABLE tarnJobExOutMessage; --") + "','1')";
  EXPECT_NE(insert(port(0), id, {statement}).find(kEmpty), std::string::npos);
  const auto stored = rows("SELECT tarndatabasehost, paramvalue FROM tarnjobexoutmessage");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], "db';DROP TABLE telod_instance;--");
  EXPECT_EQ(stored[0][1], hostile);
  // The instance still answers, so the table named in the hostile host value was not dropped.
  EXPECT_NE(withId(port(1), id, "getStatus").find("<column>status</column>"), std::string::npos);

  // Bytes no reader can take are refused before anything is stored, with
  // the rest of the command.
  struct Case {
    const char* what;
    // A string with its length, as the zero byte would otherwise end the value after "a".
    std::string value;
  } const cases[] = {{"zero byte", std::string("a\0b", 3)},
                     {"invalid UTF-8", "a\xff"},
                     {"overlong UTF-8", "\xc0\xaf"},
                     {"surrogate", "\xed\xa0\x80"}};
  for (const Case& c : cases) {
    const std::string bad =
        "INSERT into tarnJobExOutMessage VALUES ('db'';DROP TABLE telod_instance;--','n','5','g','p','" +
        c.value + "','1')";
    // The good statement comes first in the command, and the count below stays at 1: the bad one
    // takes it down as well.
    EXPECT_EQ(reportMessage(insert(port(1), id, {statement, bad})).rfind("Invalid tuple: ", 0), 0u) << c.what;
  }
  EXPECT_EQ(rows("SELECT count(*) FROM tarnjobexoutmessage").at(0).at(0), "1");
  // Two-byte UTF-8 characters are stored, so the refusals above are for malformed bytes and not
  // for everything beyond ASCII.
  EXPECT_NE(insert(port(1), id, {"INSERT into tarnJobExOutMessage VALUES ('db'';DROP TABLE telod_instance;--','n','5','g','p','\xc3\xa9t\xc3\xa9','1')"}).find(kEmpty), std::string::npos);
  EXPECT_EQ(rows("SELECT count(*) FROM tarnjobexoutmessage").at(0).at(0), "2");
}

TEST_F(Replicas, TheConnectionStringMayBeKeywordsButCarriesNoPassword) {
  TelodProcess keywords({"--db", pg_->keywords()});
  EXPECT_GT(create(keywords.port()), 0);

  const std::string secret = "s3cr3t-pw";
  // The password is tried in both forms: after the user name in the URI, where "postgres@" is nine
  // characters to replace, and as a keyword of its own.
  for (const std::string& db : {pg_->uri().replace(pg_->uri().find("postgres@"), 9, "postgres:" + secret + "@"),
                                pg_->keywords() + " password=" + secret}) {
    const testsupport::ChildResult refused = testsupport::runChild(
        TelodProcess::binary(), {"--port", "0", "--db", db}, testsupport::baseEnvironment());
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("password in the connection string is refused"), std::string::npos)
        << refused.err;
    // The message must not repeat the password, on either stream, since output often ends up in
    // logs.
    EXPECT_EQ((refused.out + refused.err).find(secret), std::string::npos);
  }
}

TEST_F(Replicas, ATableUnlikeTheSchemaFileStopsTheStart) {
  // Made before the replica starts, with two columns where the inserts of these tests give seven
  // values. The replica must end with status 1 rather than serve a table it cannot fill.
  pg_->psql("CREATE TABLE tarnJobExOutMessage (tarnDatabaseHost TEXT, other TEXT)");
  const testsupport::ChildResult refused = testsupport::runChild(
      TelodProcess::binary(), {"--port", "0", "--db", pg_->uri()}, testsupport::baseEnvironment());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("isn't consistent with the global schema: tarnJobExOutMessage"),
            std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace servicetest

namespace telod {
namespace {

// Two replicas in one process: each its own storage and registry on the
// same database.
class SharedRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pg_ = testsupport::PostgresServer::start(why);
    if (!pg_) GTEST_SKIP() << "no PostgreSQL server can be started here: " << why;
    const std::string schema = std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql";
    for (int i = 0; i < 2; ++i) {
      // Served separately for each index, so that the two registries have no state in common but
      // the database. The storage and the registry are moved out and belong to the fixture from
      // then on.
      Engine::Served served = Engine::forDatabase(pg_->uri())->serve(schema);
      storage_[i] = std::move(served.storage);
      registry_[i] = std::move(served.registry);
    }
  }

  std::unique_ptr<testsupport::PostgresServer> pg_;
  std::unique_ptr<Storage> storage_[2];
  std::unique_ptr<ProducerRegistry> registry_[2];
};

TEST_F(SharedRegistry, EveryChangeIsSeenByTheOtherReplicaAtItsNextCommand) {
  ProducerRegistry& a = *registry_[0];
  ProducerRegistry& b = *registry_[1];
  const int id = a.create(60000);
  const TableSchema::Table* table = storage_[0]->schema().find("tarnJobExOutMessage");
  ASSERT_NE(table, nullptr);
  SqlValue seven{SqlValue::Kind::Number, "7"};
  // Five bytes: a quote, a zero byte and 0xff, which is not valid in UTF-8, are among them. The
  // length is given because of the zero byte. The predicate must come back from the database with
  // the same bytes.
  SqlValue quoted{SqlValue::Kind::String, std::string("a'\0b\xff", 5)};
  ASSERT_TRUE(a.with(id, [&](ProducerInstance& p) {
    // Each term pairs a column's index with the value it must have: column 2 is the job, column 0
    // the host. The order of the terms is kept, so the quoted value is looked for at index 1
    // below.
    p.declarations[table->name] = {Predicate({{2, seven}, {0, quoted}}), "WHERE (tarnJobId=7)", "desc"};
    p.clientIdentity = "/CN=job owner";
    p.maxBufferSize = 5;
  }));
  // b reads it, caches it; a changes it again; b sees the change.
  int size = 0;
  ASSERT_TRUE(b.with(id, [&](ProducerInstance& p) { size = p.maxBufferSize; }));
  EXPECT_EQ(size, 5);
  ASSERT_TRUE(a.with(id, [](ProducerInstance& p) {
    p.maxBufferSize = 9;
    p.tuplesInserted += 3;
  }));
  ProducerInstance seen;
  // The whole instance is copied inside the call, so it can be examined afterwards without holding
  // on to the registry's own.
  ASSERT_TRUE(b.with(id, [&](ProducerInstance& p) { seen = p; }));
  EXPECT_EQ(seen.maxBufferSize, 9);
  EXPECT_EQ(seen.tuplesInserted, 3);
  EXPECT_EQ(seen.clientIdentity, "/CN=job owner");
  ASSERT_EQ(seen.declarations.count(table->name), 1u);
  const ProducerInstance::Declaration& d = seen.declarations[table->name];
  EXPECT_EQ(d.predicateText, "WHERE (tarnJobId=7)");
  EXPECT_EQ(d.description, "desc");
  ASSERT_EQ(d.predicate.terms().size(), 2u);
  EXPECT_EQ(d.predicate.terms()[1].second.text, quoted.text);

  // Counting through both, concurrently: every count kept.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Two threads go through each registry, so counts meet both within one replica and between
      // the two. Adding up separate copies of the state would lose some.
      for (int i = 0; i < 50; ++i) registry_[t % 2]->with(id, [](ProducerInstance& p) { ++p.tuplesInserted; });
    });
  }
  for (auto& thread : threads) thread.join();
  const std::vector<ProducerInstance> live = b.liveInstances();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].id, id);
  // 3 from the single change and 4 * 50 = 200 from the threads.
  EXPECT_EQ(live[0].tuplesInserted, 203);
  EXPECT_EQ(live[0].maxBufferSize, 9);
  EXPECT_EQ(a.liveCount(), 1u);

  EXPECT_TRUE(b.close(id));
  // Once closed through b, the instance is refused by a, which had it in use: with() returns false
  // and the change is not kept, so the count below is still 203. A second close also returns
  // false.
  EXPECT_FALSE(a.with(id, [](ProducerInstance& p) { ++p.tuplesInserted; }));
  EXPECT_FALSE(a.with(id, [](ProducerInstance& p) { p.maxBufferSize = 1; }));
  EXPECT_FALSE(a.close(id));
  EXPECT_EQ(pg_->psql("SELECT tuples_inserted, closed FROM telod_instance"), "203|t\n");
  EXPECT_TRUE(a.liveInstances().empty());
}

TEST_F(SharedRegistry, RefusesNewInstancesWhileTheLimitAreLiveAcrossReplicas) {
  // Fills the table directly up to the limit, which is quicker than creating the instances one by
  // one. Their last activity is now, in milliseconds, with ten minutes to go, so none expires
  // before the first creation is refused.
  pg_->psql("INSERT INTO telod_instance (id, last_activity, termination_ms, state) "
            "SELECT g, (extract(epoch FROM now()) * 1000)::bigint, 600000, '\\x' "
            "FROM generate_series(1, " + std::to_string(ProducerRegistry::kMaxInstances) + ") g");
  try {
    registry_[0]->create(60000);
    FAIL() << "created past the limit";
  } catch (const zam::info::TELOException& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot register producer: too many live instances (100000)");
  }
  // Once they have expired, any replica's next creation finds room.
  pg_->psql("UPDATE telod_instance SET last_activity = 0");
  // With the last activity at 0, each deadline is 600000 ms after the start of 1970, long past.
  EXPECT_GT(registry_[1]->create(60000), 0);
  // The creation also marked the expired instances as closed, so only the new one is left open.
  EXPECT_EQ(pg_->psql("SELECT count(*) FROM telod_instance WHERE NOT closed"), "1\n");
}

TEST_F(SharedRegistry, EachClientsCapHoldsAcrossReplicasThroughIndexes) {
  // A creation for the given client with a cap of three; the cap travels with each creation.
  auto creation = [](const std::string& key, long long ms = 60000) {
    ProducerRegistry::Creation c;
    c.terminationIntervalMs = ms;
    c.clientKey = key;
    c.maxPerClient = 3;
    return c;
  };
  const std::string refused = "Cannot register producer: too many live instances for this client (3)";
  registry_[0]->create(creation("address 192.0.2.1"));
  const int closing = registry_[1]->create(creation("address 192.0.2.1"));
  // This third instance may rest for 1 ms only, so after the 20 ms below it has expired and its
  // place is free for the next creation.
  registry_[0]->create(creation("address 192.0.2.1", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The expired one is swept before the cap refuses.
  registry_[1]->create(creation("address 192.0.2.1"));
  for (auto& registry : registry_) {
    try {
      registry->create(creation("address 192.0.2.1"));
      ADD_FAILURE() << "created past the client's cap";
    } catch (const zam::info::TELOException& e) {
      EXPECT_EQ(std::string(e.what()), refused);
    }
  }
  // The two first instances and the one that took the expired one's place; the two refused
  // creations added nothing.
  EXPECT_EQ(registry_[0]->liveCount("address 192.0.2.1"), 3u);
  EXPECT_GT(registry_[0]->create(creation("address 192.0.2.2")), 0);
  // Made through registry 1 and closed through registry 0: the place it frees counts for both, and
  // the next creation succeeds.
  EXPECT_TRUE(registry_[0]->close(closing));
  EXPECT_GT(registry_[1]->create(creation("address 192.0.2.1")), 0);
  // The key and the identity are kept with the state.
  bool seen = false;
  for (const ProducerInstance& p : registry_[1]->liveInstances()) {
    if (p.clientKey == "address 192.0.2.2") seen = true;
  }
  EXPECT_TRUE(seen);

  // The cap's count and the sweep read indexes, not the table.
  const std::string plans = pg_->psql(
      "SET enable_seqscan = off; "
      "EXPLAIN SELECT count(*) FROM telod_instance WHERE NOT closed AND client_key = 'k'; "
      "EXPLAIN UPDATE telod_instance SET closed = true WHERE NOT closed AND "
      "last_activity + termination_ms < 5");
  // With sequential scans discouraged, the planner takes an index if one fits the query, even on a
  // table this small. The plans therefore show whether the indexes can serve these conditions.
  // EXPLAIN alone does not run the UPDATE.
  EXPECT_NE(plans.find("telod_instance_client"), std::string::npos) << plans;
  EXPECT_NE(plans.find("telod_instance_deadline"), std::string::npos) << plans;
}

TEST_F(SharedRegistry, TelodShowReadsATableOfTheDatabase) {
  const TableSchema::Table* table = storage_[0]->schema().find("tarnJobExOutMessage");
  // Seven values in the order of the columns. The last is a default SqlValue, which is shown as
  // NULL below.
  storage_[0]->insert({{table, {{SqlValue::Kind::String, "h"}, {SqlValue::Kind::String, "n"},
                                {SqlValue::Kind::Number, "7"}, {SqlValue::Kind::String, "g"},
                                {SqlValue::Kind::String, "p"}, {SqlValue::Kind::String, "tab\there"},
                                {}}}});
  const testsupport::ChildResult shown = testsupport::runChild(
      servicetest::TelodProcess::binary(), {"show", pg_->uri(), "tarnJobExOutMessage"},
      testsupport::baseEnvironment());
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("tarndatabasehost"), std::string::npos) << shown.out;
  // The tab is stored as it is but shown as "?", so a control character in a value cannot upset
  // the output.
  EXPECT_NE(shown.out.find("tab?here"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("NULL"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("(1 row)"), std::string::npos) << shown.out;
  const testsupport::ChildResult missing = testsupport::runChild(
      servicetest::TelodProcess::binary(), {"show", pg_->uri(), "nosuch"}, testsupport::baseEnvironment());
  EXPECT_EQ(missing.status, 1);
}

}  // namespace
}  // namespace telod
