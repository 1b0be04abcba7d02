// A whole tarnmin run against the reference service in HTTPS mode: the
// client verifies the service, presents its credential, and the records
// reach the service's database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TempDir.h"
#include "tls/TlsTestSupport.h"

using namespace tlstest;

namespace {

const std::string TELOD = std::string(TARNMIN_BINARY_DIR) + "/service/telod";
const std::string TARNMIN = std::string(TARNMIN_BINARY_DIR) + "/app/tarnmin";

// serviceChecksClient decides whether telod is started with a client CA directory. The credential
// text is appended to the trust file as it stands, so each line in it must end with its own
// newline.
struct RunCase {
  const char* name;
  std::string credential;  // lines of the client authentication file
  bool serviceChecksClient;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing parameter by its name
// instead of dumping the struct's bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class TarnminOverHttps : public ::testing::TestWithParam<RunCase> {};

TEST_P(TarnminOverHttps, RunWithoutTicksStoresItsRecords) {
  const RunCase& c = GetParam();
  testsupport::TempDir dir;
  const std::string database = dir.path() + "/telo.db";
  // Port 0 lets the system pick a free port, so the URL in telo.props takes the number from
  // telod.portText() and can be written only once the service has started.
  std::vector<std::string> command{TELOD,        "--listen", "127.0.0.1", "--port", "0",
                                   "--db",       database,   "--tls-cert", pkiFile("server.pem"),
                                   "--tls-key",  pkiFile("server.key")};
  if (c.serviceChecksClient) command.insert(command.end(), {"--tls-client-ca", pkiFile("cadir")});
  TlsServer telod(command, "telod listening on 127.0.0.1:", dir.path());

  dir.write("telo.props", "StreamProducer = https://localhost:" + telod.portText() +
                              "/telo/StreamProducer\nXMLConverter = " +
                              testsupport::responseSchemaPath() + "\n");
  const std::string trust =
      writeTrustFile(dir, "sslCAFiles = " + pkiFile("cadir") + "\n" + c.credential);
  const ProbeResult run =
      runProgram(TARNMIN, {"0", "23"}, {{"TELO_PROPS", dir.path()}, {"TRUSTFILE", trust}});
  // An exit status of 0 is not enough: the word Exception anywhere in the output fails the run as
  // well.
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_FALSE(contains(run.output, "Exception")) << run.output;

  const ProbeResult stored = runProgram(TELOD, {"show", database, "tarnJobExOutMessage"}, {});
  for (const char* name : {"E_HOST", "T_START", "RET_CODE", "T_STOP"}) {
    EXPECT_TRUE(contains(stored.output, std::string(name))) << name << "\n" << stored.output;
  }
  // The 23 is the second argument given to tarnmin above, which ties the stored row to this run.
  EXPECT_TRUE(contains(stored.output, "tarnDummyProducer  23 ")) << stored.output;
}

// The names become part of the test names, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Credentials, TarnminOverHttps,
    ::testing::Values(
        RunCase{"CertificateAndEncryptedKeyCheckedByService",
                "sslCertFile = " + pkiFile("client.pem") + "\nsslKey = " +
                    pkiFile("client-enc.key") + "\nsslKeyPassword = Tarn-s3cret\n",
                true},
        RunCase{"GridProxyFile", "gridProxyFile = " + pkiFile("clientproxy.pem") + "\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
