// A job's page as users see it: its CPU, memory and I/O charts drawn on the
// server as inline SVG and rendered by a real browser (points as stored, no
// script), its JSON at /api/jobs/<key> read by another program and matching
// the page, a counting run's counters in place of the charts, and a real
// tarnrun job's page kept as a screenshot in the build tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/HeadlessBrowser.h"
#include "support/HttpProbe.h"
#include "support/TelodProcess.h"
#include "support/TempDir.h"

namespace servicetest {
namespace {

using testsupport::browse;
using testsupport::chromium;

const std::string kHostile = "<script>document.body.setAttribute('data-ran','yes')</script>";

std::string record(const std::string& job, const std::string& group, const std::string& name,
                   const std::string& value, long long time) {
  std::string literal;
  for (char c : value) literal += c == '\'' ? std::string("''") : std::string(1, c);
  return "INSERT into tarnJobExOutMessage VALUES ('site.example','tarnDummyProducer','" + job +
         "','" + group + "','" + name + "','" + literal + "','" + std::to_string(time) + "')";
}

// Stores the statements through one producer instance of the service.
void store(uint16_t port, const std::vector<std::string>& statements) {
  const std::string created =
      get(port, "/p/createInstance?connectionId=0&terminationInterval=60000").body;
  const size_t at = created.find("<value>") + 7;
  const std::string with = "connectionId=" + created.substr(at, created.find("</value>") - at);
  get(port, "/p/declareTable?" + with + "&tableName=tarnJobExOutMessage&predicate=");
  for (const std::string& s : statements) {
    const std::string body = get(port, "/p/insert?" + with + "&insert=" + escape(s)).body;
    ASSERT_NE(body.find("<resultSet/>"), std::string::npos) << s << body;
  }
}

// One progress sample as tarnrun writes it.
struct Stored {
  double elapsed, user, sys;
  long long rssKb, readKb, writeKb;
};
const Stored kSamples[] = {
    {1, 0, 0, 1024, 0, 0},
    {11, 7.5, 0.5, 40960, 1024, 0},
    {21, 15, 1, 81920, 10240, 2048},
    {31, 30, 2, 204800, 10240, 4096},
    {41, 31, 2.5, 150000, 51200, 4096},
};
const long long kStart = 1797588000;

// Job 31: a start, the samples (one second of time stamp each, as their
// ELAPSED says), an end; a stored script in its path.
std::vector<std::string> sampledJob() {
  std::vector<std::string> out{record("31", "JOB", "E_HOST", "node7", kStart),
                               record("31", "JOB", "E_USR", "alice", kStart),
                               record("31", "JOB", "E_PATH", kHostile, kStart),
                               record("31", "JOB", "T_START", std::to_string(kStart), kStart),
                               record("31", "JOB", "ALLOC_CPUS", "4", kStart),
                               record("31", "JOB", "ALLOC_MEM_KB", "4194304", kStart)};
  for (const Stored& s : kSamples) {
    const long long t = kStart + static_cast<long long>(s.elapsed);
    auto text = [](double v) {
      std::ostringstream o;
      o << v;
      return o.str();
    };
    out.push_back(record("31", "PROGRESS", "CPU_USER", text(s.user), t));
    out.push_back(record("31", "PROGRESS", "CPU_SYS", text(s.sys), t));
    out.push_back(record("31", "PROGRESS", "RSS_KB", std::to_string(s.rssKb), t));
    out.push_back(record("31", "PROGRESS", "IO_READ_KB", std::to_string(s.readKb), t));
    out.push_back(record("31", "PROGRESS", "IO_WRITE_KB", std::to_string(s.writeKb), t));
    out.push_back(record("31", "PROGRESS", "ELAPSED", text(s.elapsed), t));
  }
  for (const char* name : {"RET_CODE", "T_STAT"}) {
    out.push_back(record("31", "JOB", name, name[0] == 'R' ? "0" : "DONE", kStart + 42));
  }
  return out;
}

using Points = std::vector<std::pair<double, double>>;

// Each polyline's points in a page or DOM, by its data-series.
std::map<std::string, Points> polylines(const std::string& html) {
  std::map<std::string, Points> out;
  static const std::regex kLine("<polyline data-series=\"([^\"]+)\"[^>]*points=\"([^\"]*)\"");
  for (std::sregex_iterator i(html.begin(), html.end(), kLine), end; i != end; ++i) {
    Points& points = out[(*i)[1]];
    std::istringstream in((*i)[2]);
    for (std::string pair; in >> pair;) {
      const size_t comma = pair.find(',');
      points.emplace_back(std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1)));
    }
  }
  return out;
}

void expectPoints(const Points& actual, const Points& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i].first, expected[i].first, 1e-9 * std::fabs(expected[i].first) + 1e-9) << what << " " << i;
    EXPECT_NEAR(actual[i].second, expected[i].second, 1e-9 * std::fabs(expected[i].second) + 1e-9)
        << what << " " << i;
  }
}

// What the charts must draw from (elapsed, cpu seconds, rss, read, write)
// samples: rates between consecutive samples, memory as it is.
std::map<std::string, Points> expectedCharts(const std::vector<std::vector<double>>& samples) {
  std::map<std::string, Points> out;
  for (size_t i = 0; i < samples.size(); ++i) {
    const std::vector<double>& s = samples[i];
    out["rss"].emplace_back(s[0], s[2]);
    if (i == 0) continue;
    const std::vector<double>& p = samples[i - 1];
    const double dt = s[0] - p[0];
    if (!(dt > 0)) continue;
    out["cpu"].emplace_back(s[0], std::max(0.0, (s[1] - p[1]) / dt));
    if (s.size() > 3) {
      out["read"].emplace_back(s[0], std::max(0.0, (s[3] - p[3]) / dt));
      out["write"].emplace_back(s[0], std::max(0.0, (s[4] - p[4]) / dt));
    }
  }
  return out;
}

// The samples of an /api/jobs/<key> answer as another program reads them:
// one line "elapsed cpuSeconds rssKb ioReadKb ioWriteKb" each (null as
// -1), after a first line with the key and the number of records.
std::vector<std::vector<double>> apiSamples(const testsupport::TempDir& dir, const std::string& json,
                                            std::string& head) {
  const std::string path = dir.write("run.json", json);
  static const char* const kScript =
      "import json,sys\n"
      "run=json.load(open(sys.argv[1]))\n"
      "print(run['job']['key'], len(run['records']))\n"
      "n=lambda v: -1 if v is None else v\n"
      "for s in run['samples']:\n"
      "  print(repr(float(s['elapsed'])), repr(float(n(s['cpuSeconds']))), n(s['rssKb']),"
      " n(s['ioReadKb']), n(s['ioWriteKb']))\n";
  ChildProcess python({"/usr/bin/python3", "-c", kScript, path});
  std::istringstream lines(python.readAll(30));
  EXPECT_EQ(python.wait(30), 0);
  std::getline(lines, head);
  std::vector<std::vector<double>> out;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<double> s(5);
    for (double& v : s) fields >> v;
    out.push_back(s);
  }
  return out;
}

std::string keyOf(const std::string& list, const std::string& jobId) {
  const std::regex run("\"key\":\"([0-9a-f-]+)\",\"site\":\"[^\"]*\",\"database\":\"[^\"]*\",\"jobId\":\"" + jobId + "\"");
  std::smatch m;
  return std::regex_search(list, m, run) ? m[1].str() : "";
}

class JobPageCharts : public ::testing::Test {
 protected:
  JobPageCharts()
      : telod_({"--db", dir_.path() + "/telo.db", "--jobs-page", "--log-level", "quiet"}) {}

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(telod_.port()) + path;
  }

  testsupport::TempDir dir_;
  TelodProcess telod_;
};

// The charts are in the page as the browser renders it, their points are
// the stored samples (and the API's), the axes are labelled in units, and
// the stored script neither ran nor became markup.
TEST_F(JobPageCharts, ABrowserDrawsTheStoredSamplesAndTheApiMatchesThePage) {
  store(telod_.port(), sampledJob());
  const std::string key = keyOf(get(telod_.port(), "/api/jobs").body, "31");
  ASSERT_FALSE(key.empty());

  std::vector<std::vector<double>> stored;
  for (const Stored& s : kSamples) {
    stored.push_back({s.elapsed, s.user + s.sys, static_cast<double>(s.rssKb),
                      static_cast<double>(s.readKb), static_cast<double>(s.writeKb)});
  }
  const std::map<std::string, Points> expected = expectedCharts(stored);

  // The server's page: no script, no refresh once ended, labelled axes.
  const HttpAnswer page = get(telod_.port(), "/jobs/" + key);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.raw.find("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"),
            std::string::npos);
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_EQ(page.body.find("http-equiv=\"refresh\""), std::string::npos);
  for (const char* label : {"CPU (cores)", "Memory (MiB)", "I/O (MiB/s)",
                            "Elapsed time (s)", "<td>node7</td>", "<td>DONE</td>",
                            "<th>CPUs</th><td class=\"n\">4</td>", "4 GiB"}) {
    EXPECT_NE(page.body.find(label), std::string::npos) << label << "\n" << page.body;
  }

  if (chromium().empty()) GTEST_SKIP() << "no chromium";
  const std::string dom = browse(dir_, url("/jobs/" + key), {"--dump-dom"});
  for (const char* chart : {"<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"chart-cpu\"",
                            "id=\"chart-memory\"", "id=\"chart-io\""}) {
    EXPECT_NE(dom.find(chart), std::string::npos) << chart << "\n" << dom;
  }
  const std::map<std::string, Points> drawn = polylines(dom);
  for (const auto& [series, points] : expected) {
    ASSERT_EQ(drawn.count(series), 1u) << series << "\n" << dom;
    expectPoints(drawn.at(series), points, series);
  }
  EXPECT_EQ(dom.find("data-ran=\"yes\""), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
  EXPECT_NE(dom.find("&lt;script&gt;document.body"), std::string::npos) << dom;

  // The API read by another program: the stored samples, which draw the
  // page's lines.
  const HttpAnswer api = get(telod_.port(), "/api/jobs/" + key);
  ASSERT_EQ(api.status, 200);
  std::string head;
  const std::vector<std::vector<double>> samples = apiSamples(dir_, api.body, head);
  EXPECT_EQ(head, key + " " + std::to_string(sampledJob().size()));
  ASSERT_EQ(samples.size(), stored.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    for (size_t f = 0; f < 5; ++f) EXPECT_NEAR(samples[i][f], stored[i][f], 1e-9) << i << " " << f;
  }
  const std::map<std::string, Points> fromApi = expectedCharts(samples);
  for (const auto& [series, points] : polylines(page.body)) expectPoints(points, fromApi.at(series), series);
}

// A run that counts (tarnmin's) shows its counters where the charts go; a
// running run's page refreshes itself.
TEST_F(JobPageCharts, ACountingRunShowsItsCountersAndARunningOneRefreshes) {
  const long long now = static_cast<long long>(std::time(nullptr));
  store(telod_.port(), {record("5", "JOB", "E_HOST", "node1", now - 6),
                        record("5", "JOB", "E_USR", "ExecUser", now - 6),
                        record("5", "test", "comment", "I've started...", now - 6),
                        record("5", "test", "counter", "0", now - 4),
                        record("5", "test", "counter", "1", now - 2)});
  const std::string key = keyOf(get(telod_.port(), "/api/jobs").body, "5");
  const HttpAnswer page = get(telod_.port(), "/jobs/" + key);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<svg"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<h2>Counters</h2>\n<table id=\"counters\"><tr><th>Value</th><th>Time (UTC)</th></tr>\n"
                           "<tr><td class=\"n\">0</td>"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<td class=\"n\">1</td>"), std::string::npos);
  EXPECT_NE(page.body.find("<meta http-equiv=\"refresh\" content=\"30\">"), std::string::npos);
  EXPECT_NE(page.body.find("<p>No end record yet.</p>"), std::string::npos);
}

// A real job under tarnrun (three to four busy seconds, a sample every half
// second): its page draws the CPU the job used, and its screenshot is kept
// in the build tree for people to look at.
TEST_F(JobPageCharts, ARealTarnrunJobsPageIsKeptAsAScreenshot) {
  const std::string tarnrun = std::string(TARNMIN_BINARY_DIR) + "/app/tarnrun";
  if (::access(tarnrun.c_str(), X_OK) != 0) GTEST_SKIP() << "no tarnrun built";
  testsupport::useTeloProps(dir_, telod_.url("/telo/StreamProducer"));
  std::vector<std::string> env = testsupport::baseEnvironment();
  env.push_back("TELO_PROPS=" + dir_.path());
  const testsupport::ChildResult job = testsupport::runChild(
      tarnrun,
      {"--spool", dir_.path() + "/spool", "--deadline", "120", "--interval", "0.5", "--", "sh", "-c",
       "end=$(( $(date +%s) + 4 )); while [ $(date +%s) -lt $end ]; do :; done"},
      env);
  ASSERT_EQ(job.status, 0) << job.err;

  const std::string list = get(telod_.port(), "/api/jobs").body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list, m, std::regex("\"key\":\"([0-9a-f-]+)\""))) << list;
  const std::string key = m[1].str();
  std::string head;
  const std::vector<std::vector<double>> samples =
      apiSamples(dir_, get(telod_.port(), "/api/jobs/" + key).body, head);
  ASSERT_GE(samples.size(), 4u) << head;
  const std::map<std::string, Points> expected = expectedCharts(samples);

  if (chromium().empty()) GTEST_SKIP() << "no chromium";
  const std::string dom = browse(dir_, url("/jobs/" + key), {"--dump-dom"});
  const std::map<std::string, Points> drawn = polylines(dom);
  for (const char* series : {"cpu", "rss"}) {
    ASSERT_EQ(drawn.count(series), 1u) << series << "\n" << dom;
    expectPoints(drawn.at(series), expected.at(series), series);
  }
  // A busy shell uses about one core once it runs.
  double busiest = 0;
  for (const auto& point : drawn.at("cpu")) busiest = std::max(busiest, point.second);
  EXPECT_GT(busiest, 0.5) << dom;
  EXPECT_EQ(dom.find("<script"), std::string::npos);

  const std::string artefacts = std::string(TARNMIN_BINARY_DIR) + "/tests/artefacts";
  std::filesystem::create_directories(artefacts);
  const std::string png = artefacts + "/job-page.png";
  std::remove(png.c_str());
  browse(dir_, url("/jobs/" + key), {"--hide-scrollbars", "--window-size=1440,1300", "--screenshot=" + png});
  std::ifstream shot(png, std::ios::binary);
  char magic[8] = {};
  shot.read(magic, sizeof magic);
  ASSERT_TRUE(shot) << "no screenshot at " << png;
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  EXPECT_GT(std::filesystem::file_size(png), 10000u);
  std::cout << "job page screenshot: " << png << std::endl;
  RecordProperty("screenshot", png);
}

}  // namespace
}  // namespace servicetest
