// TLS session resumption across commands: when a kept session is offered
// and when the server's verification must run again in full. Each test
// runs the library in its own process against a TLS server of its own that
// counts what the client offered and what was resumed.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <zaminfo/common/FileIdentity.h>
#include <zaminfo/common/TELOException.h>
#include <zaminfo/tls/SSLContext.h>
#include <zaminfo/tls/SSLSessionCache.h>
#include <zaminfo/transport/ServletConnection.h>

#include "support/TlsTestSupport.h"

using namespace tlstest;
using zam::info::ServletConnection;
using zam::info::SSLSessionCache;

namespace {

const std::string ANSWER =
    "<response xmlns=\"urn:tarnmin:telo:response:1\"><resultSet/></response>";

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The CA directory of the PKI with ca1's CRL or without it, copied so that
// a test may change it, and a client authentication file using it.
class Resumption : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::copy(pkiFile(caDirName()), caDir(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string trust =
        writeTrustFile(dir, "sslCAFiles = " + caDir() + "\ngridProxyFile = " +
                                pkiFile("clientproxy.pem") + "\n");
    setenv("TELO_PROPS", dir.path().c_str(), 1);
    setenv("TRUSTFILE", trust.c_str(), 1);
    // Files changed in the last two seconds prove nothing by their time
    // stamps, so no session would be kept yet.
    sleepMs(static_cast<int>(zam::info::FileIdentity::kSettleNanoseconds / 1000000) + 100);
  }

  virtual std::string caDirName() const { return "cadir"; }
  std::string caDir() const { return dir.path() + "/ca"; }

  // The body of the answer, or the exception's text.
  static std::string command(const std::string& host, int port) {
    try {
      ServletConnection connection("https://" + host + ":" + std::to_string(port));
      std::string response;
      connection.connect("cmd", response);
      return response;
    } catch (const zam::info::TELOException& e) {
      return std::string("EXCEPTION: ") + e.what();
    }
  }

  // The hashed name under which the CA directory holds ca1's files.
  static std::string ca1Hash() {
    FILE* file = std::fopen(pkiFile("ca1.pem").c_str(), "r");
    X509* ca = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08lx", X509_NAME_hash_ex(X509_get_subject_name(ca),
                                                                 nullptr, nullptr, nullptr));
    X509_free(ca);
    return hash;
  }

  testsupport::TempDir dir;
};

class ResumptionWithoutCrl : public Resumption {
  std::string caDirName() const override { return "cadir-nocrl"; }
};

}  // namespace

// Sessions are kept from TLS 1.3 tickets (after the handshake) and from
// TLS 1.2 handshakes alike, and every later command resumes; so it does with
// a legacy proxy as the server's certificate, whose owner names the host.
TEST_F(Resumption, LaterCommandsResumeWithTls13AndTls12) {
  struct Case {
    const char* what;
    int version;
    const char* certificate;
    const char* chain;
  } cases[] = {
      {"TLS 1.3", 0, "server", ""},
      {"TLS 1.2", TLS1_2_VERSION, "server", ""},
      {"proxy, TLS 1.3", 0, "proxy", "owner"},
      {"proxy, TLS 1.2", TLS1_2_VERSION, "proxy", "owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsPeer peer({c.certificate, httpAnswer(ANSWER), false, true, c.version, false, c.chain});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ANSWER, command("localhost", peer.port()));
    EXPECT_EQ(3, peer.handshakes());
    EXPECT_EQ(2, peer.resumed());
  }
}

// An address literal in brackets resumes as a name does: the resumed
// connection's host check looks for the address without its brackets.
TEST_F(Resumption, AnIPv6LiteralServerResumes) {
  TlsPeer::Options options;
  options.answer = httpAnswer(ANSWER);
  options.ipv6 = true;
  std::unique_ptr<TlsPeer> peer;
  try {
    peer = std::make_unique<TlsPeer>(options);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "this machine cannot listen on ::1";
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ANSWER, command("[::1]", peer->port()));
  EXPECT_EQ(3, peer->handshakes());
  EXPECT_EQ(2, peer->resumed());
}

TEST_F(Resumption, NotAfterFlushNorPastTheLifetimeNorForAnotherHost) {
  TlsPeer peer({"server", httpAnswer(ANSWER), false, true});
  EXPECT_EQ(ANSWER, command("localhost", peer.port()));
  ServletConnection::sslContext.flush();
  EXPECT_EQ(ANSWER, command("localhost", peer.port()));
  EXPECT_EQ(0, peer.offers()) << "offered after flush";

  // The same server under another name is another host.
  EXPECT_EQ(ANSWER, command("127.0.0.1", peer.port()));
  EXPECT_EQ(0, peer.offers()) << "offered to another host";
  EXPECT_EQ(ANSWER, command("127.0.0.1", peer.port()));
  EXPECT_EQ(1, peer.resumed());

  SSLSessionCache::setLifetime(2);
  EXPECT_EQ(ANSWER, command("localhost", peer.port()));  // its session is fresh
  EXPECT_EQ(2, peer.resumed());
  sleepMs(2100);
  EXPECT_EQ(ANSWER, command("localhost", peer.port()));
  EXPECT_EQ(2, peer.resumed()) << "resumed past the lifetime";
  EXPECT_EQ(6, peer.handshakes());
}

// A CRL that arrives in the CA directory revokes the server at once: the
// kept session is not offered, and the full handshake refuses the server.
TEST_F(ResumptionWithoutCrl, ARevokedServerIsRefusedOnceItsCrlArrives) {
  TlsPeer peer({"revoked", httpAnswer(ANSWER), false, true});
  EXPECT_EQ(ANSWER, command("127.0.0.1", peer.port()));
  EXPECT_EQ(ANSWER, command("127.0.0.1", peer.port()));
  EXPECT_EQ(1, peer.resumed());

  std::filesystem::copy_file(pkiFile("ca1-crl.pem"), caDir() + "/" + ca1Hash() + ".r0");
  sleepMs(1100);  // files are compared at most once a second
  const std::string refused = command("127.0.0.1", peer.port());
  EXPECT_TRUE(contains(refused, "SSL Connect failed") && contains(refused, "revoked")) << refused;
  EXPECT_EQ(1, peer.resumed());
}

// A changed CRL or signing policy file, even rewritten with the same
// content, sends the next command through a full handshake.
TEST_F(Resumption, AChangedCrlOrPolicyFileEndsTheSession) {
  TlsPeer peer({"server", httpAnswer(ANSWER), false, true});
  int resumed = 0;
  for (const std::string suffix : {".r0", ".signing_policy"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(ANSWER, command("localhost", peer.port()));
    EXPECT_EQ(ANSWER, command("localhost", peer.port()));
    EXPECT_EQ(++resumed, peer.resumed());

    const std::string path = caDir() + "/" + ca1Hash() + suffix;
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    in.close();
    std::filesystem::remove(path);  // a link into the copy: write a file of its own
    std::ofstream(path, std::ios::binary) << content;
    sleepMs(1100);
    EXPECT_EQ(ANSWER, command("localhost", peer.port()));
    EXPECT_EQ(resumed, peer.resumed()) << "resumed after the change";
    // The full handshake saw a file changed moments ago: its session is not
    // kept either, until the file has settled.
    sleepMs(static_cast<int>(zam::info::FileIdentity::kSettleNanoseconds / 1000000) + 100);
  }
}

// A server that aborts a resumed handshake gets a full one within the one
// retry, and no further offer for the session lifetime.
TEST_F(Resumption, AFailedResumptionFallsBackToAFullHandshake) {
  TlsPeer peer({"server", httpAnswer(ANSWER), false, true, 0, true});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ANSWER, command("localhost", peer.port()));
  EXPECT_EQ(1, peer.offers());
  EXPECT_EQ(0, peer.resumed());
  EXPECT_EQ(3, peer.handshakes());
}

// The one debug line of a resumed handshake; the Part's lines are as before.
TEST(ResumptionLog, AResumedHandshakeSaysSoInOneDebugLine) {
  testsupport::TempDir dir;
  pki();
  TlsPeer peer({"server", httpAnswer(ANSWER), false, true});
  sleepMs(static_cast<int>(zam::info::FileIdentity::kSettleNanoseconds / 1000000) + 100);
  const std::string trust = writeTrustFile(
      dir, "sslCAFiles = " + pkiFile("cadir") + "\ngridProxyFile = " + pkiFile("clientproxy.pem") + "\n");
  const ProbeResult r =
      runProbe("tls_exchange", {"https://localhost:" + std::to_string(peer.port()), "cmd", "2"},
               {{"TRUSTFILE", trust}, {"TELO_API_LOGGING", "debug"}});
  EXPECT_EQ(0, r.status) << r.output;
  const std::string line = "DEBUG SSLSessionCache : Resumed TLS session of localhost:" +
                           std::to_string(peer.port());
  const size_t at = r.output.find(line);
  EXPECT_NE(std::string::npos, at) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find(line, at + 1)) << r.output;
  EXPECT_EQ(2u, [&] {
    size_t n = 0;
    for (size_t p = r.output.find("SSL_connect returned OK"); p != std::string::npos;
         p = r.output.find("SSL_connect returned OK", p + 1))
      ++n;
    return n;
  }()) << r.output;
  EXPECT_EQ(1, peer.resumed());
}
