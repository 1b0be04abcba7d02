// ServiceOptions::parse: telod's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ServiceOptions.h"

namespace telod {
namespace {

// Runs ServiceOptions::parse over a table of command lines and checks the return value and the
// error text for each, and for some of them the options that were filled. Both --name=value and
// --name value are tried, along with the vacuum, show and jobs forms and options that don't go
// with them. A fresh ServiceOptions per case keeps one line's values out of the next.
TEST(TelodOptions, ReadsBothSpellingsAndRefusesBadValues) {
  struct Case {
    std::vector<std::string> args;
    // Doubles as the expected result: "" means parse returns true and leaves error empty. The
    // texts are compared in full, so a changed wording fails here; -p is reported under its long
    // name, --port.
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
      {{"--retention", "30"}, ""},
      {{"--retention=0"}, "bad retention (days, 1 to 1000000): 0"},
      {{"vacuum", "telo.db"}, ""},
      {{"vacuum"}, "vacuum takes a database"},
      {{"vacuum", "telo.db", "--retention", "3"}, "--retention does not go with this form of the command"},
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
    // parse takes char* words as main would get them; the pointers aim into words, which must not
    // grow after this loop.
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
    // The table holds no expected options, so cases are picked out by their first word.
    if (c.args[0] == "--port=8081") {
      EXPECT_EQ(options.port, 8081);
      EXPECT_EQ(options.threads, 3);
      EXPECT_EQ(options.maxConnections, 7);
      EXPECT_EQ(options.logLevel, ServiceOptions::LogLevel::Debug);
      EXPECT_EQ(options.maxInstancesPerClient, 4);
      EXPECT_EQ(options.maxTerminationSeconds, 600);
    }
    // The option may be repeated, in either spelling; the addresses gather in order.
    if (c.args[0] == "--trusted-proxy") {
      EXPECT_EQ(options.trustedProxies, (std::vector<std::string>{"10.0.0.10", "2001:db8::10"}));
    }
    if (c.args[0] == "--retention" && c.error.empty()) {
      EXPECT_EQ(options.retentionDays, 30);
    }
    // The refused vacuum cases start with the same word, so the empty error is needed to tell this
    // one apart.
    if (c.args[0] == "vacuum" && c.error.empty()) {
      EXPECT_EQ(options.mode, ServiceOptions::Mode::Vacuum);
      EXPECT_EQ(options.readDatabase, "telo.db");
    }
    if (c.args[0] == "show" && c.error.empty()) {
      EXPECT_EQ(options.job, "4");
      EXPECT_TRUE(options.hasSince);
      // A bare date means midnight UTC: 20805 days × 86400 = 1797552000.
      EXPECT_EQ(options.since, 1797552000);
    }
  }
}

}  // namespace
}  // namespace telod
