// telod's /metrics as a site's Prometheus reads it: the page a real telod
// serves after real commands (what it counts, what it never shows,
// promtool's lint), over TLS, on a listener of its own, and a counter read
// back through a real Prometheus server's query API after it scraped
// telod.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/HttpProbe.h"
#include "support/Loopback.h"
#include "support/PostgresServer.h"
#include "support/PrometheusServer.h"
#include "support/SelfSignedCertificate.h"
#include "support/TelodProcess.h"
#include "support/TempDir.h"
#include "support/TlsProbe.h"

namespace servicetest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPromtool = "/usr/bin/promtool";

int createdId(const std::string& body) {
  const size_t at = body.find("<value>");
  return at == std::string::npos ? -1 : std::stoi(body.substr(at + 7));
}

std::string record(const std::string& job, const std::string& value) {
  return "INSERT into tarnJobExOutMessage VALUES ('h','d','" + job + "','g','n','" + value +
         "','1797600000')";
}

using testsupport::samples;

std::string header(const HttpAnswer& answer, const std::string& name) {
  const size_t at = answer.raw.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 4;
  return answer.raw.substr(start, answer.raw.find("\r\n", start) - start);
}

// What promtool's lint says of a page: its status and everything it wrote.
testsupport::ChildResult promtool(const std::string& page) {
  testsupport::TempDir dir;
  const std::string file = dir.write("page.txt", page);
  return testsupport::runChild("/bin/sh",
                               {"-c", std::string(kPromtool) + " check metrics < " + file},
                               testsupport::baseEnvironment());
}

TEST(PrometheusScrape, ThePageCountsCommandsAndRefusalsAndShowsNoValueIdOrClient) {
  const testsupport::TempDir dir;
  TelodProcess telod({"--metrics", "--db", dir.path() + "/telo.db"});
  const uint16_t port = telod.port();
  const int id =
      createdId(get(port, "/p/createInstance?connectionId=0&terminationInterval=60000").body);
  ASSERT_GT(id, 0);
  const std::string with = "connectionId=" + std::to_string(id);
  get(port, "/p/declareTable?" + with + "&tableName=tarnJobExOutMessage&predicate=");
  const std::string pagesBefore =
      samples(get(port, "/metrics").body)["telod_database_pages_written_total"];
  get(port, "/p/insert?" + with + "&insert=" + escape(record("1", "secret-value")) +
                "&insert=" + escape(record("2", "secret-value")));
  get(port, "/p/insert?" + with + "&insert=" + escape("INSERT into t VALUES ('secret-value')"));
  get(port, "/p/nosuch?" + with);
  servicetest::exchange(port, "POST /p/insert HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  servicetest::exchange(port, "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");

  const HttpAnswer scraped = get(port, "/metrics");
  ASSERT_EQ(scraped.status, 200) << scraped.raw;
  EXPECT_EQ(header(scraped, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& page = scraped.body;
  const auto values = samples(page);
  const std::map<std::string, std::string> expected = {
      {"telod_requests_total{command=\"createInstance\",outcome=\"ok\"}", "1"},
      {"telod_requests_total{command=\"declareTable\",outcome=\"ok\"}", "1"},
      {"telod_requests_total{command=\"insert\",outcome=\"ok\"}", "1"},
      {"telod_requests_total{command=\"insert\",outcome=\"failed\"}", "1"},
      {"telod_requests_total{command=\"-\",outcome=\"failed\"}", "1"},  // no such command
      {"telod_requests_total{command=\"-\",outcome=\"405\"}", "1"},
      {"telod_requests_total{command=\"-\",outcome=\"414\"}", "1"},
      {"telod_requests_total{command=\"metrics\",outcome=\"ok\"}", "1"},
      {"telod_request_duration_seconds_count", "8"},
      {"telod_stored_rows_total", "2"},
      {"telod_instances_live", "1"},
      {"telod_connections_open", "1"},  // this scrape's
      {"telod_storage_full", "0"},
      {"telod_storage_writer_batch_commands_count", "1"},
      {"telod_storage_writer_queued_commands", "0"},
  };
  for (const auto& sample : expected) {
    ASSERT_EQ(values.count(sample.first), 1u) << sample.first << "\n" << page;
    EXPECT_EQ(values.at(sample.first), sample.second) << sample.first;
  }
  // The stored insert wrote pages of the job table, its run and the run's
  // record copies, at least one each.
  ASSERT_EQ(values.count("telod_database_pages_written_total"), 1u) << page;
  EXPECT_GE(std::stoll(values.at("telod_database_pages_written_total")) - std::stoll(pagesBefore),
            3)
      << page;
  // Counts and levels only: no stored value, instance id or client, and
  // no HTML.
  EXPECT_EQ(page.find("secret-value"), std::string::npos);
  EXPECT_EQ(page.find(std::to_string(id)), std::string::npos);
  EXPECT_EQ(page.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(page.find('<'), std::string::npos);

  if (::access(kPromtool, X_OK) != 0) {
    GTEST_SKIP() << kPromtool << " is not installed (Debian's prometheus package): no lint";
  }
  const testsupport::ChildResult lint = promtool(page);
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out + lint.err, "");
  // The lint does look: a counter without its _total is reported.
  const testsupport::ChildResult bad =
      promtool("# HELP telod_x A count.\n# TYPE telod_x counter\ntelod_x 1\n");
  EXPECT_NE(bad.out + bad.err, "");
}

TEST(PrometheusScrape, OnlyWithTheOptionAndOnItsOwnListenerAlone) {
  {
    // Without --metrics, /metrics is no page but an unknown command.
    TelodProcess telod;
    const HttpAnswer answer = get(telod.port(), "/metrics");
    EXPECT_NE(reportMessage(answer.body).find("Unrecognised Servlet Path"), std::string::npos)
        << answer.raw;
  }
  testsupport::TempDir dir;
  const std::string log = dir.path() + "/log";
  TelodProcess telod({"--metrics-listen", "127.0.0.1:0"}, log);
  std::string line;
  ASSERT_TRUE(telod.process().readLine(line, 10));
  const std::string prefix = "telod metrics on 127.0.0.1:";
  ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
  const auto metricsPort = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
  ASSERT_NE(metricsPort, telod.port());

  EXPECT_GT(
      createdId(
          get(telod.port(), "/p/createInstance?connectionId=0&terminationInterval=60000").body),
      0);
  const HttpAnswer scraped = get(metricsPort, "/metrics");
  EXPECT_EQ(scraped.status, 200);
  EXPECT_EQ(
      samples(scraped.body).at("telod_requests_total{command=\"createInstance\",outcome=\"ok\"}"),
      "1");
  // The metrics listener serves nothing else, and the service's port no
  // /metrics.
  const HttpAnswer command =
      get(metricsPort, "/p/createInstance?connectionId=0&terminationInterval=60000");
  EXPECT_EQ(command.status, 404);
  EXPECT_EQ(command.body, "not found\n");
  EXPECT_NE(reportMessage(get(telod.port(), "/metrics").body).find("Unrecognised Servlet Path"),
            std::string::npos);
  EXPECT_EQ(samples(get(metricsPort, "/metrics").body).at("telod_instances_live"), "1");

  // Its connections have a fixed bound of their own, and its log lines say
  // so rather than name --max-connections: 65 idle connections make room
  // for the last by closing the oldest.
  std::vector<int> idle;
  for (int i = 0; i < 65; ++i) idle.push_back(testsupport::connectTo(metricsPort));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int fd : idle) ::close(fd);

  EXPECT_EQ(telod.stop(SIGTERM), 0);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(", metrics on 127.0.0.1:" + std::to_string(metricsPort) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" metrics - ok "), std::string::npos) << text;
  EXPECT_NE(text.find(" closed 1 idle connection to make room: 64 open (the metrics listener's "
                      "fixed bound)\n"),
            std::string::npos)
      << text;

  // A metrics address that cannot be listened on stops the start.
  TelodProcess taken;
  const testsupport::ChildResult refused = testsupport::runChild(
      TelodProcess::binary(),
      {"--port", "0", "--metrics-listen", "127.0.0.1:" + std::to_string(taken.port())},
      testsupport::baseEnvironment());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "telod: cannot listen on 127.0.0.1:" + std::to_string(taken.port()) +
                             " for metrics: Address already in use\n");
}

TEST(PrometheusScrape, TlsHandshakesFullResumedAndRefused) {
  testsupport::SelfSignedCertificate certificate;
  TelodProcess telod(
      {"--tls-cert", certificate.chain(), "--tls-key", certificate.key(), "--metrics"});
  TlsRequest request;
  request.caFile = certificate.chain();
  const TlsAnswer first = tlsGet(telod.port(), "/healthz", request);
  ASSERT_TRUE(first.connected);
  request.session = first.session;
  const TlsAnswer again = tlsGet(telod.port(), "/healthz", request);
  ASSERT_TRUE(again.resumed);
  // Plain HTTP to the TLS port: refused by the TLS library.
  get(telod.port(), "/healthz");
  request.session.clear();
  // The refusal is counted once its connection is done: a moment.
  std::map<std::string, std::string> values;
  const auto until = Clock::now() + std::chrono::seconds(10);
  do {
    const TlsAnswer scraped = tlsGet(telod.port(), "/metrics", request);
    ASSERT_EQ(scraped.http.status, 200);
    values = samples(scraped.http.body);
  } while (values["telod_tls_handshakes_refused_total{reason=\"other\"}"] != "1" &&
           Clock::now() < until);
  EXPECT_EQ(values["telod_tls_handshakes_refused_total{reason=\"other\"}"], "1");
  EXPECT_EQ(values["telod_tls_handshakes_total{session=\"resumed\"}"], "1");
  // The first /healthz's and the scrapes'.
  EXPECT_GE(std::stoi(values["telod_tls_handshakes_total{session=\"full\"}"]), 2);
  EXPECT_EQ(values["telod_requests_total{command=\"healthz\",outcome=\"ok\"}"], "2");
}

// With a shared database: the workers' gauges, and an outage as the
// database's errors and outages count it, the live instances missing from
// the scrapes meanwhile.
TEST(PrometheusScrape, DatabaseErrorsAndOutagesWithPostgres) {
  std::string why;
  const std::unique_ptr<testsupport::PostgresServer> pg = testsupport::PostgresServer::start(why);
  if (!pg) GTEST_SKIP() << "no PostgreSQL server can be started here: " << why;
  TelodProcess telod({"--db", pg->uri(), "--metrics"});
  const uint16_t port = telod.port();
  ASSERT_GT(createdId(get(port, "/p/createInstance?connectionId=0&terminationInterval=60000").body), 0);
  auto scrape = [port] {
    const HttpAnswer answer = get(port, "/metrics");
    EXPECT_EQ(answer.status, 200);
    return samples(answer.body);
  };
  auto before = scrape();
  EXPECT_EQ(before["telod_instances_live"], "1");
  EXPECT_EQ(before["telod_database_outages_total"], "0");
  EXPECT_EQ(before["telod_database_workers_queued_commands"], "0");
  EXPECT_EQ(before["telod_database_workers_busy"], "0");

  ASSERT_TRUE(pg->stop());
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(reportMessage(get(port, "/p/getStatus?connectionId=1").body)
                  .find("Error occured while using db connection: "),
              std::string::npos);
  }
  auto during = scrape();
  EXPECT_EQ(during["telod_database_outages_total"], "1");
  EXPECT_GE(std::stol(during["telod_database_errors_total"]), 3);
  EXPECT_EQ(during.count("telod_instances_live"), 0u);
  EXPECT_EQ(during["telod_requests_total{command=\"getStatus\",outcome=\"failed\"}"], "3");

  ASSERT_TRUE(pg->restart());
  const auto until = Clock::now() + std::chrono::seconds(10);
  std::map<std::string, std::string> after;
  do {
    after = scrape();
  } while (after.count("telod_instances_live") == 0 && Clock::now() < until);
  EXPECT_EQ(after["telod_instances_live"], "1");
  EXPECT_EQ(after["telod_database_outages_total"], "1");
  EXPECT_EQ(after["telod_database_workers_busy"], "0");
}

// Prometheus itself scrapes telod every second; a counter that telod
// counted is read back through Prometheus's query API.
TEST(PrometheusScrape, ACounterReadBackThroughPrometheusQueryApi) {
  TelodProcess telod({"--metrics"});
  std::string whyNot;
  const std::unique_ptr<testsupport::PrometheusServer> prometheus =
      testsupport::PrometheusServer::start(telod.port(), whyNot);
  if (!prometheus) GTEST_SKIP() << "no Prometheus server: " << whyNot;

  constexpr int kCreated = 5;
  for (int i = 0; i < kCreated; ++i) {
    ASSERT_GT(
        createdId(
            get(telod.port(), "/p/createInstance?connectionId=0&terminationInterval=60000").body),
        0);
  }
  get(telod.port(), "/p/getStatus?connectionId=1");
  // Scrapes come every second: wait for one after the commands, within
  // bounds.
  const std::string query = "telod_requests_total{command=\"createInstance\",outcome=\"ok\"}";
  std::string value;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while ((value = prometheus->query(query)) != std::to_string(kCreated) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(value, std::to_string(kCreated)) << prometheus->log();
  EXPECT_EQ(prometheus->query("up{job=\"telod\"}"), "1");
  EXPECT_EQ(prometheus->query("telod_instances_live"), std::to_string(kCreated));
  EXPECT_EQ(prometheus->query("telod_build_info"), "1");
}

}  // namespace
}  // namespace servicetest
