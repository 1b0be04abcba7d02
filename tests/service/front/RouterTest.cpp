// The router without a socket: /healthz, the job pages, commands answered
// at once, inserts finished once the storage writer has stored them, and
// the commands of a shared database on the worker pool. The front end's
// own tests run over HTTP (FrontEndTest, CommandTest).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/CommandHandler.h"
#include "engines/Engine.h"
#include "front/Router.h"
#include "registry/ClientKey.h"
#include "registry/MemoryRegistry.h"
#include "storage/Storage.h"
#include "storage/StorageWriter.h"
#include "views/JobTable.h"
#include "views/JobsPage.h"
#include <zaminfo/common/TELOException.h>

namespace telod {
namespace {

// The service's storage as the test chooses: healthy or not, storing into
// the real database or refusing every row.
class ControlledStorage : public Storage {
 public:
  explicit ControlledStorage(Storage& real) : Storage(real.schema()), real_(real) {}
  bool reachable() override { return up && real_.health() != Health::Unavailable; }
  std::atomic<bool> up{true};
  std::atomic<bool> refusing{false};

 protected:
  void store(const std::vector<Row>& rows) override {
    if (refusing) throw zam::info::TELOException("disk on fire");
    real_.insert(rows);
  }

 private:
  Storage& real_;
};

// Instances kept in memory but answered as a shared registry's are: every
// command then waits for "the database" on the router's workers, and an
// insert stores through the registry.
class SharedLikeRegistry : public MemoryRegistry {
 public:
  bool inProcess() const override { return false; }
};

// One job run and its records from memory, or a database that cannot be
// read.
class Records : public JobTable {
 public:
  std::vector<Run> runs(const Query&) const override {
    check();
    return {run_};
  }
  bool run(const std::string& key, Run& out) const override {
    check();
    if (key != run_.key) return false;
    out = run_;
    return true;
  }
  std::vector<Record> records(long long runId, const Cursor& cursor, size_t,
                              const std::string&) const override {
    check();
    return runId == run_.id && !cursor.set ? records_ : std::vector<Record>();
  }
  Counts counts(long long, const Scope&) const override {
    check();
    Counts counts;
    counts.done = 1;
    return counts;
  }

  // A done run "k8" of job 8 with one record holding markup.
  Records() {
    run_.id = 1;
    run_.key = "k8";
    run_.site = "site.example";
    run_.database = "tarnDummyProducer";
    run_.jobId = "8";
    run_.hasStart = true;
    run_.start = run_.last = 1797600000;
    run_.endState = "done";
    run_.records = 1;
    Record r;
    r.id = 1;
    r.time = 1797600000;
    r.hasGroup = r.hasValue = true;
    r.group = "tarn";
    r.name = "status";
    r.value = "<b>done</b>";
    records_.push_back(r);
  }
  bool broken = false;

 private:
  void check() const {
    if (broken) throw zam::info::TELOException("database is gone");
  }
  Run run_;
  std::vector<Record> records_;
};

// One routed request: answered at once, or the Finish its Later was given,
// run on this thread as a session runs it on its loop.
struct Routed {
  bool atOnce = false;
  bool laterElsewhere = false;  // Later ran on another thread than route()'s
  Router::Outcome outcome;
};

Routed routeAndWait(Router& router, const std::string& target, const Client& client = Client()) {
  auto handed = std::make_shared<std::promise<Router::Finish>>();
  auto laterThread = std::make_shared<std::thread::id>();
  std::future<Router::Finish> finish = handed->get_future();
  Routed routed;
  std::optional<Router::Outcome> now =
      router.route(target, client, [handed, laterThread](Router::Finish rest) {
        *laterThread = std::this_thread::get_id();
        handed->set_value(std::move(rest));
      });
  if (now) {
    routed.atOnce = true;
    routed.outcome = std::move(*now);
    return routed;
  }
  if (finish.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << target << ": no Later";
    return routed;
  }
  Router::Finish rest = finish.get();
  routed.laterElsewhere = *laterThread != std::this_thread::get_id();
  routed.outcome = rest();
  return routed;
}

std::string record(const std::string& job) {
  return "INSERT%20into%20tarnJobExOutMessage%20VALUES%20(%27h%27,%27d%27,%27" + job +
         "%27,%27g%27,%27n%27,%27v%27,%271%27)";
}

// A database in memory behind a controlled storage and its writer, with
// one handler for instances in process and one for a shared-like registry.
class TelodRouter : public ::testing::Test {
 protected:
  TelodRouter()
      : served_(Engine::forDatabase(":memory:")
                    ->serve(std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql")),
        storage_(*served_.storage),
        writer_(storage_),
        local_(storage_, *served_.registry),
        shared_(storage_, sharedRegistry_) {}

  // A connected instance with the job table declared; its connectionId.
  std::string declared(Router& router, const Client& client = Client()) {
    const Routed created =
        routeAndWait(router, "/t/createInstance?connectionId=0&terminationInterval=60000", client);
    EXPECT_EQ(created.outcome.failure, "");
    const std::string with = "connectionId=" + std::to_string(created.outcome.instance);
    EXPECT_EQ(routeAndWait(router,
                           "/t/declareTable?" + with + "&tableName=tarnJobExOutMessage&predicate=",
                           client)
                  .outcome.failure,
              "");
    return with;
  }

  Engine::Served served_;
  ControlledStorage storage_;
  StorageWriter writer_;
  SharedLikeRegistry sharedRegistry_;
  CommandHandler local_;   // instances in process: inserts through the writer
  CommandHandler shared_;  // waitsForDatabase(): every command on the workers
};

TEST_F(TelodRouter, HealthzFollowsTheStorageAndWaitsOnAPoolOnlyForADatabaseServer) {
  for (const bool shared : {false, true}) {
    Router router(shared ? shared_ : local_, storage_, writer_, nullptr);
    for (const bool up : {true, false}) {
      SCOPED_TRACE(std::string(shared ? "shared" : "in process") + (up ? ", up" : ", down"));
      storage_.up = up;
      const Routed routed = routeAndWait(router, "/healthz?probe=1");
      EXPECT_EQ(routed.atOnce, !shared);
      EXPECT_EQ(routed.laterElsewhere, shared);
      EXPECT_EQ(routed.outcome.status, up ? 200 : 503);
      EXPECT_EQ(routed.outcome.body, up ? "ok\n" : "storage unavailable\n");
      EXPECT_STREQ(routed.outcome.type, "text/plain; charset=UTF-8");
      EXPECT_EQ(routed.outcome.failure, up ? "" : "storage unavailable");
      EXPECT_EQ(routed.outcome.command, "healthz");
      EXPECT_FALSE(routed.outcome.page);
    }
  }
}

TEST_F(TelodRouter, JobPagesAreRenderedOnThePoolAndOnlyWithAJobsPage) {
  Records table;
  JobsPage jobs(table);
  Router withPages(local_, storage_, writer_, &jobs);
  struct Case {
    std::string target;
    int status;
    std::string failure;
    std::string contains;
    const char* type;
  } const cases[] = {
      {"/jobs", 200, "", "<a href=\"/jobs/k8\">k8</a>", "text/html; charset=UTF-8"},
      {"/jobs?state=done", 200, "", "<a href=\"/jobs/k8\">k8</a>", "text/html; charset=UTF-8"},
      {"/jobs/k8", 200, "", "&lt;b&gt;done&lt;/b&gt;", "text/html; charset=UTF-8"},
      {"/jobs/77", 404, "no such job", "No such job", "text/html; charset=UTF-8"},
      {"/jobs?refresh=1", 400, "unknown parameter: refresh", "", "text/html; charset=UTF-8"},
      {"/api/jobs", 200, "", "\"key\":\"k8\"", "application/json; charset=UTF-8"},
      {"/api/jobs/k8", 200, "", "\"records\"", "application/json; charset=UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Routed routed = routeAndWait(withPages, c.target);
    EXPECT_FALSE(routed.atOnce);
    EXPECT_TRUE(routed.laterElsewhere);
    EXPECT_EQ(routed.outcome.status, c.status);
    EXPECT_EQ(routed.outcome.failure, c.failure);
    EXPECT_STREQ(routed.outcome.type, c.type);
    EXPECT_TRUE(routed.outcome.page);
    EXPECT_EQ(routed.outcome.command, "jobs");
    EXPECT_NE(routed.outcome.body.find(c.contains), std::string::npos) << routed.outcome.body;
  }
  table.broken = true;
  const Routed unreadable = routeAndWait(withPages, "/jobs");
  EXPECT_EQ(unreadable.outcome.status, 503);
  EXPECT_NE(unreadable.outcome.failure.find("database is gone"), std::string::npos);

  // Only /jobs and /jobs/<id> are the pages' paths; without a JobsPage
  // they are commands like any other (unknown ones, answered at once).
  Router withoutPages(local_, storage_, writer_, nullptr);
  const std::pair<Router*, std::string> commands[] = {
      {&withPages, "/jobsX/getStatus?connectionId=1"},
      {&withPages, "/jobs/k8/getStatus?connectionId=1"},
      {&withoutPages, "/jobs"},
      {&withoutPages, "/jobs/8"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.second);
    const Routed routed = routeAndWait(*command.first, command.second);
    EXPECT_TRUE(routed.atOnce);
    EXPECT_EQ(routed.outcome.status, 200);
    EXPECT_STREQ(routed.outcome.type, Router::kXml);
    EXPECT_FALSE(routed.outcome.page);
    EXPECT_NE(routed.outcome.failure, "");
  }
}

TEST_F(TelodRouter, ACommandIsAnsweredAtOnceWithWhatItsLogLineNeeds) {
  Router router(local_, storage_, writer_, nullptr);
  const Client owner{"CN=owner", "127.0.0.1"};
  const Routed created =
      routeAndWait(router, "/t/createInstance?connectionId=0&terminationInterval=60000", owner);
  ASSERT_TRUE(created.atOnce);
  EXPECT_EQ(created.outcome.status, 200);
  EXPECT_STREQ(created.outcome.type, Router::kXml);
  EXPECT_EQ(created.outcome.command, "createInstance");
  EXPECT_GT(created.outcome.instance, 0);
  EXPECT_EQ(created.outcome.failure, "");
  EXPECT_TRUE(created.outcome.logged);
  const std::string with = "connectionId=" + std::to_string(created.outcome.instance);

  // The client goes through to the handler: the instance is its owner's.
  const Routed stranger =
      routeAndWait(router, "/t/getStatus?" + with, Client{"CN=stranger", "127.0.0.1"});
  EXPECT_TRUE(stranger.atOnce);
  EXPECT_EQ(stranger.outcome.command, "getStatus");
  EXPECT_NE(stranger.outcome.failure.find("Instance is bound to another client"), std::string::npos)
      << stranger.outcome.failure;
  EXPECT_EQ(routeAndWait(router, "/t/getStatus?" + with, owner).outcome.failure, "");

  // No command recognised: "-" for the log, the report's message as failure.
  const Routed unknown = routeAndWait(router, "/t/noSuchCommand");
  EXPECT_TRUE(unknown.atOnce);
  EXPECT_EQ(unknown.outcome.command, "-");
  EXPECT_NE(unknown.outcome.failure, "");
  EXPECT_NE(unknown.outcome.body.find(unknown.outcome.failure), std::string::npos);
}

TEST_F(TelodRouter, AnInsertIsAnsweredOnceTheWriterHasStoredOrRefusedIt) {
  Router router(local_, storage_, writer_, nullptr);
  const std::string with = declared(router);
  const Routed stored =
      routeAndWait(router, "/t/insert?" + with + "&insert=" + record("1") + "&insert=" + record("2"));
  EXPECT_FALSE(stored.atOnce);
  EXPECT_TRUE(stored.laterElsewhere);  // the writer's thread
  EXPECT_EQ(stored.outcome.command, "insert");
  EXPECT_EQ(stored.outcome.rows, 2u);
  EXPECT_EQ(stored.outcome.failure, "");
  EXPECT_NE(routeAndWait(router, "/t/getStatus?" + with).outcome.body.find("<value>2</value></row>"),
            std::string::npos);

  storage_.refusing = true;
  const Routed refused = routeAndWait(router, "/t/insert?" + with + "&insert=" + record("3"));
  EXPECT_FALSE(refused.atOnce);
  EXPECT_EQ(refused.outcome.command, "insert");
  EXPECT_EQ(refused.outcome.rows, 0u);
  EXPECT_NE(refused.outcome.failure.find("disk on fire"), std::string::npos) << refused.outcome.failure;
  storage_.refusing = false;

  // Every insert routed before waitForDeferred() has had its Later by then.
  std::atomic<int> laters{0};
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(router.route("/t/insert?" + with + "&insert=" + record(std::to_string(10 + i)),
                              Client(), [&laters](Router::Finish) { ++laters; }));
  }
  router.waitForDeferred();
  EXPECT_EQ(laters.load(), 20);
}

TEST_F(TelodRouter, ASharedDatabaseAnswersEveryCommandFromTheWorkerPool) {
  Router router(shared_, storage_, writer_, nullptr, 4);
  const std::string with = declared(router);
  const Routed stored = routeAndWait(router, "/t/insert?" + with + "&insert=" + record("1"));
  EXPECT_FALSE(stored.atOnce);
  EXPECT_TRUE(stored.laterElsewhere);
  EXPECT_EQ(stored.outcome.command, "insert");
  EXPECT_EQ(stored.outcome.rows, 1u);
  EXPECT_EQ(stored.outcome.failure, "");
  const Routed unknown = routeAndWait(router, "/t/noSuchCommand");
  EXPECT_FALSE(unknown.atOnce);
  EXPECT_EQ(unknown.outcome.command, "-");

  // More commands at once than workers: each gets its Later exactly once,
  // and waitForDeferred() returns only after the last.
  std::mutex mutex;
  std::vector<std::string> answered;
  for (int i = 0; i < 32; ++i) {
    EXPECT_FALSE(router.route("/t/getStatus?" + with, Client(), [&](Router::Finish rest) {
      const Router::Outcome outcome = rest();
      std::lock_guard<std::mutex> lock(mutex);
      answered.push_back(outcome.failure.empty() ? outcome.command : outcome.failure);
    }));
  }
  router.waitForDeferred();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(answered, std::vector<std::string>(32, "getStatus"));
}

}  // namespace
}  // namespace telod
