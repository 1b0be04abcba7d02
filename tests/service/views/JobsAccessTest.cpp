// Who sees which job runs: with client checking, each verified client its
// own runs and the admins every run, another identity's run being "no such
// job"; records another identity writes under one's job id never join one's
// run; without client checking telod warns when the pages listen beyond
// loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/HttpProbe.h"
#include "support/TelodProcess.h"
#include "support/TempDir.h"
#include "support/TlsProbe.h"
#include "support/TlsTestSupport.h"
#include "views/JobsAccess.h"

namespace servicetest {
namespace {

using tlstest::pkiFile;

const std::string kAlice = "/C=XX/O=Tarn Test/CN=Tarn Client";   // client.pem
const std::string kBob = "/C=XX/O=Tarn Test/CN=Server Owner";    // owner.pem
const std::string kAdmin = "/C=XX/O=Tarn Test/CN=Stranger";      // stranger.pem

TEST(JobsAccess, OneDecisionForEveryView) {
  telod::JobTable::Run alices, nobodys;
  alices.identity = kAlice;
  const telod::JobsAccess open;
  const telod::JobsAccess checked({kAdmin});
  const struct {
    const telod::JobsAccess& access;
    std::string identity;
    bool everyone, seesAlices, seesNobodys;
  } cases[] = {
      {open, "", true, true, true},
      {open, kBob, true, true, true},
      {checked, kAlice, false, true, false},
      {checked, kBob, false, false, false},
      {checked, kAdmin, true, true, true},
      // Runs written without a verified identity (before checking was on)
      // are nobody's: only admins see them.
      {checked, "", false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.access.scope(c.identity).everyone, c.everyone) << c.identity;
    EXPECT_EQ(c.access.sees(c.identity, alices), c.seesAlices) << c.identity;
    EXPECT_EQ(c.access.sees(c.identity, nobodys), c.seesNobodys) << c.identity;
  }
}

std::string record(const std::string& job, const std::string& group, const std::string& name,
                   const std::string& value, long long time) {
  return "INSERT into tarnJobExOutMessage VALUES ('site.example','tarnDummyProducer','" + job +
         "','" + group + "','" + name + "','" + value + "','" + std::to_string(time) + "')";
}

class JobsAccessOverTls : public ::testing::Test {
 protected:
  JobsAccessOverTls()
      : telod_(dir_.path(), {"--tls-client-ca", pkiFile("cadir"), "--jobs-page", "--metrics",
                             "--jobs-admin", kAdmin, "--log-level", "quiet"}) {}

  // One GET as the client of pki certificate name.
  HttpAnswer as(const std::string& name, const std::string& target) {
    TlsRequest request;
    request.caFile = pkiFile("ca1.pem");
    request.certFile = pkiFile(name + ".pem");
    request.keyFile = pkiFile(name + ".key");
    const TlsAnswer answer = tlsGet(static_cast<uint16_t>(telod_.port()), target, request);
    EXPECT_TRUE(answer.connected) << name;
    return answer.http;
  }

  void store(const std::string& name, const std::vector<std::string>& statements) {
    const std::string created =
        as(name, "/p/createInstance?connectionId=0&terminationInterval=60000").body;
    const size_t at = created.find("<value>") + 7;
    const std::string with = "connectionId=" + created.substr(at, created.find("</value>") - at);
    as(name, "/p/declareTable?" + with + "&tableName=tarnJobExOutMessage&predicate=");
    for (const std::string& s : statements) {
      const std::string body = as(name, "/p/insert?" + with + "&insert=" + escape(s)).body;
      ASSERT_NE(body.find("<resultSet/>"), std::string::npos) << s << body;
    }
  }

  // The runs of an /api/jobs answer: "jobId:user:state:records" each, in
  // the list's order, and their keys.
  std::vector<std::string> runs(const std::string& name, std::vector<std::string>* keys = nullptr) {
    const HttpAnswer answer = as(name, "/api/jobs");
    EXPECT_EQ(answer.status, 200) << answer.body;
    static const std::regex kRun(
        "\\{\"key\":\"([0-9a-f-]+)\".*?\"jobId\":\"([^\"]*)\".*?\"user\":\"([^\"]*)\".*?"
        "\"state\":\"([a-z]+)\".*?\"records\":([0-9]+)\\}");
    std::vector<std::string> out;
    for (std::sregex_iterator i(answer.body.begin(), answer.body.end(), kRun), end; i != end; ++i) {
      out.push_back((*i)[2].str() + ":" + (*i)[3].str() + ":" + (*i)[4].str() + ":" + (*i)[5].str());
      if (keys != nullptr) keys->push_back((*i)[1]);
    }
    return out;
  }

  std::string count(const std::string& name, const std::string& state) {
    const std::string body = as(name, "/jobs").body;
    const std::string before = "<span id=\"count-" + state + "\">";
    const size_t at = body.find(before);
    if (at == std::string::npos) return "?";
    return body.substr(at + before.size(), body.find('<', at + before.size()) - at - before.size());
  }

  testsupport::TempDir dir_;
  tlstest::TelodServer telod_;
};

// Alice runs job 4242; Bob writes records under the same job id in the
// middle of her run, and runs job 77 of his own. Each sees only their
// runs, the admin all three, and Bob's records stay out of Alice's run.
TEST_F(JobsAccessOverTls, EachClientSeesItsOwnRunsAndAnAdminSeesAll) {
  const long long t = 1797588000;
  store("client", {record("4242", "JOB", "E_HOST", "node1", t), record("4242", "JOB", "E_USR", "alice", t),
                   record("4242", "JOB", "RET_CODE", "0", t + 10),
                   record("4242", "JOB", "T_STAT", "DONE", t + 10)});
  store("owner", {record("4242", "test", "comment", "bob was here", t + 5),
                  record("4242", "JOB", "T_STAT", "FAILED", t + 6),
                  record("77", "JOB", "E_HOST", "node2", t + 1), record("77", "JOB", "E_USR", "bob", t + 1),
                  record("77", "JOB", "RET_CODE", "1", t + 3)});

  std::vector<std::string> aliceKeys, bobKeys, allKeys;
  EXPECT_EQ(runs("client", &aliceKeys), (std::vector<std::string>{"4242:alice:done:4"}));
  // Bob's records of 4242 make a run of his own, without a start record:
  // it begins at his first record.
  EXPECT_EQ(runs("owner", &bobKeys),
            (std::vector<std::string>{"77:bob:failed:3", "4242::failed:2"}));
  EXPECT_EQ(runs("stranger", &allKeys),
            (std::vector<std::string>{"4242:alice:done:4", "77:bob:failed:3", "4242::failed:2"}));
  ASSERT_EQ(aliceKeys.size(), 1u);
  ASSERT_EQ(bobKeys.size(), 2u);

  // The counts follow the same scope.
  EXPECT_EQ(count("client", "done"), "1");
  EXPECT_EQ(count("client", "failed"), "0");
  EXPECT_EQ(count("owner", "done"), "0");
  EXPECT_EQ(count("owner", "failed"), "2");
  EXPECT_EQ(count("stranger", "failed"), "2");
  EXPECT_EQ(count("stranger", "done"), "1");
  // A filter cannot reach past the scope.
  EXPECT_EQ(as("owner", "/api/jobs?user=alice").body, "{\"jobs\":[],\"next\":null}\n");

  // Alice's page holds her records only.
  const HttpAnswer alices = as("client", "/jobs/" + aliceKeys[0]);
  EXPECT_EQ(alices.status, 200);
  EXPECT_EQ(alices.body.find("bob was here"), std::string::npos) << alices.body;
  EXPECT_EQ(alices.body.find("FAILED"), std::string::npos) << alices.body;
  EXPECT_EQ(as("stranger", "/jobs/" + aliceKeys[0]).status, 200);
  EXPECT_EQ(as("stranger", "/api/jobs/" + bobKeys[1]).status, 200);

  // Another's run is no run at all: the answer of a key nobody has.
  const HttpAnswer none = as("client", "/jobs/0123456789abcdef");
  const HttpAnswer noneApi = as("client", "/api/jobs/0123456789abcdef");
  for (const std::string& key : bobKeys) {
    const HttpAnswer page = as("client", "/jobs/" + key);
    EXPECT_EQ(page.status, 404);
    EXPECT_EQ(page.body, none.body);
    const HttpAnswer api = as("client", "/api/jobs/" + key);
    EXPECT_EQ(api.status, 404);
    EXPECT_EQ(api.body, noneApi.body);
    EXPECT_EQ(api.body, "{\"error\":\"no such job\"}\n");
  }
  EXPECT_EQ(as("owner", "/api/jobs/" + aliceKeys[0]).status, 404);

  // /metrics, the whole service's, follows the same rule: the admin, who
  // sees every run, reads it; a client who sees its own runs only does not.
  const HttpAnswer adminMetrics = as("stranger", "/metrics");
  EXPECT_EQ(adminMetrics.status, 200);
  EXPECT_NE(adminMetrics.body.find("telod_requests_total"), std::string::npos);
  EXPECT_EQ(as("client", "/metrics").status, 403);
  EXPECT_EQ(as("owner", "/metrics").status, 403);
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The log of a telod started with args, once it listens and has stopped.
std::string startLog(const testsupport::TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{TelodProcess::binary(), "--port", "0", "--db", dir.path() + "/telo.db"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string log = dir.path() + "/telod.log";
  ChildProcess telod(argv, {}, log);
  std::string line;
  EXPECT_TRUE(telod.readLine(line, 30));
  EXPECT_EQ(line.rfind("telod listening on ", 0), 0u) << line;
  const int status = telod.stop(SIGTERM, 30);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(log);
  return readText(log);
}

// Open pages (no client checking) on an address beyond loopback are
// warned of at start; on loopback, or without the pages, they are not.
TEST(JobsPagesOpen, ListeningBeyondLoopbackIsWarnedOfAtStart) {
  const std::string warning = "warning: the job pages on ";
  struct Case {
    std::vector<std::string> args;
    bool warned;
  } const cases[] = {
      {{"--listen", "0.0.0.0", "--jobs-page"}, true},
      {{"--listen", "::", "--jobs-page"}, true},
      {{"--listen", "0.0.0.0"}, false},
      {{"--listen", "127.0.0.1", "--jobs-page"}, false},
      {{"--listen", "::1", "--jobs-page"}, false},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const std::string log = startLog(dir, c.args);
    EXPECT_EQ(log.find(warning) != std::string::npos, c.warned) << c.args[1] << "\n" << log;
    if (c.warned) {
      EXPECT_NE(log.find("show every job to anyone who reaches them: without --tls-client-ca, put "
                         "them behind the site's authentication"),
                std::string::npos)
          << log;
    }
  }
  // An admin needs identities to compare with.
  testsupport::TempDir dir;
  ChildProcess refused({TelodProcess::binary(), "--db", "x.db", "--jobs-page", "--jobs-admin", kAdmin}, {},
                       dir.path() + "/usage");
  refused.readAll(30);
  const int status = refused.wait(30);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  EXPECT_EQ(readText(dir.path() + "/usage").rfind("telod: --jobs-admin needs --jobs-page or --metrics, and --tls-client-ca\n", 0), 0u);
}

}  // namespace
}  // namespace servicetest
