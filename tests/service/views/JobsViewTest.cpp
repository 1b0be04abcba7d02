// What users see of their jobs: `telod jobs`, `telod show --job/--since`,
// and the /jobs pages, with hostile stored values, in a real browser too.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/HttpProbe.h"
#include "storage/SqliteHandles.h"
#include "support/TelodProcess.h"
#include "support/PostgresServer.h"
#include "support/ChildProcess.h"
#include "support/HeadlessBrowser.h"
#include "support/TempDir.h"

namespace servicetest {
namespace {

// If a browser ever ran this value, the body would carry data-ran="yes", which the browser test
// looks for. The tail of both quotes and an ampersand covers the other characters that HTML
// escaping must change.
const std::string kHostile = "<script>document.body.setAttribute('data-ran','yes')</script>\"'&";

// Builds the SQL text a producer sends, always in group JOB. Only value is quoted for SQL; job,
// name and time go in as they are, so callers must pass them without single quotes.
std::string record(const std::string& job, const std::string& name, const std::string& value,
                   const std::string& time) {
  // A single quote inside an SQL literal is written twice. kHostile holds five, and the first
  // would otherwise end the literal and leave the rest of the statement unreadable.
  std::string literal;
  for (char c : value) literal += c == '\'' ? std::string("''") : std::string(1, c);
  return "INSERT into tarnJobExOutMessage VALUES ('site.example','tarnDummyProducer','" + job +
         "','JOB','" + name + "','" + literal + "','" + time + "')";
}

// Stores two jobs through the service on port: 8 (finished, hostile
// values) and 9 (running).
void storeJobs(uint16_t port) {
  // The connection id is the text between the value tags: 7 is the length of the opening tag,
  // added to find the start and subtracted again from the length. Both later calls need this id,
  // and the table is declared before the first insert.
  const std::string created = get(port, "/p/createInstance?connectionId=0&terminationInterval=60000").body;
  const std::string with =
      "connectionId=" + created.substr(created.find("<value>") + 7,
                                       created.find("</value>") - created.find("<value>") - 7);
  get(port, "/p/declareTable?" + with + "&tableName=tarnJobExOutMessage&predicate=");
  // Times are in seconds, 1797588000 being 2026-12-18 10:00:00Z. Job 8 spans 1797588000 to
  // 1797588010, the 10s of the lists; job 9 spans 2 s and has neither RET_CODE nor T_STAT, so it
  // is expected as lost. Changing a record here changes the expected lists, row counts and perhaps
  // the keys below.
  const std::string statements[] = {
        record("8", "E_USR", "alice", "1797588000"),
        record("8", "counter", "1", "1797588002"),
        record("8", "counter", "2", "1797588004"),
        record("8", "comment", kHostile, "1797588005"),
        record("8", "RET_CODE", "0", "1797588010"),
        record("8", "T_STAT", "done", "1797588010"),
        record("9", "E_USR", "bob", "1797590000"),
        record("9", "counter", "1", "1797590002"),
  };
  for (const std::string& s : statements) {
    // The statement needs escaping for the query string: the ampersand in kHostile would otherwise
    // end the insert parameter early.
    const std::string body = get(port, "/p/insert?" + with + "&insert=" + escape(s)).body;
    // An empty result set is the sign of an accepted insert. Being an EXPECT, a refusal is
    // reported with its statement and the remaining records are still sent.
    EXPECT_NE(body.find("<resultSet/>"), std::string::npos) << s << body;
  }
}

// What `telod jobs` prints for them, aligned and tab-separated, whatever
// engine holds them: one run each (neither wrote a start record), keyed by
// its content, so alike on both engines.
const char* const kKey8 = "3919c610f2afda0e";
const char* const kKey9 = "b44a43c7adb746ca";
// Columns are padded to their widest cell, yet a row stops after its last filled cell: job 8 ends
// at its return code 0, job 9 at its state. HOST and BATCH are blank because no record gives them.
const char* const kJobsAligned =
    "KEY               JOB  USER   HOST  BATCH  START (UTC)           LAST (UTC)            "
    "ELAPSED  STATE  RETURN  CPU  MAX RSS  CPU EFF  MEM/REQ\n"
    "----------------  ---  -----  ----  -----  --------------------  --------------------  "
    "-------  -----  ------  ---  -------  -------  -------\n"
    "3919c610f2afda0e  8    alice               2026-12-18 10:00:00Z  2026-12-18 10:00:10Z  "
    "10s      done   0\n"
    "b44a43c7adb746ca  9    bob                 2026-12-18 10:33:20Z  2026-12-18 10:33:22Z  "
    "2s       lost\n";
// Here empty cells are kept, so that a reader can split by position: each line has 14 fields and
// 13 tabs, and job 9, empty after its state, ends in five tabs.
const char* const kJobsTsv =
    "KEY\tJOB\tUSER\tHOST\tBATCH\tSTART (UTC)\tLAST (UTC)\tELAPSED\tSTATE\tRETURN\tCPU\tMAX RSS\t"
    "CPU EFF\tMEM/REQ\n"
    "3919c610f2afda0e\t8\talice\t\t\t2026-12-18 10:00:00Z\t2026-12-18 10:00:10Z\t10s\tdone\t0\t\t\t\t\n"
    "b44a43c7adb746ca\t9\tbob\t\t\t2026-12-18 10:33:20Z\t2026-12-18 10:33:22Z\t2s\tlost\t\t\t\t\t\n";
// Both kinds of quote are escaped too, so the same text would also hold inside an attribute value.
const char* const kHostileEscaped =
    "&lt;script&gt;document.body.setAttribute(&apos;data-ran&apos;,&apos;yes&apos;)"
    "&lt;/script&gt;&quot;&apos;&amp;";

// telod with args; its standard output, and its exit status in status.
std::string runTelod(const std::vector<std::string>& args, int* status = nullptr) {
  // Runs telod to its end as a command, not as a service. The output is read before waiting, since
  // a child blocked on a full pipe would never exit. A child ended by a signal gives status -1,
  // which no exit status can equal.
  std::vector<std::string> argv{TelodProcess::binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv);
  const std::string out = child.readAll(30);
  const int s = child.wait(30);
  if (status != nullptr) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return out;
}

// The jobs in a SQLite database.
class JobsView : public ::testing::Test {
 protected:
  // The order matters: the direct row must be in the file before telod starts, and telod must be
  // listening before storeJobs asks for its port. The direct row's time, 1797588006, lies inside
  // job 8's span, so the expected lists are the same as on PostgreSQL, where that row is absent.
  JobsView() : database_(dir_.path() + "/telo.db") {
    // telod refuses a zero byte or bytes that are not UTF-8 ("Invalid
    // tuple"), but a database written by other means may hold them: such a
    // row goes in directly, before telod first opens the database (and
    // builds its runs from what it finds), as the views must still show it
    // safely.
    storeDirectly("8", "comment", std::string("nul\0here \xFF", 10), 1797588006);
    telod_.reset(new TelodProcess({"--db", database_, "--jobs-page", "--log-level", "quiet"}));
    storeJobs(telod_->port());
  }

  // Writes one record past telod's own checks. The ASSERTs need a function returning void, and on
  // failure they leave only this function, not the constructor that called it.
  void storeDirectly(const std::string& job, const std::string& name, const std::string& value,
                     long long time) {
    // sqlite3_open usually hands back a handle even when it fails, and that one must be closed as
    // well, so db takes it over before rc is checked.
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open(database_.c_str(), &opened);
    telod::SqliteDatabase db(opened);
    ASSERT_EQ(rc, SQLITE_OK);
    // Waits up to 5 s for a lock held elsewhere instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db.get(), 5000);
    // The columns stand in the order in which record() lists its seven values, as those inserts
    // name no columns.
    ASSERT_EQ(sqlite3_exec(db.get(),
                           "CREATE TABLE IF NOT EXISTS tarnJobExOutMessage (tarnDatabaseHost TEXT, "
                           "tarnDatabaseName TEXT, tarnJobId BIGINT, paramGroup TEXT, paramName TEXT, "
                           "paramValue TEXT, timeStamp BIGINT)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Parameters rather than literals, because a zero byte would end the SQL text. Declared after
    // db, the statement is finalized before the database closes.
    telod::SqliteStatement insert = telod::prepareStatement(
        db.get(),
        "INSERT INTO tarnJobExOutMessage VALUES "
        "('site.example','tarnDummyProducer',?1,'JOB',?2,?3,?4)");
    // Bound as text, the job id still becomes a number: BIGINT gives the column integer affinity,
    // so "8" is stored as 8.
    sqlite3_bind_text(insert.get(), 1, job.data(), static_cast<int>(job.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.get(), 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    // The explicit length carries the value past its zero byte; a length of -1 would store just
    // the three letters before it.
    sqlite3_bind_text(insert.get(), 3, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.get(), 4, time);
    EXPECT_EQ(sqlite3_step(insert.get()), SQLITE_DONE) << sqlite3_errmsg(db.get());
  }

  std::string run(const std::vector<std::string>& args, int* status = nullptr) {
    return runTelod(args, status);
  }

  // Declaration order counts: database_ is built from dir_, and telod_, declared last, is
  // destroyed first, before the directory that holds its database.
  testsupport::TempDir dir_;
  std::string database_;
  std::unique_ptr<TelodProcess> telod_;
};

TEST_F(JobsView, JobsListsOneLinePerJob) {
  int status = -1;
  EXPECT_EQ(run({"jobs", database_}, &status), kJobsAligned);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run({"jobs", "--tsv", database_}), kJobsTsv);
  // A database that is not there must be an error, not an empty list with status 0.
  run({"jobs", dir_.path() + "/nosuch.db"}, &status);
  EXPECT_EQ(status, 1);
}

// The 9 rows are the 8 from storeJobs and the one stored directly. Since includes its own second:
// from 10:00:05Z job 8 has the records at 5, 6, 10 and 10 seconds, so 4. Options are tried both as
// two arguments and with an equals sign, and times both as a date and as seconds.
TEST_F(JobsView, ShowFiltersByJobAndTime) {
  struct Case {
    std::vector<std::string> filter;
    size_t rows;
  } const cases[] = {
      {{}, 9},
      {{"--job", "9"}, 2},
      {{"--job=8", "--since", "2026-12-18T10:00:05Z"}, 4},
      {{"--since=1797590001"}, 1},
      {{"--job", "nosuch"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"show", database_, "tarnJobExOutMessage"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    int status = -1;
    const std::string out = run(args, &status);
    // Finding nothing is no failure: the job nosuch gives 0 rows and still status 0.
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("(" + std::to_string(c.rows) + (c.rows == 1 ? " row)" : " rows)")),
              std::string::npos)
        << out;
    // The directly stored zero byte must not reach the terminal as it is.
    EXPECT_EQ(out.find('\0'), std::string::npos);
  }
  const std::string all = run({"show", database_, "tarnJobExOutMessage", "--job", "8"});
  EXPECT_NE(all.find("1797588010  2026-12-18 10:00:10Z"), std::string::npos) << all;
}

TEST_F(JobsView, PagesEscapeEveryStoredValue) {
  const HttpAnswer list = get(telod_->port(), "/jobs");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.raw.find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
  // With this policy a browser would refuse to run a script even if one slipped through unescaped;
  // only inline styles are let in.
  EXPECT_NE(list.raw.find("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"),
            std::string::npos);
  EXPECT_NE(list.raw.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(list.body.find("<a href=\"/jobs/" + std::string(kKey8) + "\">"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("<meta http-equiv=\"refresh\""), std::string::npos);

  const HttpAnswer job = get(telod_->port(), "/jobs/" + std::string(kKey8));
  EXPECT_EQ(job.status, 200);
  // Holds for the whole page, so the page cannot use a script of its own either.
  EXPECT_EQ(job.body.find("<script"), std::string::npos) << job.body;
  EXPECT_NE(job.body.find(kHostileEscaped), std::string::npos) << job.body;
  // The zero byte and the lone 0xFF, which is never valid UTF-8, each become U+FFFD, the three
  // bytes EF BF BD.
  EXPECT_NE(job.body.find("nul\xEF\xBF\xBDhere \xEF\xBF\xBD"), std::string::npos) << job.body;
  EXPECT_EQ(job.body.find('\0'), std::string::npos);

  EXPECT_EQ(get(telod_->port(), "/jobs/77").status, 404);
  // Only /jobs and /jobs/<id> are reserved.
  EXPECT_NE(get(telod_->port(), "/jobsX/getStatus?connectionId=1").body.find("Object has been closed: 1"),
            std::string::npos);
  EXPECT_NE(get(telod_->port(), "/jobs/8/getStatus?connectionId=1").body.find("Object has been closed: 1"),
            std::string::npos);

  // A database the page cannot read is a 503, not an empty list.
  ASSERT_EQ(std::rename(database_.c_str(), (database_ + ".away").c_str()), 0);
  // telod keeps running while its file is away, so the page has to notice the loss at this very
  // request.
  EXPECT_EQ(get(telod_->port(), "/jobs").status, 503);
  ASSERT_EQ(std::rename((database_ + ".away").c_str(), database_.c_str()), 0);
}

// The page as a browser renders it: the job's row is in the table, and the
// stored script is text that never ran.
TEST_F(JobsView, ABrowserShowsTheRowsAndRunsNoStoredScript) {
  if (testsupport::chromium().empty()) GTEST_SKIP() << "no chromium";
  // The dump is the document after loading, when a stored script would already have run and left
  // its mark.
  auto render = [&](const std::string& path) {
    return testsupport::browse(dir_, "http://127.0.0.1:" + std::to_string(telod_->port()) + path,
                               {"--dump-dom"});
  };
  const std::string list = render("/jobs");
  EXPECT_NE(list.find("<td><a href=\"/jobs/" + std::string(kKey8) + "\">" + kKey8 + "</a></td><td>8</td>"
                      "<td>alice</td>"),
            std::string::npos)
      << list;
  const std::string job = render("/jobs/" + std::string(kKey8));
  // A browser writing out text escapes the angle brackets and the ampersand but not quotes, so
  // kHostileEscaped would not match here.
  EXPECT_NE(job.find("<td>&lt;script&gt;document.body.setAttribute('data-ran','yes')&lt;/script&gt;\"'&amp;</td>"),
            std::string::npos)
      << job;
  // The stored text itself has data-ran in single quotes followed by a comma, so this form can
  // come only from an attribute that was really set.
  EXPECT_EQ(job.find("data-ran=\"yes\""), std::string::npos) << job;
  EXPECT_EQ(job.find("<script"), std::string::npos) << job;
}

// The same jobs in a private PostgreSQL database: the same views.
class JobsOnPostgres : public ::testing::Test {
 protected:
  // In SetUp rather than a constructor, because a skip here also keeps the test body from running,
  // which would use the null pg_ and telod_.
  void SetUp() override {
    std::string why;
    pg_ = testsupport::PostgresServer::start(why);
    if (!pg_) GTEST_SKIP() << "no PostgreSQL server can be started here: " << why;
    telod_.reset(new TelodProcess({"--db", pg_->uri(), "--jobs-page", "--log-level", "quiet"}));
    storeJobs(telod_->port());
  }

  std::unique_ptr<testsupport::PostgresServer> pg_;
  std::unique_ptr<TelodProcess> telod_;
};

TEST_F(JobsOnPostgres, JobsListsOneLinePerJob) {
  // Both ways of writing a connection string must reach the same database and print the same list
  // as SQLite.
  for (const std::string& db : {pg_->uri(), pg_->keywords()}) {
    int status = -1;
    EXPECT_EQ(runTelod({"jobs", db}, &status), kJobsAligned) << db;
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(runTelod({"jobs", "--tsv", pg_->uri()}), kJobsTsv);

  // A password is refused before anything is sent, and never shown.
  const std::string secret = "s3cr3t-pw";
  // runChild rather than runTelod, as the message goes to standard error and the secret must be
  // missing from both streams.
  const testsupport::ChildResult refused = testsupport::runChild(
      TelodProcess::binary(), {"jobs", pg_->keywords() + " password=" + secret},
      testsupport::baseEnvironment());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("password in the connection string is refused"), std::string::npos)
      << refused.err;
  EXPECT_EQ((refused.out + refused.err).find(secret), std::string::npos);

  // A database telod never set up is an error, not an empty list.
  pg_->psql("ALTER TABLE telod_run RENAME TO away");
  // The renamed table is not put back, so this check has to stay last in the test.
  int status = -1;
  EXPECT_EQ(runTelod({"jobs", pg_->uri()}, &status), "");
  EXPECT_EQ(status, 1);
}

TEST_F(JobsOnPostgres, PagesShowTheJobsEscaped) {
  const HttpAnswer list = get(telod_->port(), "/jobs");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.raw.find("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"),
            std::string::npos);
  EXPECT_NE(list.body.find("<a href=\"/jobs/" + std::string(kKey8) + "\">" + kKey8 + "</a></td><td>8</td>"
                           "<td>alice</td><td></td><td></td><td>2026-12-18 10:00:00Z</td><td>2026-12-18 10:00:10Z</td>"
                           "<td class=\"n\">10s</td><td>done</td><td>0</td>"),
            std::string::npos)
      << list.body;
  // Job 8, earlier in both its start and its last record, stands above job 9.
  EXPECT_LT(list.body.find(kKey8), list.body.find(kKey9));

  const HttpAnswer job = get(telod_->port(), "/jobs/" + std::string(kKey8));
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(job.body.find("<script"), std::string::npos) << job.body;
  EXPECT_NE(job.body.find(kHostileEscaped), std::string::npos) << job.body;
  EXPECT_NE(job.body.find("<td>counter</td><td>2</td><td>2026-12-18 10:00:04Z</td>"
                          "<td class=\"n\">1797588004</td>"),
            std::string::npos)
      << job.body;

  // No such job: a number that matches none, and ids the integer column
  // could never hold (compared, never converted).
  for (const char* missing : {"/jobs/77", "/jobs/abc", "/jobs/8%27%20OR%201=1"}) {
    // The last path decodes to 8' OR 1=1, which would match every row if it became part of the SQL
    // text.
    EXPECT_EQ(get(telod_->port(), missing).status, 404) << missing;
  }
  // An unreachable database is a 503.
  ASSERT_TRUE(pg_->stop());
  EXPECT_EQ(get(telod_->port(), "/jobs").status, 503);
  ASSERT_TRUE(pg_->restart());
  // The same telod process serves again after the server's restart, without being restarted
  // itself.
  EXPECT_EQ(get(telod_->port(), "/jobs/" + std::string(kKey9)).status, 200);
}

}  // namespace
}  // namespace servicetest
