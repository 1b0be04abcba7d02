// The client's own verification of the server against a real TLS server:
// the chain, CRLs, signing policies, legacy proxies and the host name, each
// verdict shown by the handshake result, the store's error code and the
// info line that names the failed check.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/TlsTestSupport.h"

using namespace tlstest;

namespace {

// One row of the table: the server's certificate and chain, the trust directory and host the
// client uses, and the outcome expected of that combination. The outcome has separate parts
// because they can disagree: a row may connect and still leave an error code in the store.
struct VerificationCase {
  const char* name;
  const char* certificate;
  const char* chain;  // "" for none
  const char* caDir;  // under the PKI
  const char* host;
  // Not always 0 when the handshake succeeds: ExpiredCRLIsStillUsed expects 12 with connects true.
  long verify;        // the store's final error code
  bool connects;
  // Each entry is looked for as a substring anywhere in the output, so order and repetition are
  // not checked. With an empty list the row rests on the connect result and the code alone.
  std::vector<std::string> lines;  // expected in the probe's log
};

// Gives the serial in the form the revocation message prints after "0x". The command's output
// "serial=0012AB\n", for instance, becomes "12AB". If the command cannot be started or prints
// nothing, the result is an empty string.
std::string serialOf(const std::string& certificate) {
  const std::string command = "openssl x509 -noout -serial -in '" + pkiFile(certificate) + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[256] = {0};
  if (pipe != nullptr) {
    if (std::fgets(buffer, sizeof buffer, pipe) == nullptr) buffer[0] = '\0';
    ::pclose(pipe);
  }
  std::string serial = buffer;
  // Without a '=' find returns npos, and npos + 1 wraps to 0, so the text is kept whole instead of
  // substr throwing.
  serial = serial.substr(serial.find('=') + 1);
  serial.erase(serial.find_last_not_of("\n") + 1);
  serial.erase(0, serial.find_first_not_of('0'));
  return serial;
}

const char* const GOOD_POLICY = "Match found with /C=XX/O=Tarn Test/*";

// Rows are easiest to read against a neighbour that differs in one input. The certificate "server"
// with "cadir" and "localhost" passes with 0; asking for example.org instead gives 62, and taking
// the CAs from "cadir-forged" gives 8.
const VerificationCase CASES[] = {
    {"GoodServerPassesPolicyAndCRL", "server", "", "cadir", "localhost", 0, true,
     {GOOD_POLICY, "CRL found for this certificate", "CRL is valid",
      "Certificate has not been revoked",
      "Server certificate is:\n  Subject is /C=XX/O=Tarn Test/CN=localhost\n"
      "  Issuer is  /C=XX/O=Tarn Test/CN=Tarn Test CA\n"}},
    {"GoodServerByAddress", "server", "", "cadir", "127.0.0.1", 0, true, {GOOD_POLICY}},
    {"GridHostCommonNameNamesHost", "gridhost", "", "cadir", "localhost", 0, true, {GOOD_POLICY}},
    {"RevokedServerFails", "revoked", "", "cadir", "localhost", 23, false,
     {"has been revoked",
      "Server certificate verification failure - Error code is 23 (certificate revoked), depth is 0"}},
    {"SubjectOutsidePolicyFails", "elsewhere", "", "cadir", "localhost", 50, false,
     {"Subject is not one that the signing policy allows the issuer to sign", "Bad signing policy",
      "Error code is 50 (application verification failure), depth is 0"}},
    {"IssuerWithoutPolicyFileFails", "unlisted", "", "cadir", "localhost", 50, false,
     {"Cannot load signing policy file: Cannot find or open properties file: "}},
    {"PolicyWithoutSignRightFails", "retired", "", "cadir", "localhost", 50, false,
     {"The CA certificate is no longer used to sign certificates"}},
    {"OtherHostNameFails", "otherhost", "", "cadir", "localhost", 62, false,
     {"Server certificate does not name the host localhost",
      "Error code is 62 (hostname mismatch), depth is 0"}},
    {"WrongHostForGoodServerFails", "server", "", "cadir", "example.org", 62, false,
     {"Server certificate does not name the host example.org"}},
    {"GridHostCommonNameIsNotAnAddress", "gridhost", "", "cadir", "127.0.0.1", 62, false, {}},
    {"LegacyProxySignedByOwnerPasses", "proxy", "owner", "cadir", "localhost", 0, true,
     {"This is a proxy certificate", "Accepting the owner of a proxy certificate as its issuer"}},
    {"ProxyBelowPathLengthLimitedCAPasses", "icaproxy", "icachain", "cadir", "localhost", 0,
     true, {"Not counting the owner of a proxy certificate against a path length limit"}},
    {"ProxyBelowTooLongPathFails", "subproxy", "subchain", "cadir", "localhost", 25, false,
     {"Error code is 25 (path length constraint exceeded), depth is 3"}},
    {"ProxyOwnerMustNameTheHost", "proxy", "owner", "cadir", "example.org", 62, false,
     {"Server certificate does not name the host example.org"}},
    {"ProxySignedByStrangerFails", "strangerproxy", "stranger", "cadir", "localhost", 29, false,
     {"Proxy certificate signed by someone other than owner", "Bad proxy certificate",
      "Error code is 29 (subject issuer mismatch), depth is 0"}},
    {"ProxyBelowServerCertificateFails", "deep", "deepchain", "cadir", "localhost", 50, false,
     {"Proxy certificate is not at the end of the chain", "depth is 1"}},
    // The library accepts RFC 3820 proxies for a server checking its
    // clients only: from a server, such a proxy is refused.
    {"StandardProxyAsServerCertificateFails", "rfcproxy-cert", "client", "cadir", "localhost", 40,
     false, {"Standard verification of server certificate failed"}},
    {"NonProxySignedByEndEntityFails", "ownersigned", "owner", "cadir", "localhost", 20, false,
     {"Standard verification of server certificate failed"}},
    {"NoCRLPassesWithoutRevocationCheck", "server", "", "cadir-nocrl", "localhost", 0, true,
     {GOOD_POLICY}},
    {"ExpiredCRLIsStillUsed", "server", "", "cadir-expired", "localhost", 12, true,
     {"CRL has expired", "Certificate has not been revoked"}},
    {"ExpiredCRLStillRevokes", "revoked", "", "cadir-expired", "localhost", 23, false,
     {"CRL has expired", "has been revoked"}},
    {"CRLWithForgedSignatureFails", "server", "", "cadir-forged", "localhost", 8, false,
     {"CRL verification failure", "Bad CRL", "Error code is 8 (CRL signature failure)"}},
    {"CRLNotYetValidFails", "server", "", "cadir-future", "localhost", 11, false,
     {"CRL not yet valid", "Bad CRL", "Error code is 11 (CRL is not yet valid)"}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be shown as the raw bytes of the row.
void PrintTo(const VerificationCase& c, std::ostream* os) { *os << c.name; }

class ServerVerification : public ::testing::TestWithParam<VerificationCase> {};

TEST_P(ServerVerification, VerdictCodeAndLogLine) {
  const VerificationCase& c = GetParam();
  // A certificate normally has a key of the same name. The exceptions below were issued for a key
  // that another certificate already uses, and the server needs the matching one to start its side
  // of the handshake.
  std::string key = c.certificate;
  if (key == "strangerproxy" || key == "ownersigned") key = "proxy";
  if (key == "rfcproxy-cert") key = "rfcproxy";
  TlsServer server(serverArgs(c.certificate, key, c.chain));

  // Holds the trust file, so it has to outlive the probe's run.
  testsupport::TempDir dir;
  const std::string trust = writeTrustFile(
      dir, "sslCAFiles = " + pkiFile(c.caDir) + "\ngridProxyFile = " + pkiFile("clientproxy.pem") + "\n");
  const ProbeResult r = runProbe("tls_handshake", {"connect", server.portText(), c.host},
                                 {{"TRUSTFILE", trust}, {"TELO_API_LOGGING", "debug"}});

  // The space after the digit makes the whole value match. For a refused row the check is only
  // that no successful connect was reported.
  EXPECT_EQ(c.connects, contains(r.output, "connect=1 ")) << r.output;
  // The newline closes the number: an expected 2 would otherwise be found in "verify=23".
  EXPECT_TRUE(contains(r.output, "verify=" + std::to_string(c.verify) + "\n")) << r.output;
  if (c.connects) {
    EXPECT_TRUE(contains(r.output, "read=OK")) << r.output;
  }
  for (const std::string& line : c.lines) {
    EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
  }
  // Rows expecting 23 all present the certificate "revoked", which is why its serial can be fixed
  // here. A new row with 23 and another certificate would need its own serial.
  if (c.verify == 23) {
    EXPECT_TRUE(contains(r.output, "This certificate, s/n 0x" + serialOf("revoked.pem") +
                                       ", has been revoked"))
        << r.output;
  }
}

// The row's name becomes the end of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Chains, ServerVerification, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A proxy gets neither the CRL nor the signing policy check: the only CRL
// and policy lines of that handshake are those of its owner and the CA.
TEST(ServerVerificationProxy, ProxyItselfSkipsCRLAndPolicyChecks) {
  TlsServer server(serverArgs("proxy", "proxy", "owner"));
  testsupport::TempDir dir;
  const std::string trust = writeTrustFile(
      dir, "sslCAFiles = " + pkiFile("cadir") + "\ngridProxyFile = " + pkiFile("clientproxy.pem") + "\n");
  const ProbeResult r = runProbe("tls_handshake", {"connect", server.portText(), "localhost"},
                                 {{"TRUSTFILE", trust}, {"TELO_API_LOGGING", "debug"}});
  // An assertion, since the counts below mean something only for a chain that was verified to its
  // end.
  ASSERT_TRUE(contains(r.output, "connect=1 verify=0")) << r.output;
  // Owner and CA are checked against the CRL; the proxy is not.
  size_t crlChecks = 0;
  for (size_t at = r.output.find("Certificate has not been revoked"); at != std::string::npos;
       at = r.output.find("Certificate has not been revoked", at + 1)) {
    ++crlChecks;
  }
  // A count of 3 would mean that the proxy had been looked up in a CRL as well.
  EXPECT_EQ(2u, crlChecks) << r.output;
  // The last mention is taken because the subject may be logged earlier too; what follows it
  // belongs to the proxy's own verdict. The ending "/CN=proxy" tells the proxy from its owner,
  // whose subject is the part before it.
  const size_t proxyVerdict = r.output.rfind("Subject is /C=XX/O=Tarn Test/CN=Server Owner/CN=proxy");
  // Must stop the test here: substr throws when it is given npos as its start.
  ASSERT_NE(std::string::npos, proxyVerdict);
  EXPECT_FALSE(contains(r.output.substr(proxyVerdict), "CRL")) << r.output;
}

}  // namespace
