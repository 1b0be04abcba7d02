// A whole tarnmin run against the reference service in HTTPS mode: the
// client verifies the service, presents its credential, and the records
// reach the service's database.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/TlsTestSupport.h"

using namespace tlstest;

namespace {

const std::string TELOD = telodPath();
const std::string TARNMIN = std::string(TARNMIN_BINARY_DIR) + "/app/tarnmin";
// The owner of the client's certificate and of its proxies.
const std::string CLIENT = "/C=XX/O=Tarn Test/CN=Tarn Client";

struct RunCase {
  const char* name;
  std::string credential;  // lines of the client authentication file
  bool serviceChecksClient;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class TarnminOverHttps : public ::testing::TestWithParam<RunCase> {};

// With client checking, every command of the run is the client's: the
// certificate's owner, whatever proxy it came with.
TEST_P(TarnminOverHttps, RunWithoutTicksStoresItsRecords) {
  const RunCase& c = GetParam();
  testsupport::TempDir dir;
  std::vector<std::string> options;
  if (c.serviceChecksClient) options = {"--tls-client-ca", pkiFile("cadir")};
  TelodServer telod(dir.path(), options);

  dir.write("telo.props", "StreamProducer = https://localhost:" + telod.portText() +
                              "/telo/StreamProducer\nXMLConverter = " +
                              testsupport::responseSchemaPath() + "\n");
  const std::string trust =
      writeTrustFile(dir, "sslCAFiles = " + pkiFile("cadir") + "\n" + c.credential);
  const ProbeResult run =
      runProgram(TARNMIN, {"0", "23"}, {{"TELO_PROPS", dir.path()}, {"TRUSTFILE", trust}});
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_FALSE(contains(run.output, "Exception")) << run.output;

  const ProbeResult stored = runProgram(TELOD, {"show", telod.database(), "tarnJobExOutMessage"}, {});
  for (const char* name : {"E_HOST", "T_START", "RET_CODE", "T_STOP"}) {
    EXPECT_TRUE(contains(stored.output, std::string(name))) << name << "\n" << stored.output;
  }
  EXPECT_TRUE(contains(stored.output, "tarnDummyProducer  23 ")) << stored.output;

  telod.stop();
  const std::string log = telod.output();
  for (const char* command : {" createInstance ", " insert ", " close "}) {
    const size_t line = log.find(command);
    ASSERT_NE(line, std::string::npos) << command << log;
    const std::string text = log.substr(line, log.find('\n', line) - line);
    EXPECT_EQ(contains(text, " client=\"" + CLIENT + "\""), c.serviceChecksClient) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, TarnminOverHttps,
    ::testing::Values(
        RunCase{"CertificateAndEncryptedKeyCheckedByService",
                "sslCertFile = " + pkiFile("client.pem") + "\nsslKey = " +
                    pkiFile("client-enc.key") + "\nsslKeyPassword = Tarn-s3cret\n",
                true},
        RunCase{"GridProxyFile", "gridProxyFile = " + pkiFile("clientproxy.pem") + "\n", false},
        RunCase{"GridProxyFileCheckedByService",
                "gridProxyFile = " + pkiFile("clientproxy.pem") + "\n", true},
        RunCase{"StandardProxyFileCheckedByService",
                "gridProxyFile = " + pkiFile("rfcproxy.pem") + "\n", true},
        RunCase{"RenewedStandardProxyFileCheckedByService",
                "gridProxyFile = " + pkiFile("rfcrenewed.pem") + "\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With client checking on, the service applies the library's proxy rules,
// CRLs and signing policies to the client: a proxy signed by someone other
// than its owner, or whose owner is revoked or not one its CA may sign, is
// refused and nothing is stored.
TEST(TarnminOverHttps, TheServiceRefusesBadGridProxies) {
  testsupport::TempDir dir;
  // A proxy of the revoked certificate, signed by it as its owner.
  dir.write("proxy.ext", "keyUsage=critical,digitalSignature,keyEncipherment\n");
  const std::string openssl = "/usr/bin/openssl";
  ASSERT_EQ(runProgram(openssl, {"req", "-new", "-key", pkiFile("proxy.key"), "-subj",
                                 "/C=XX/O=Tarn Test/CN=revoked/CN=proxy", "-out",
                                 dir.path() + "/revokedproxy.csr"}, {}).status, 0);
  ASSERT_EQ(runProgram(openssl, {"x509", "-req", "-in", dir.path() + "/revokedproxy.csr", "-CA",
                                 pkiFile("revoked.pem"), "-CAkey", pkiFile("revoked.key"),
                                 "-set_serial", "0x4242", "-days", "2", "-extfile",
                                 dir.path() + "/proxy.ext", "-out", dir.path() + "/revokedproxy.pem"},
                       {}).status, 0);
  const std::string revoked = dir.write(
      "revoked-proxy-file.pem", read(dir.path() + "/revokedproxy.pem") + read(pkiFile("proxy.key")) +
                                    read(pkiFile("revoked.pem")));
  const std::string stranger = dir.write(
      "stranger-proxy-file.pem",
      read(pkiFile("strangerproxy.pem")) + read(pkiFile("proxy.key")) + read(pkiFile("stranger.pem")));
  ::chmod(revoked.c_str(), 0600);
  ::chmod(stranger.c_str(), 0600);

  TelodServer telod(dir.path(), {"--tls-client-ca", pkiFile("cadir")});
  dir.write("telo.props", "StreamProducer = https://localhost:" + telod.portText() +
                              "/telo/StreamProducer\nXMLConverter = " +
                              testsupport::responseSchemaPath() + "\n");
  const std::pair<std::string, std::string> cases[] = {
      {stranger, "alert certificate unknown"},  // the proxy rule's refusal
      {revoked, "alert certificate revoked"},
      // RFC 3820 proxies: their owners get the same CRL and signing policy
      // checks.
      {pkiFile("rfcrevoked.pem"), "alert certificate revoked"},
      {pkiFile("rfcelsewhere.pem"), "alert handshake failure"},  // signing policy
  };
  for (const auto& [proxy, reason] : cases) {
    const std::string trust = writeTrustFile(dir, "sslCAFiles = " + pkiFile("cadir") +
                                                      "\ngridProxyFile = " + proxy + "\n");
    const ProbeResult run =
        runProgram(TARNMIN, {"0", "23"}, {{"TELO_PROPS", dir.path()}, {"TRUSTFILE", trust}});
    EXPECT_NE(0, run.status) << proxy << "\n" << run.output;
    EXPECT_TRUE(contains(run.output, reason)) << proxy << "\n" << run.output;
  }
  const ProbeResult stored = runProgram(TELOD, {"show", telod.database(), "tarnJobExOutMessage"}, {});
  EXPECT_TRUE(contains(stored.output, "(0 rows)")) << stored.output;
}

}  // namespace
