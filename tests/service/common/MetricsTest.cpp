// Metrics: counts from many threads summed whole, the exposition text
// (label values escaped, histogram buckets cumulative up to +Inf with
// their _sum and _count, HELP and TYPE before each family's samples), the
// bounded set of command labels, and the metrics options.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Metrics.h"
#include "common/ServiceOptions.h"
#include "support/PrometheusServer.h"
#include <zaminfo/Version.h>

namespace telod {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

using testsupport::samples;

// Drives Metrics objects through their counting calls and then reads back the exposition text that
// page() builds, mostly through samples(), which is looked up by a series' full name with labels
// and gives its value as text. Counting comes first and page() after, so that the text holds all
// the counts; the threaded test joins its threads for that reason. The last test leaves Metrics
// and checks how ServiceOptions reads the switches that turn metrics on and give them a listener.
TEST(Metrics, CountsFromManyThreadsAddUpWhole) {
  Metrics metrics;
  constexpr int kThreads = 40;  // more than the shards: some share one
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&metrics] {
      for (int i = 0; i < kEach; ++i) {
        // Added in twos so that the total differs from the number of calls: 2 × 40 × 20000 =
        // 1600000 rows, against 800000 requests.
        metrics.storedRows.add(2);
        // Each thread takes back what it adds, so the gauge must end at 0 however the threads
        // interleave.
        metrics.connectionsOpen.add(1);
        metrics.connectionsOpen.add(-1);
        metrics.request("insert", 200, false, false, microseconds(50));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto page = samples(metrics.page());
  EXPECT_EQ(page.at("telod_stored_rows_total"), std::to_string(2LL * kThreads * kEach));
  EXPECT_EQ(page.at("telod_connections_open"), "0");
  EXPECT_EQ(page.at("telod_requests_total{command=\"insert\",outcome=\"ok\"}"),
            std::to_string(kThreads * kEach));
  EXPECT_EQ(page.at("telod_request_duration_seconds_count"), std::to_string(kThreads * kEach));
}

TEST(Metrics, RequestsByCommandAndOutcome) {
  Metrics metrics;
  struct Case {
    const char* command;
    int status;
    // refused wins over failed, and a 503 counts as failed even when failed is false.
    bool refused;
    bool failed;
    const char* series;  // the sample it adds one to
  } const cases[] = {
      {"getStatus", 200, false, false, "command=\"getStatus\",outcome=\"ok\""},
      {"getStatus", 200, false, true, "command=\"getStatus\",outcome=\"failed\""},
      {"getStatus", 200, true, true, "command=\"getStatus\",outcome=\"refused\""},
      {"jobs", 503, false, false, "command=\"jobs\",outcome=\"failed\""},
      // What a refused request named is the client's, never a label.
      {"DELETE", 405, false, true, "command=\"-\",outcome=\"405\""},
      {"-", 414, false, true, "command=\"-\",outcome=\"414\""},
      {"-", 431, false, true, "command=\"-\",outcome=\"431\""},
      {"", 200, false, true, "command=\"-\",outcome=\"failed\""},
  };
  for (const Case& c : cases)
    metrics.request(c.command, c.status, c.refused, c.failed, milliseconds(1));
  const auto page = samples(metrics.page());
  // The cases name eight different series, so each must read exactly 1; had two calls landed in
  // one series, it would read 2.
  for (const Case& c : cases) {
    EXPECT_EQ(page.at(std::string("telod_requests_total{") + c.series + "}"), "1") << c.series;
  }
  // A command's own outcomes are all shown from its first request on, at
  // 0 when none came; the HTTP refusals only with "-".
  EXPECT_EQ(page.at("telod_requests_total{command=\"jobs\",outcome=\"ok\"}"), "0");
  EXPECT_EQ(page.at("telod_requests_total{command=\"-\",outcome=\"413\"}"), "0");
  EXPECT_EQ(page.count("telod_requests_total{command=\"getStatus\",outcome=\"405\"}"), 0u);
  EXPECT_EQ(page.count("telod_requests_total{command=\"DELETE\",outcome=\"405\"}"), 0u);
}

TEST(Metrics, CommandLabelsAreBoundedAndEscaped) {
  Metrics metrics;
  // A quote, a backslash and a newline each need escaping; a raw newline would split the sample in
  // two.
  metrics.request("a\"b\\c\nd", 200, false, false, milliseconds(1));
  for (size_t i = 0; i < Metrics::kMaxCommands + 10; ++i) {
    metrics.request("command" + std::to_string(i), 200, false, false, milliseconds(1));
  }
  const std::string page = metrics.page();
  EXPECT_NE(page.find("telod_requests_total{command=\"a\\\"b\\\\c\\nd\",outcome=\"ok\"} 1\n"),
            std::string::npos)
      << page;
  std::set<std::string> commands;
  for (const auto& entry : samples(page)) {
    // The prefix is 30 characters long. The name is cut at the next quote, so the odd name
    // shortens to an a and a backslash, which is still different from the others.
    if (entry.first.compare(0, 30, "telod_requests_total{command=\"") != 0) continue;
    commands.insert(entry.first.substr(30, entry.first.find('"', 30) - 30));
  }
  // The bound includes the rows "-" and "other". With the odd name they take three, so
  // kMaxCommands - 3 of the numbered names get a row and the remaining 13 fall into "other".
  EXPECT_EQ(commands.size(), Metrics::kMaxCommands);
  // The names past the bound share the last row: "-" and the odd name
  // took two of the others.
  EXPECT_EQ(samples(page).at("telod_requests_total{command=\"other\",outcome=\"ok\"}"),
            std::to_string(Metrics::kMaxCommands + 10 - (Metrics::kMaxCommands - 3)));

  EXPECT_EQ(Metrics::labelValue("plain"), "plain");
  EXPECT_EQ(Metrics::labelValue("q\"b\\n\nz"), "q\\\"b\\\\n\\nz");
}

TEST(Metrics, HistogramsAreCumulativeUpToInfWithSumAndCount) {
  Metrics metrics;
  metrics.writerBatch(1);
  metrics.writerBatch(3);
  metrics.writerBatch(3);
  metrics.writerBatch(5000);                                        // past the last bound
  metrics.request("insert", 200, false, false, microseconds(100));  // on a bound: its bucket
  metrics.request("insert", 200, false, false, milliseconds(30));
  const std::string page = metrics.page();
  const auto values = samples(page);

  // A bucket counts all values up to its bound: 1 falls in le=1, the two 3s join at le=4 to make
  // 3, and 5000 shows up in +Inf alone, making 4. The sum is 1 + 3 + 3 + 5000 = 5007.
  const std::vector<std::pair<std::string, std::string>> batch = {
      {"1", "1"}, {"2", "1"}, {"4", "3"}, {"8", "3"}, {"1024", "3"}, {"+Inf", "4"}};
  for (const auto& bucket : batch) {
    EXPECT_EQ(values.at("telod_storage_writer_batch_commands_bucket{le=\"" + bucket.first + "\"}"),
              bucket.second)
        << bucket.first;
  }
  EXPECT_EQ(values.at("telod_storage_writer_batch_commands_sum"), "5007");
  EXPECT_EQ(values.at("telod_storage_writer_batch_commands_count"), "4");
  // The queue gauge: taken off by each batch.
  EXPECT_EQ(values.at("telod_storage_writer_queued_commands"), "-5007");

  // 100 µs equals the 0.0001 bound, and bounds are inclusive. 30 ms lies between 0.025 and 0.05,
  // so the count rises to 2 at the latter; 0.0001 + 0.03 gives the sum 0.0301.
  EXPECT_EQ(values.at("telod_request_duration_seconds_bucket{le=\"0.0001\"}"), "1");
  EXPECT_EQ(values.at("telod_request_duration_seconds_bucket{le=\"0.025\"}"), "1");
  EXPECT_EQ(values.at("telod_request_duration_seconds_bucket{le=\"0.05\"}"), "2");
  EXPECT_EQ(values.at("telod_request_duration_seconds_bucket{le=\"+Inf\"}"), "2");
  EXPECT_EQ(values.at("telod_request_duration_seconds_sum"), "0.0301");
  EXPECT_EQ(values.at("telod_request_duration_seconds_count"), "2");

  // Buckets never fall, and +Inf is the last of them, then _sum, _count.
  std::istringstream lines(page);
  std::string line;
  long last = -1;
  std::string previous;
  while (std::getline(lines, line)) {
    if (line.compare(0, 39, "telod_request_duration_seconds_bucket{") == 0) {
      const long value = std::stol(line.substr(line.rfind(' ') + 1));
      EXPECT_GE(value, last) << line;
      last = value;
    }
    if (line.compare(0, 34, "telod_request_duration_seconds_sum") == 0) {
      // Cuts the value off the line before _sum; what remains must be the +Inf bucket.
      EXPECT_EQ(previous.substr(0, previous.rfind(' ')),
                "telod_request_duration_seconds_bucket{le=\"+Inf\"}");
    }
    previous = line;
  }
}

TEST(Metrics, EveryFamilyHasHelpAndTypeBeforeItsSamples) {
  Metrics metrics;
  metrics.tlsHandshake(true);
  metrics.tlsRefused(1);
  metrics.tlsRefused(99);  // no such reason: "other"
  // A value known to the caller is passed in with its name and help text and appears as a family
  // of its own, held to the same rule.
  const std::string page = metrics.page({{"telod_instances_live", "Live instances.", 7}});
  std::set<std::string> typed;
  std::set<std::string> helped;
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    ASSERT_FALSE(line.empty());
    std::istringstream words(line);
    std::string first, name, type;
    words >> first;
    if (first == "#") {
      // Header lines read "# HELP name ..." or "# TYPE name ...", and both sets fill as the page
      // is read, so a sample ahead of its header fails below.
      words >> type >> name;
      (type == "HELP" ? helped : typed).insert(name);
      continue;
    }
    std::string family = first.substr(0, first.find('{'));
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string s = suffix;
      // A histogram's samples carry suffixes its TYPE line lacks, so
      // telod_request_duration_seconds_sum is looked up as telod_request_duration_seconds. The
      // suffix goes only if the full name isn't typed, which leaves a family whose own name ends
      // in _count whole.
      if (typed.count(family) == 0 && family.size() > s.size() &&
          family.compare(family.size() - s.size(), s.size(), s) == 0) {
        family.resize(family.size() - s.size());
      }
    }
    EXPECT_EQ(typed.count(family), 1u) << line;
    EXPECT_EQ(helped.count(family), 1u) << line;
  }
  const auto values = samples(page);
  EXPECT_EQ(values.at("telod_tls_handshakes_total{session=\"resumed\"}"), "1");
  EXPECT_EQ(values.at("telod_tls_handshakes_total{session=\"full\"}"), "0");
  EXPECT_EQ(values.at("telod_tls_handshakes_refused_total{reason=\"unknown_ca\"}"), "1");
  EXPECT_EQ(values.at("telod_tls_handshakes_refused_total{reason=\"other\"}"), "1");
  EXPECT_EQ(values.at("telod_instances_live"), "7");
  EXPECT_EQ(values.at(std::string("telod_build_info{version=\"") + ZAMINFO_VERSION + "\"}"), "1");
}

TEST(MetricsOptions, MetricsAndTheirOwnListener) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" when accepted
    bool metrics;
    std::string address;
    // --metrics-listen turns metrics on by itself. Port 0 appears both as the default and as an
    // accepted value, so it is the address that tells whether a listener was asked for.
    int port;
  } const cases[] = {
      {{}, "", false, "", 0},
      {{"--metrics"}, "", true, "", 0},
      {{"--metrics-listen", "127.0.0.1:9464"}, "", true, "127.0.0.1", 9464},
      {{"--metrics-listen=[::1]:0"}, "", true, "::1", 0},
      {{"--metrics", "--metrics-listen=0.0.0.0:9100"}, "", true, "0.0.0.0", 9100},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"telod"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    ServiceOptions options;
    std::string error;
    EXPECT_TRUE(ServiceOptions::parse(static_cast<int>(argv.size()), argv.data(), options, error))
        << error;
    EXPECT_EQ(options.metrics, c.metrics);
    EXPECT_EQ(options.metricsAddress, c.address);
    EXPECT_EQ(options.metricsPort, c.port);
  }
  // A port without an address, an empty, too large or partly numeric port, a host name, and IPv6
  // with its brackets or the colon after them missing are all refused with one message.
  const char* const bad[] = {"9464",     ":9464",          "127.0.0.1:", "127.0.0.1:70000",
                             "::1:9464", "localhost:9464", "[::1]9464",  "127.0.0.1:94x"};
  for (const char* value : bad) {
    std::string text = std::string("--metrics-listen=") + value;
    std::string program = "telod";
    char* argv[] = {&program[0], &text[0]};
    ServiceOptions options;
    std::string error;
    EXPECT_FALSE(ServiceOptions::parse(2, argv, options, error)) << value;
    EXPECT_EQ(error, std::string("bad metrics address: ") + value +
                         " (ADDRESS:PORT, a numeric address, IPv6 in brackets)");
  }
  EXPECT_NE(std::string(ServiceOptions::usage()).find("--metrics-listen ADDRESS:PORT"),
            std::string::npos);
}

}  // namespace
}  // namespace telod
