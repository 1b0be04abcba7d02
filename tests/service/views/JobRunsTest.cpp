// The job runs: runs of one job id told apart (by start record and by
// identity), each run's state, the list's filters, sorting and keyset pages
// walked end to end through /api/jobs (parsed as JSON by a real reader) and
// /jobs, and a database made before the runs existed, on SQLite and on a
// private PostgreSQL server alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "engines/Engine.h"
#include "support/HttpProbe.h"
#include "support/PostgresServer.h"
#include "support/TelodProcess.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace servicetest {
namespace {

using telod::SqlValue;
using telod::Storage;

const std::string kSchema = std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql";

struct Rec {
  std::string job, group, name, value;
  long long time;
  std::string identity;
};

// Stores records into db through telod's own storage (the records'
// transaction, the runs noted in it), as the storage writer does.
void store(const EngineDatabase& db, const std::vector<Rec>& records) {
  const telod::Engine::Served served = telod::Engine::forDatabase(db.text())->serve(kSchema);
  const telod::TableSchema::Table* table = served.storage->schema().find("tarnJobExOutMessage");
  std::vector<Storage::Row> rows;
  for (const Rec& r : records) {
    Storage::Row row{table,
                     {{SqlValue::Kind::String, "site.example"},
                      {SqlValue::Kind::String, "db"},
                      {SqlValue::Kind::Number, r.job},
                      {SqlValue::Kind::String, r.group},
                      {SqlValue::Kind::String, r.name},
                      {SqlValue::Kind::String, r.value},
                      {SqlValue::Kind::Number, std::to_string(r.time)}},
                     r.identity};
    rows.push_back(std::move(row));
    if (rows.size() == 500) {
      served.storage->insert(rows);
      rows.clear();
    }
  }
  if (!rows.empty()) served.storage->insert(rows);
}

// Python's own JSON reader, as another program would read the API: walks
// the pages from path by their "next" links and prints, per run, its key,
// state, user and job id, tab-separated; "PAGES n" last.
const char* const kWalker =
    "import json, sys, urllib.request\n"
    "base = 'http://127.0.0.1:' + sys.argv[1]\n"
    "path = sys.argv[2]\n"
    "pages = 0\n"
    "while path:\n"
    "    answer = json.load(urllib.request.urlopen(base + path))\n"
    "    pages += 1\n"
    "    for job in answer['jobs']:\n"
    "        print('\\t'.join([job['key'], job['state'], job['user'], job['jobId']]))\n"
    "    path = answer['next']\n"
    "print('PAGES', pages)\n";

std::vector<std::string> walkApi(uint16_t port, const std::string& path, size_t& pages) {
  const testsupport::ChildResult walked = testsupport::runChild(
      "/usr/bin/python3", {"-c", kWalker, std::to_string(port), path}, testsupport::baseEnvironment());
  EXPECT_EQ(walked.status, 0) << walked.err;
  std::vector<std::string> lines;
  std::istringstream in(walked.out);
  std::string line;
  pages = 0;
  while (std::getline(in, line)) {
    if (line.rfind("PAGES ", 0) == 0) {
      pages = std::stoul(line.substr(6));
    } else {
      lines.push_back(line);
    }
  }
  return lines;
}

// The run keys of an HTML list page, in order, and its next link.
std::vector<std::string> htmlKeys(const std::string& body, std::string& next) {
  std::vector<std::string> keys;
  const std::string mark = "<tr class=\"";
  for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
    const size_t href = body.find("<a href=\"/jobs/", at) + 15;
    keys.push_back(body.substr(href, body.find('"', href) - href));
  }
  next.clear();
  const size_t rel = body.find("rel=\"next\" href=\"");
  if (rel != std::string::npos) {
    const size_t from = rel + 17;
    next = body.substr(from, body.find('"', from) - from);
    for (size_t amp; (amp = next.find("&amp;")) != std::string::npos;) next.replace(amp, 5, "&");
  }
  return keys;
}

std::string field(const std::string& line, size_t n) {
  size_t from = 0;
  for (size_t i = 0; i < n; ++i) from = line.find('\t', from) + 1;
  return line.substr(from, line.find('\t', from) - from);
}

class JobRuns : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string why;
    db_ = EngineDatabase::open(GetParam(), why);
    if (!db_) GTEST_SKIP() << "no PostgreSQL server can be started here: " << why;
  }

  void serve() { telod_.reset(new TelodProcess({"--db", db_->text(), "--jobs-page", "--log-level", "quiet"})); }

  std::vector<std::string> api(const std::string& path) {
    size_t pages = 0;
    return walkApi(telod_->port(), path, pages);
  }

  std::unique_ptr<EngineDatabase> db_;
  std::unique_ptr<TelodProcess> telod_;
};

const long long kNow = static_cast<long long>(std::time(nullptr));

// A tarnrun-like run: start records, progress, and (unless open) its end.
std::vector<Rec> runOf(const std::string& job, long long start, const std::string& user,
                       const std::string& status, const std::string& code, long long interval = 0,
                       const std::string& identity = "") {
  std::vector<Rec> out{{job, "JOB", "E_HOST", "node1", start, identity},
                       {job, "JOB", "E_USR", user, start, identity},
                       {job, "JOB", "T_START", std::to_string(start), start, identity}};
  if (interval > 0) out.push_back({job, "JOB", "INTERVAL", std::to_string(interval), start, identity});
  out.push_back({job, "PROGRESS", "CPU_USER", "1.5", start + 1, identity});
  out.push_back({job, "PROGRESS", "RSS_KB", "2048", start + 1, identity});
  if (!status.empty()) {
    out.push_back({job, "JOB", "RET_CODE", code, start + 2, identity});
    out.push_back({job, "JOB", "T_STAT", status, start + 2, identity});
    out.push_back({job, "JOB", "CPU_USER", "2.25", start + 2, identity});
    out.push_back({job, "JOB", "MAX_RSS_KB", "4096", start + 2, identity});
  }
  return out;
}

TEST_P(JobRuns, RunsOfOneJobIdAreTwoRowsAndEachHasItsState) {
  std::vector<Rec> records;
  auto add = [&](const std::vector<Rec>& more) { records.insert(records.end(), more.begin(), more.end()); };
  // Job 4242 twice (a reused process id), a third time by another identity
  // that interleaves with the second; then one run of each other state.
  add(runOf("4242", kNow - 7200, "alice", "DONE", "0"));
  add(runOf("4242", kNow - 3600, "alice", "FAILED", "1"));
  add(runOf("4242", kNow - 3599, "mallory", "", "", 0, "/CN=mallory"));
  add(runOf("5000", kNow - 100, "bob", "SIGNALED KILL", "137"));
  add(runOf("5001", kNow - 5, "bob", "", "", 60));       // running: silent 4 s of 180
  add(runOf("5002", kNow - 500, "carol", "", "", 10));   // lost: silent 499 s of 30
  store(*db_, records);
  serve();

  const std::vector<std::string> all = api("/api/jobs?sort=start");
  ASSERT_EQ(all.size(), 6u);
  std::map<std::string, std::string> stateOf;
  std::set<std::string> keys;
  for (const std::string& line : all) keys.insert(field(line, 0));
  EXPECT_EQ(keys.size(), 6u);
  const std::vector<std::string> expected{"done\talice\t4242", "failed\talice\t4242",
                                          "lost\tmallory\t4242", "lost\tcarol\t5002",
                                          "signaled\tbob\t5000", "running\tbob\t5001"};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].substr(all[i].find('\t') + 1), expected[i]) << i;
  }

  // The other identity's records stay out of alice's second run.
  const std::string second = field(all[1], 0);
  const HttpAnswer run = get(telod_->port(), "/api/jobs/" + second);
  EXPECT_EQ(run.status, 200);
  EXPECT_NE(run.raw.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(run.body.find("mallory"), std::string::npos) << run.body;
  EXPECT_NE(run.body.find("\"cpuSeconds\":2.25"), std::string::npos) << run.body;
  EXPECT_NE(run.body.find("\"maxRssKb\":4096"), std::string::npos) << run.body;
  EXPECT_NE(run.body.find("\"samples\":[\n{\"time\":" + std::to_string(kNow - 3599) +
                          ",\"cpuSeconds\":1.5,\"rssKb\":2048"),
            std::string::npos)
      << run.body;

  // The list opens with the count per state; a running job's page refreshes
  // itself, an ended one's does not.
  const HttpAnswer list = get(telod_->port(), "/jobs");
  for (const char* count : {"count-running\">1<", "count-lost\">2<", "count-done\">1<",
                            "count-failed\">1<", "count-signaled\">1<"}) {
    EXPECT_NE(list.body.find(count), std::string::npos) << count << list.body;
  }
  EXPECT_NE(get(telod_->port(), "/jobs/" + field(all[5], 0)).body.find("http-equiv=\"refresh\""),
            std::string::npos);
  EXPECT_EQ(get(telod_->port(), "/jobs/" + second).body.find("http-equiv=\"refresh\""),
            std::string::npos);

  // telod jobs shows the same runs.
  const testsupport::ChildResult printed = testsupport::runChild(
      TelodProcess::binary(), {"jobs", db_->text(), "--tsv", "--state", "lost"},
      testsupport::baseEnvironment());
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_NE(printed.out.find(field(all[2], 0) + "\t4242\tmallory"), std::string::npos) << printed.out;
  EXPECT_NE(printed.out.find(field(all[3], 0) + "\t5002\tcarol"), std::string::npos) << printed.out;
  EXPECT_EQ(std::count(printed.out.begin(), printed.out.end(), '\n'), 3);
}

// Records of one job out of time-stamp order in one transaction, the runs
// they join started in it too: each joins the run whose start is the latest
// at or before its time (the latest made, in a shared second), or the run
// without a start when it is older than every start.
TEST_P(JobRuns, LateRecordsInOneTransactionJoinTheirRuns) {
  const long long t = kNow - 5000;
  store(*db_, {{"900", "JOB", "E_HOST", "n1", t + 100, ""},
              {"900", "JOB", "E_USR", "ann", t + 100, ""},
              {"900", "JOB", "E_HOST", "n1", t + 200, ""},
              {"900", "JOB", "E_USR", "ben", t + 200, ""},
              {"900", "PROGRESS", "CPU_USER", "5", t + 150, ""},   // ann's
              {"900", "JOB", "RET_CODE", "0", t + 50, ""},         // before every start
              {"900", "PROGRESS", "RSS_KB", "64", t + 250, ""},    // ben's
              {"900", "JOB", "E_HOST", "n1", t + 200, ""},         // a second run of that second
              {"900", "JOB", "E_USR", "cid", t + 200, ""},
              {"900", "PROGRESS", "CPU_USER", "7", t + 210, ""},   // cid's: the latest made
              {"900", "PROGRESS", "CPU_USER", "6", t + 160, ""}});  // ann's again
  serve();
  const HttpAnswer list = get(telod_->port(), "/api/jobs?sort=start");
  ASSERT_EQ(list.status, 200);
  // Each run's user and record count, in the order of their starts.
  std::vector<std::string> seen;
  for (size_t at = list.body.find("\"user\":"); at != std::string::npos;
       at = list.body.find("\"user\":", at + 1)) {
    const size_t records = list.body.find("\"records\":", at) + 10;
    seen.push_back(list.body.substr(at + 7, list.body.find(',', at) - at - 7) + " " +
                   list.body.substr(records, list.body.find('}', records) - records));
  }
  const std::vector<std::string> expected{"\"\" 1", "\"ann\" 4", "\"ben\" 3", "\"cid\" 3"};
  EXPECT_EQ(seen, expected) << list.body;
  EXPECT_NE(list.body.find("\"state\":\"done\""), std::string::npos) << list.body;
}

// Two runs started in one second, the first removed whole (as retention
// removes runs): a further start of that second gets a key of its own,
// not the kept run's again.
TEST_P(JobRuns, AStartInASecondWhoseEarlierRunWasRemovedGetsAKeyOfItsOwn) {
  const long long t = kNow - 600;
  store(*db_, {{"77", "JOB", "E_HOST", "n1", t, ""}, {"77", "JOB", "E_HOST", "n1", t, ""}});
  db_->sql("DELETE FROM telod_record WHERE run IN (SELECT id FROM telod_run WHERE job = '77' "
           "AND ord = 0); DELETE FROM telod_run WHERE job = '77' AND ord = 0");
  store(*db_, {{"77", "JOB", "E_HOST", "n1", t, ""}});
  serve();
  const std::vector<std::string> runs = api("/api/jobs?sort=start");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(field(runs[0], 0), field(runs[1], 0));
}

// A record may hold any text and any time stamp; the summary takes numbers
// and times only within 2^53 - 1, so that neither engine refuses the
// insert (a cast out of range) nor overflows a sum, and both agree.
TEST_P(JobRuns, ValuesAndTimeStampsOutOfRangeAreStoredAndLeaveTheSummarySound) {
  const long long t = kNow - 10;
  const long long kLargest = 9007199254740991LL;
  store(*db_, {{"920", "JOB", "E_HOST", "n1", t, ""},
              {"920", "JOB", "INTERVAL", "99999999999999999999999", t, ""},
              {"920", "JOB", "ALLOC_CPUS", "-99999999999999999999", t, ""},
              {"920", "JOB", "ALLOC_MEM_KB", std::string(400, '9'), t, ""},
              {"920", "PROGRESS", "CPU_USER", "1" + std::string(300, '0'), t + 1, ""},
              {"920", "PROGRESS", "RSS_KB", "2048.9", t + 1, ""},
              {"920", "PROGRESS", "RSS_KB", "99999999999999999999", t + 1, ""},
              {"921", "JOB", "E_HOST", "n2", std::numeric_limits<long long>::max(), ""},
              {"921", "JOB", "E_USR", "ann", std::numeric_limits<long long>::min(), ""},
              {"922", "JOB", "E_HOST", "n3", kLargest, ""},
              {"922", "JOB", "INTERVAL", "2.9", kLargest, ""}});
  serve();
  const HttpAnswer list = get(telod_->port(), "/api/jobs?sort=-memory");
  ASSERT_EQ(list.status, 200) << list.body;
  auto run = [&](const std::string& job) {
    const size_t at = list.body.find("\"jobId\":\"" + job + "\"");
    if (at == std::string::npos) return std::string();
    return list.body.substr(at, list.body.find('}', at) - at);
  };
  // Nothing out of range reached the summary: the default interval (the
  // run is running), no CPU, no allocation, the one memory figure in range.
  const std::string live = run("920");
  EXPECT_NE(live.find("\"state\":\"running\""), std::string::npos) << list.body;
  EXPECT_NE(live.find("\"cpuSeconds\":null"), std::string::npos) << live;
  EXPECT_NE(live.find("\"maxRssKb\":2048,"), std::string::npos) << live;
  EXPECT_NE(live.find("\"intervalSeconds\":null,\"allocCpus\":null,\"allocMemKb\":null"),
            std::string::npos)
      << live;
  // Time stamps beyond the bound read as unknown: a run of 1970, lost.
  const std::string old = run("921");
  EXPECT_NE(old.find("\"startEpoch\":0,"), std::string::npos) << list.body;
  EXPECT_NE(old.find("\"state\":\"lost\""), std::string::npos) << old;
  // At the bound itself: taken, and a setting's fraction truncated on
  // both engines.
  const std::string far = run("922");
  EXPECT_NE(far.find("\"startEpoch\":" + std::to_string(kLargest) + ","), std::string::npos)
      << list.body;
  EXPECT_NE(far.find("\"intervalSeconds\":2,"), std::string::npos) << far;
  // Every record was stored and joined its run.
  EXPECT_NE(live.find("\"records\":7"), std::string::npos) << live;
  EXPECT_NE(old.find("\"records\":2"), std::string::npos) << old;
  EXPECT_NE(far.find("\"records\":2"), std::string::npos) << far;
  EXPECT_NE(list.body.find("\"next\":null"), std::string::npos) << list.body;
}

// Many runs, walked page by page in every order and with filters: every run
// the filter selects exactly once, in order, and the HTML list alike.
TEST_P(JobRuns, PagesNeverLoseOrRepeatARun) {
  std::vector<Rec> records;
  const char* const users[] = {"alice", "bob", "carol"};
  for (int i = 0; i < 150; ++i) {
    // Start times repeat so that equal sort values meet page boundaries.
    std::vector<Rec> run = runOf(std::to_string(100 + i), kNow - 100000 + (i / 4) * 60, users[i % 3],
                                 i % 5 == 0 ? "FAILED" : "DONE", i % 5 == 0 ? "1" : "0");
    run.push_back({std::to_string(100 + i), "PROGRESS", "CPU_SYS", std::to_string(i % 7), kNow - 100000 + (i / 4) * 60 + 1, ""});
    run.push_back({std::to_string(100 + i), "PROGRESS", "ELAPSED", std::to_string(i % 11), kNow - 100000 + (i / 4) * 60 + 1, ""});
    records.insert(records.end(), run.begin(), run.end());
  }
  store(*db_, records);
  serve();

  struct Case {
    std::string query;
    size_t runs;
  } const cases[] = {
      {"", 150},
      {"sort=-start", 150},
      {"sort=last", 150},
      {"sort=-elapsed", 150},
      {"sort=cpu", 150},
      {"sort=-memory", 150},
      {"user=bob&sort=-cpu", 50},
      {"state=failed&sort=elapsed", 30},
      {"state=done&user=alice", 40},
      {"host=node1&since=" + std::to_string(kNow - 100000 + 600) + "&until=" +
           std::to_string(kNow - 100000 + 1200), 40},
      {"batch=none", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    size_t pages = 0;
    const std::vector<std::string> whole = walkApi(telod_->port(), "/api/jobs?limit=100&" + c.query, pages);
    const std::vector<std::string> paged = walkApi(telod_->port(), "/api/jobs?limit=7&" + c.query, pages);
    EXPECT_EQ(paged.size(), c.runs);
    std::set<std::string> distinct;
    for (const std::string& line : paged) distinct.insert(field(line, 0));
    EXPECT_EQ(distinct.size(), paged.size());
    EXPECT_EQ(pages, c.runs == 0 ? 1 : (c.runs + 6) / 7);
    // Pages of 7 and of 100 show the same runs in the same order.
    EXPECT_EQ(paged, whole);

    // The HTML list, by its next links, shows the same runs in that order.
    std::vector<std::string> html;
    std::string next = "/jobs?limit=7" + (c.query.empty() ? "" : "&" + c.query);
    while (!next.empty()) {
      const HttpAnswer page = get(telod_->port(), next);
      ASSERT_EQ(page.status, 200) << next;
      const std::vector<std::string> keys = htmlKeys(page.body, next);
      html.insert(html.end(), keys.begin(), keys.end());
    }
    ASSERT_EQ(html.size(), paged.size());
    for (size_t i = 0; i < html.size(); ++i) EXPECT_EQ(html[i], field(paged[i], 0)) << i;
  }

  // Descending is ascending turned round (equal values by the same tie-break).
  {
    size_t pages = 0;
    std::vector<std::string> up = walkApi(telod_->port(), "/api/jobs?sort=cpu", pages);
    const std::vector<std::string> down = walkApi(telod_->port(), "/api/jobs?sort=-cpu", pages);
    std::reverse(up.begin(), up.end());
    EXPECT_EQ(up, down);
  }

  // Previous links lead back over the same pages.
  const HttpAnswer first = get(telod_->port(), "/jobs?limit=7&sort=-cpu");
  std::string next;
  const std::vector<std::string> page1 = htmlKeys(first.body, next);
  const HttpAnswer second = get(telod_->port(), next);
  const size_t prev = second.body.find("rel=\"prev\" href=\"");
  ASSERT_NE(prev, std::string::npos);
  std::string back = second.body.substr(prev + 17, second.body.find('"', prev + 17) - prev - 17);
  for (size_t amp; (amp = back.find("&amp;")) != std::string::npos;) back.replace(amp, 5, "&");
  std::string ignored;
  EXPECT_EQ(htmlKeys(get(telod_->port(), back).body, ignored), page1);

  // Parameters that cannot be read are refused.
  for (const char* bad : {"/api/jobs?sort=size", "/api/jobs?limit=101", "/api/jobs?state=gone",
                          "/api/jobs?since=yesterday", "/api/jobs?after=1", "/api/jobs?colour=red",
                          "/jobs?limit=0"}) {
    EXPECT_EQ(get(telod_->port(), bad).status, 400) << bad;
  }
  EXPECT_EQ(get(telod_->port(), "/api/jobs/nosuch").status, 404);
}

// A run's records in pages: all of them, once each, in time order.
TEST_P(JobRuns, ARunsRecordsComeInPages) {
  std::vector<Rec> records = runOf("77", kNow - 1000, "dave", "", "");
  for (int i = 0; i < 230; ++i) records.push_back({"77", "PROGRESS", "IO_READ_KB", std::to_string(i), kNow - 990 + i / 3, ""});
  store(*db_, records);
  serve();
  const std::vector<std::string> runs = api("/api/jobs");
  ASSERT_EQ(runs.size(), 1u);
  std::string next = "/jobs/" + field(runs[0], 0) + "?limit=50";
  size_t rows = 0, pages = 0;
  while (!next.empty()) {
    const HttpAnswer page = get(telod_->port(), next);
    ASSERT_EQ(page.status, 200);
    ++pages;
    for (size_t at = page.body.find("<td>IO_READ_KB</td><td>"); at != std::string::npos;
         at = page.body.find("<td>IO_READ_KB</td><td>", at + 1)) {
      EXPECT_EQ(page.body.compare(at + 23, std::to_string(rows).size() + 5, std::to_string(rows) + "</td>"), 0)
          << rows;
      ++rows;
    }
    const size_t rel = page.body.find("rel=\"next\" href=\"");
    next = rel == std::string::npos ? "" : page.body.substr(rel + 17, page.body.find('"', rel + 17) - rel - 17);
    for (size_t amp; (amp = next.find("&amp;")) != std::string::npos;) next.replace(amp, 5, "&");
  }
  EXPECT_EQ(rows, 230u);
  EXPECT_EQ(pages, 5u);  // 235 records in pages of 50
}

// A database made before the runs existed (tarnJobId still INTEGER, no
// table of telod's own): telod opens it, builds the runs, and shows them.
TEST_P(JobRuns, ADatabaseMadeBeforeTheRunsShowsItsJobs) {
  db_->sql(
      "CREATE TABLE tarnJobExOutMessage (tarnDatabaseHost TEXT, tarnDatabaseName TEXT, "
      "tarnJobId INTEGER, paramGroup TEXT, paramName TEXT, paramValue TEXT, timeStamp BIGINT);"
      "INSERT INTO tarnJobExOutMessage VALUES "
      "('site.example','db',31,'JOB','E_HOST','n1',1700000000),"
      "('site.example','db',31,'JOB','E_USR','erin',1700000000),"
      "('site.example','db',31,'JOB','RET_CODE','0',1700000050),"
      "('site.example','db',31,'JOB','T_STAT','DONE',1700000050),"
      "('site.example','db',31,'JOB','E_HOST','n2',1700001000),"
      "('site.example','db',31,'JOB','E_USR','erin',1700001000),"
      "('site.example','db',32,'test','counter','1',1700000100)");
  serve();
  const std::vector<std::string> runs = api("/api/jobs");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].substr(runs[0].find('\t') + 1), "done\terin\t31");
  EXPECT_EQ(runs[1].substr(runs[1].find('\t') + 1), "lost\t\t32");
  EXPECT_EQ(runs[2].substr(runs[2].find('\t') + 1), "lost\terin\t31");
  // Restarted, telod builds nothing twice; a job id past 2^31 now fits.
  telod_.reset();
  store(*db_, {{"4294967296", "JOB", "E_HOST", "n3", 1700002000, ""}});
  serve();
  EXPECT_EQ(api("/api/jobs").size(), 4u);
  if (testsupport::PostgresServer* pg = db_->postgres()) {
    EXPECT_NE(pg->psql("SELECT data_type FROM information_schema.columns WHERE "
                                "table_name = 'tarnjobexoutmessage' AND column_name = 'tarnjobid'")
                  .find("bigint"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, JobRuns, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace servicetest
