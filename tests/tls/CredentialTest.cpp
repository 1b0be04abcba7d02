// The TLS context's settings and client credentials: where they come from,
// what the server is shown, every failure of building the context, and
// the cache.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <zaminfo/common/TELOException.h>
#include <zaminfo/tls/SSLContext.h>
#include "support/TlsTestSupport.h"

using namespace tlstest;
using zam::info::SSLContext;
using zam::info::TELOException;

namespace {

// PasswordCallback relies on this text: it is 11 characters long and begins with the four that fit
// a five-byte buffer. It must also be the one that opens client-enc.key.
const char* const KEY_PASSWORD = "Tarn-s3cret";

// The credential is appended as it stands, so callers end each of its lines with a newline. The CA
// directory is named explicitly because the default one does not hold the test CA.
std::string trustText(const std::string& credential) {
  return "sslCAFiles = " + pkiFile("cadir") + "\n" + credential;
}

// A server that asks for the client's certificate and prints its chain.
TlsServer clientCheckingServer() {
  std::vector<std::string> args = serverArgs("server");
  // The lower-case -verify asks for a client certificate without insisting on one, so a client
  // that sends none still connects. The tests must therefore look in the server's output for the
  // chain.
  args.insert(args.end(), {"-verify", "2", "-CAfile", pkiFile("ca1.pem")});
  // TlsServer cannot be copied; returning the temporary directly builds it in the caller's
  // variable.
  return TlsServer(args);
}

struct CredentialCase {
  const char* name;
  std::string credential;  // lines of the client authentication file
  const char* seenByServer;
};

// Without this, gtest would describe a failing parameter by the raw bytes of the struct.
void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name; }

class ClientCredential : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(ClientCredential, ServerSeesClientCertificate) {
  const CredentialCase& c = GetParam();
  TlsServer server = clientCheckingServer();
  testsupport::TempDir dir;
  const std::string trust = writeTrustFile(dir, trustText(c.credential));
  // runProbe returns after the client has exited, so the server has taken part in the whole
  // handshake when its log is searched. Debug logging is turned on to give the password check
  // below something to search.
  const ProbeResult r = runProbe("tls_handshake", {"connect", server.portText(), "localhost"},
                                 {{"TRUSTFILE", trust}, {"TELO_API_LOGGING", "debug"}});
  EXPECT_TRUE(contains(r.output, "connect=1 verify=0")) << r.output;
  EXPECT_TRUE(contains(r.output, "read=OK")) << r.output;
  EXPECT_TRUE(contains(server.output(), c.seenByServer)) << server.output();
  // The key password is never shown, not even in debug lines.
  EXPECT_FALSE(contains(r.output, KEY_PASSWORD)) << r.output;
}

// The newline closing the two plain certificate subjects matters: the proxy's subject starts with
// the same words and goes on with ", CN = proxy", so without the newline a proxy would pass for
// the client certificate.
INSTANTIATE_TEST_SUITE_P(
    Modes, ClientCredential,
    ::testing::Values(
        CredentialCase{"GridProxyFile", "gridProxyFile = " + pkiFile("clientproxy.pem") + "\n",
                       "depth=0 C = XX, O = Tarn Test, CN = Tarn Client, CN = proxy"},
        CredentialCase{"CertificateAndKey",
                       "sslCertFile = " + pkiFile("client.pem") + "\nsslKey = " +
                           pkiFile("client.key") + "\n",
                       "depth=0 C = XX, O = Tarn Test, CN = Tarn Client\n"},
        CredentialCase{"CertificateAndEncryptedKey",
                       "sslCertFile = " + pkiFile("client.pem") + "\nsslKey = " +
                           pkiFile("client-enc.key") + "\nsslKeyPassword = " + KEY_PASSWORD +
                           "\n",
                       "depth=0 C = XX, O = Tarn Test, CN = Tarn Client\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientCredentialSource, GridProxyFileFromEnvironment) {
  TlsServer server = clientCheckingServer();
  // An inherited TRUSTFILE is removed by runProbe, which leaves GRID_PROXY_FILE as the only source
  // of credentials.
  const ProbeResult r = runProbe("tls_handshake", {"connect", server.portText(), "localhost"},
                                 {{"GRID_PROXY_FILE", pkiFile("clientproxy.pem")},
                                  {"TELO_API_LOGGING", "debug"}});
  // The proxy is presented, but the default CA directory does not hold the
  // test CA, so the server is not verified.
  EXPECT_TRUE(contains(r.output, "Could not read grid proxy file")) << r.output;
  EXPECT_TRUE(contains(r.output, "CA certificates files are in /etc/grid-security/certificates"))
      << r.output;
  // This is the client's own log, which writes the subject with slashes; the server's output
  // writes the same name with commas.
  EXPECT_TRUE(contains(r.output, "Client certificate is:\n  Subject is /C=XX/O=Tarn Test/CN=Tarn Client/CN=proxy"))
      << r.output;
}

TEST(ClientCredentialSource, UnreadableTrustFileFallsBackToGridProxyFile) {
  testsupport::TempDir dir;
  // The directory is new and nothing is written to it, so this path cannot exist.
  const std::string missing = dir.path() + "/missing.props";
  const ProbeResult r = runProbe("tls_handshake", {"get"},
                                 {{"TRUSTFILE", missing},
                                  {"GRID_PROXY_FILE", pkiFile("clientproxy.pem")},
                                  {"TELO_API_LOGGING", "debug"}});
  EXPECT_EQ(0, r.status) << r.output;
  const size_t unable = r.output.find("Unable to read client authentication properties file " + missing);
  const size_t fallback = r.output.find("Could not read grid proxy file");
  // Both positions are asserted before they are compared: a missing fallback message would be
  // npos, the largest size_t, and would satisfy the less-than check.
  ASSERT_NE(std::string::npos, unable) << r.output;
  ASSERT_NE(std::string::npos, fallback) << r.output;
  EXPECT_LT(unable, fallback);
  EXPECT_TRUE(contains(r.output, "Grid proxy file is " + pkiFile("clientproxy.pem"))) << r.output;
  EXPECT_TRUE(contains(r.output, "CA certificates files are in /etc/grid-security/certificates"));
}

TEST(ClientCredentialSource, ReadableTrustFileIgnoresGridProxyFile) {
  testsupport::TempDir dir;
  // gridProxyFile wins over the certificate keys, and GRID_PROXY_FILE is
  // never looked at.
  const std::string trust = writeTrustFile(
      dir, trustText("gridProxyFile = " + pkiFile("clientproxy.pem") + "\nsslCertFile = " +
                     pkiFile("missing.pem") + "\nsslKey = " + pkiFile("missing.key") + "\n"));
  // The settings that should lose carry names of files that are not meant to exist, so using one
  // of them would show as a failure rather than pass unnoticed.
  const ProbeResult r = runProbe("tls_handshake", {"get"},
                                 {{"TRUSTFILE", trust},
                                  {"GRID_PROXY_FILE", "/nonexistent/proxy"},
                                  {"TELO_API_LOGGING", "debug"}});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "use grid proxy file")) << r.output;
  // The absence of these lines proves something only while debug logging is on. runProbe drops an
  // inherited TELO_API_LOGGING, so the test sets it itself.
  EXPECT_FALSE(contains(r.output, "GRID_PROXY_FILE=")) << r.output;
  EXPECT_FALSE(contains(r.output, "sslCertFile present")) << r.output;
}

// Each failure of building the context, with its message.
struct FailureCase {
  const char* name;
  std::string trustFile;  // contents; "" for no TRUSTFILE
  std::string gridProxyFile;
  // "$TRUST" stands for the path of the trust file, which is not known until the test has made its
  // directory.
  std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ContextFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ContextFailure, ThrowsMessageAndCachesNothing) {
  // SSLContext runs inside the test process here, not in a probe, so the process's own environment
  // is set. The variables are cleared first because an earlier test or the caller's shell may have
  // left values in them.
  const FailureCase& c = GetParam();
  testsupport::TempDir dir;
  const std::string props = dir.path();
  ::setenv("TELO_PROPS", props.c_str(), 1);
  ::unsetenv("TRUSTFILE");
  ::unsetenv("GRID_PROXY_FILE");
  std::string trust;
  if (!c.trustFile.empty()) {
    trust = writeTrustFile(dir, c.trustFile);
    ::setenv("TRUSTFILE", trust.c_str(), 1);
  }
  // An empty field leaves the variable unset, which is not the same as setting it to an empty
  // string.
  if (!c.gridProxyFile.empty()) ::setenv("GRID_PROXY_FILE", c.gridProxyFile.c_str(), 1);

  // The same object serves the failing get and the corrected one; a second object could not show
  // that the failure left nothing behind in the first.
  SSLContext context;
  // Stays empty when nothing is thrown. No case expects an empty message, so a get that wrongly
  // succeeds fails the comparison.
  std::string message;
  try {
    context.get("https://localhost:1/servlet");
  } catch (const TELOException& e) {
    message = e.what();
  }
  std::string expected = c.message;
  // For example "specified in $TRUST" becomes "specified in " plus the directory and
  // "/trust.props". The 6 is the length of the placeholder.
  const size_t at = expected.find("$TRUST");
  if (at != std::string::npos) expected.replace(at, 6, trust);
  EXPECT_EQ(expected, message);

  // Nothing was cached: a corrected setting takes effect on the next get.
  ::unsetenv("TRUSTFILE");
  ::setenv("GRID_PROXY_FILE", pkiFile("clientproxy.pem").c_str(), 1);
  EXPECT_NE(nullptr, context.get("https://localhost:1/servlet"));
}

const std::string GRID = "gridProxyFile = ";

// Messages are compared whole, which separates "Unable to read proxy certificate" from the longer
// one that names the file. Each case breaks one thing and keeps the rest usable: EmptyCADirectory
// has a good proxy file, so only the empty directory can be the cause. Its message repeats the URL
// given to get, so the two must be changed together.
INSTANTIATE_TEST_SUITE_P(
    Messages, ContextFailure,
    ::testing::Values(
        FailureCase{"NoSettingsAtAll", "", "",
                    "Neither TRUSTFILE nor GRID_PROXY_FILE environment variable set."},
        FailureCase{"CertificateWithoutKey",
                    trustText("sslCertFile = " + pkiFile("client.pem") + "\n"), "",
                    "Neither gridProxyFile nor sslCertFile/sslKey specified in $TRUST"},
        FailureCase{"ProxyFileMissing", trustText(GRID + pkiFile("nothing.pem") + "\n"), "",
                    "Unable to read proxy certificate file " + pkiFile("nothing.pem")},
        FailureCase{"ProxyFileWithoutChainCertificate",
                    trustText(GRID + pkiFile("clientproxy-nochain.pem") + "\n"), "",
                    "Unable to read proxy certificate file " + pkiFile("clientproxy-nochain.pem")},
        FailureCase{"ProxyFileWithoutCertificate", trustText(GRID + pkiFile("ca1.cnf") + "\n"), "",
                    "Unable to read proxy certificate"},
        FailureCase{"ProxyFileWithoutKey", trustText(GRID + pkiFile("client.pem") + "\n"), "",
                    "Unable to read private key"},
        FailureCase{"CertificateFileMissing",
                    trustText("sslCertFile = " + pkiFile("nothing.pem") + "\nsslKey = " +
                              pkiFile("client.key") + "\n"),
                    "", "Unable to use certificate file " + pkiFile("nothing.pem")},
        FailureCase{"KeyFileMissing",
                    trustText("sslCertFile = " + pkiFile("client.pem") + "\nsslKey = " +
                              pkiFile("nothing.key") + "\n"),
                    "", "Unable to use private key file " + pkiFile("nothing.key")},
        FailureCase{"WrongKeyPassword",
                    trustText("sslCertFile = " + pkiFile("client.pem") + "\nsslKey = " +
                              pkiFile("client-enc.key") + "\nsslKeyPassword = wrong\n"),
                    "", "Unable to use private key file " + pkiFile("client-enc.key")},
        FailureCase{"KeyOfAnotherCertificate",
                    trustText("sslCertFile = " + pkiFile("client.pem") + "\nsslKey = " +
                              pkiFile("otherkey.key") + "\n"),
                    "", "Key/certificate mismatch"},
        FailureCase{"EmptyCADirectory",
                    "sslCAFiles =\ngridProxyFile = " + pkiFile("clientproxy.pem") + "\n", "",
                    "Cannot connect to servlet: https://localhost:1/servlet"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContextFailureProxy, ProxyKeyOfAnotherCertificateIsRefused) {
  testsupport::TempDir dir;
  std::string text;
  // The order is that of a proxy file: the certificate, its key, then the chain certificate. Only
  // the key is wrong, so the reader gets past the missing-part errors to the key check.
  for (const char* part : {"client.pem", "otherkey.key", "ca1.pem"}) {
    std::FILE* in = std::fopen(pkiFile(part).c_str(), "r");
    ASSERT_NE(nullptr, in);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    std::fclose(in);
  }
  const std::string proxy = dir.write("mismatch.pem", text);
  ::setenv("TELO_PROPS", dir.path().c_str(), 1);
  ::unsetenv("TRUSTFILE");
  ::setenv("GRID_PROXY_FILE", proxy.c_str(), 1);
  SSLContext context;
  try {
    context.get("https://localhost/");
    // FAIL returns from the test instead of throwing, so the handler below does not see it.
    FAIL() << "a key of another certificate was accepted";
  } catch (const TELOException& e) {
    // The whole text is compared: the proxy file has its own message here, while a mismatched
    // sslCertFile and sslKey give "Key/certificate mismatch".
    EXPECT_STREQ("Unable to use private key", e.what());
  }
}

TEST(ContextCache, SecondGetReusesContextSilently) {
  // One probe process carries out these commands in turn, so both gets meet the same cache. The
  // mark separates their output.
  const ProbeResult r = runProbe("tls_handshake", {"get", "mark", "again", "get"},
                                 {{"GRID_PROXY_FILE", pkiFile("clientproxy.pem")},
                                  {"TELO_API_LOGGING", "debug"}});
  EXPECT_EQ(0, r.status) << r.output;
  const size_t mark = r.output.find("MARK again\n");
  ASSERT_NE(std::string::npos, mark) << r.output;
  // The comparison runs to the end of the output, so even one debug line from the second get would
  // fail it.
  EXPECT_EQ("MARK again\nget=same\n", r.output.substr(mark)) << r.output;
}

TEST(ContextCache, FlushRebuildsFromFreshSettings) {
  testsupport::TempDir dir;
  const std::string trust = writeTrustFile(dir, trustText(GRID + pkiFile("clientproxy.pem") + "\n"));
  // Broken settings first, then corrected ones; a flush in between makes
  // the next get read them again.
  const ProbeResult r = runProbe(
      "tls_handshake",
      {"get", "setenv", "TRUSTFILE", trust, "get", "flush", "mark", "rebuilt", "get"},
      {{"GRID_PROXY_FILE", pkiFile("clientproxy-nochain.pem")}, {"TELO_API_LOGGING", "debug"}});
  EXPECT_TRUE(contains(r.output, "EXCEPTION: Unable to read proxy certificate file")) << r.output;
  const size_t mark = r.output.find("MARK rebuilt");
  ASSERT_NE(std::string::npos, mark) << r.output;
  // Only the text after the mark counts, because the second get has already logged the same trust
  // file.
  const std::string after = r.output.substr(mark);
  EXPECT_TRUE(contains(after, "SSLContext::get")) << after;
  EXPECT_TRUE(contains(after, "$TRUSTFILE environment variable is " + trust)) << after;
  EXPECT_TRUE(contains(after, "get=new")) << after;
}

TEST(ContextCache, FlushEmptiesCADirectory) {
  testsupport::TempDir dir;
  ::setenv("TELO_PROPS", dir.path().c_str(), 1);
  ::setenv("TRUSTFILE", writeTrustFile(dir, trustText(GRID + pkiFile("clientproxy.pem") + "\n")).c_str(), 1);
  SSLContext context;
  SSL_CTX* built = context.get("https://localhost/");
  EXPECT_EQ(built, context.get("https://localhost/"));
  // The directory is read through the class, not the object: it is state that instances share.
  EXPECT_EQ(pkiFile("cadir"), SSLContext::getSslCAFiles());
  context.flush();
  EXPECT_EQ("", SSLContext::getSslCAFiles());
  // Only checked for null: a rebuilt context may land at the old address, so comparing it with
  // built would prove nothing.
  EXPECT_NE(nullptr, context.get("https://localhost/"));
}

TEST(GridProxyChain, OnlyFirstCertificateAfterKeyIsChained) {
  testsupport::TempDir dir;
  ::setenv("TELO_PROPS", dir.path().c_str(), 1);
  ::unsetenv("TRUSTFILE");
  ::setenv("GRID_PROXY_FILE", pkiFile("clientproxy-extra.pem").c_str(), 1);
  SSLContext context;
  SSL_CTX* built = context.get("https://localhost/");
  // The stack still belongs to the context: it is not freed here and must not be used once the
  // context is gone.
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get_extra_chain_certs(built, &chain);
  // Asserted, because the element at index 0 is read next. The proxy's own certificate is not part
  // of this stack, so the count of 1 is the issuer alone.
  ASSERT_EQ(1, sk_X509_num(chain));
  // With a null buffer the function allocates the text, which OPENSSL_free must release.
  char* subject = X509_NAME_oneline(X509_get_subject_name(sk_X509_value(chain, 0)), nullptr, 0);
  EXPECT_STREQ("/C=XX/O=Tarn Test/CN=Tarn Client", subject);
  OPENSSL_free(subject);
}

TEST(PasswordCallback, LongPasswordIsCutToBufferSizeMinusOne) {
  testsupport::TempDir dir;
  ::setenv("TELO_PROPS", dir.path().c_str(), 1);
  ::setenv("TRUSTFILE",
           writeTrustFile(dir, trustText("sslCertFile = " + pkiFile("client.pem") + "\nsslKey = " +
                                         pkiFile("client-enc.key") + "\nsslKeyPassword = " +
                                         KEY_PASSWORD + "\n"))
               .c_str(),
           1);
  SSLContext context;
  // This get loads the password from the trust file. The callback is static and answers from that
  // loaded state, so calling it earlier would not test the cut.
  ASSERT_NE(nullptr, context.get("https://localhost/"));
  char buffer[5];
  // Filled with a non-zero byte so that the terminator found below must have been written by the
  // callback. Five bytes hold four characters and the terminator, hence the result 4.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(4, SSLContext::getPasswordCallback(buffer, sizeof buffer, 0, nullptr));
  EXPECT_STREQ("Tarn", buffer);
  char large[64];
  EXPECT_EQ(11, SSLContext::getPasswordCallback(large, sizeof large, 0, nullptr));
  EXPECT_STREQ(KEY_PASSWORD, large);
  context.flush();
  // The flush forgets the password as well, so the length is 0. The buffer may still hold the
  // earlier text and is not checked.
  EXPECT_EQ(0, SSLContext::getPasswordCallback(large, sizeof large, 0, nullptr));
}

}  // namespace
