// Commands over HTTPS through ServletConnection: the answer of a real TLS
// server, the one retry of a failed handshake, its final message, and how
// the end of an answer is told from a failed read.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/TlsTestSupport.h"

using namespace tlstest;

namespace {

const std::string ANSWER =
    "<response xmlns=\"urn:tarnmin:telo:response:1\"><resultSet/></response>";

// Counts matches that may overlap, because the search goes on one character after each hit: "aa"
// is found twice in "aaa". The messages counted here do not overlap themselves.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class HttpsExchange : public ::testing::Test {
 protected:
  // env is taken by value, so the additions below stay local to the call. TRUSTFILE is always
  // replaced, while a log level chosen by the test is kept, even an empty one, because only the
  // key's absence brings in debug.
  ProbeResult exchange(int port, const std::string& command, const std::string& times = "1",
                       const std::string& host = "localhost", Env env = {}) {
    const std::string trust = writeTrustFile(
        dir, "sslCAFiles = " + pkiFile("cadir") + "\ngridProxyFile = " + pkiFile("clientproxy.pem") + "\n");
    env["TRUSTFILE"] = trust;
    if (env.count("TELO_API_LOGGING") == 0) env["TELO_API_LOGGING"] = "debug";
    return runProbe("tls_exchange",
                    {"https://" + host + ":" + std::to_string(port), command, times}, env);
  }

  // A member, so the trust file written by exchange lasts until the test has ended.
  testsupport::TempDir dir;
};

TEST_F(HttpsExchange, AnswerOfRealServerWithContextReused) {
  testsupport::TempDir files;
  files.write("answer.xml", ANSWER);
  std::vector<std::string> args = serverArgs("server");
  // In this mode s_server answers with files found relative to its current directory, hence the
  // directory passed with the arguments. The command "answer.xml" is then simply the file's name.
  args[0] = "-WWW";
  TlsServer server(args, files.path());

  const ProbeResult r = exchange(server.port(), "answer.xml", "2");
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ(2u, count(r.output, "RESPONSE:\n" + ANSWER + "\nEND OF RESPONSE")) << r.output;
  // Two answers but one build of the context: the second command reused the cached one.
  EXPECT_EQ(1u, count(r.output, "SSLContext::get")) << r.output;
  EXPECT_EQ(0u, count(r.output, "Retrying")) << r.output;
}

TEST_F(HttpsExchange, HostNameIsSentAsServerName) {
  TlsPeer peer({"server", httpAnswer(ANSWER), false, true});
  const ProbeResult r = exchange(peer.port(), "cmd");
  EXPECT_TRUE(contains(r.output, "RESPONSE:\n" + ANSWER + "\n")) << r.output;
  EXPECT_EQ("localhost", peer.serverName());
}

// An address is verified against the certificate's IP entries and is not
// sent as a server name, which must be a name.
TEST_F(HttpsExchange, AddressLiteralIsVerifiedButNotSentAsServerName) {
  TlsPeer peer({"server", httpAnswer(ANSWER), false, true});
  const ProbeResult r = exchange(peer.port(), "cmd", "1", "127.0.0.1");
  EXPECT_TRUE(contains(r.output, "RESPONSE:\n" + ANSWER + "\n")) << r.output;
  // One handshake means that the address was accepted at the first attempt, without the retry.
  EXPECT_EQ(1, peer.handshakes());
  EXPECT_EQ("", peer.serverName());
}

TEST_F(HttpsExchange, ServerLimitedToTls12IsReached) {
  std::vector<std::string> args = serverArgs("server");
  args.push_back("-tls1_2");
  TlsServer server(args);
  const ProbeResult r = exchange(server.port(), "cmd");
  EXPECT_EQ(0, r.status) << r.output;
  // This is OpenSSL's own description of the session, which pads the name with two spaces before
  // the colon.
  EXPECT_TRUE(contains(r.output, "Protocol  : TLSv1.2")) << r.output;
}

TEST_F(HttpsExchange, ServerLimitedToTls11IsRefused) {
  std::vector<std::string> args = serverArgs("server");
  // Recent OpenSSL releases do not allow TLS 1.1 at their default security level. Level 0 lets the
  // server offer it, so that the refusal comes from the client.
  args.insert(args.end(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  TlsServer server(args);
  const ProbeResult r = exchange(server.port(), "cmd");
  EXPECT_EQ(2, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "EXCEPTION: SSL Connect failed: SSL_ERROR_SSL (")) << r.output;
  // The protocol version is settled before a certificate is checked, so the message must not blame
  // verification.
  EXPECT_FALSE(contains(r.output, "Server not verified")) << r.output;
}

struct RefusedServer {
  const char* name;
  const char* certificate;
  // OpenSSL's text for the verification error. The test adds a line feed to it, so nothing may
  // follow it in the message.
  const char* verification;
};

void PrintTo(const RefusedServer& c, std::ostream* os) { *os << c.name; }

// HttpsExchange already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class RefusedServerExchange : public HttpsExchange,
                              public ::testing::WithParamInterface<RefusedServer> {};

TEST_P(RefusedServerExchange, RetriedOnceThenReportsVerification) {
  TlsServer server(serverArgs(GetParam().certificate));
  const ProbeResult r = exchange(server.port(), "cmd");
  EXPECT_EQ(2, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, std::string("EXCEPTION: SSL Connect failed: SSL_ERROR_SSL "
                                             "(certificate verify failed). Server not verified: ") +
                                     GetParam().verification + "\n"))
      << r.output;
  EXPECT_EQ(1u, count(r.output, "INFO ServletConnection : Retrying failed SSL_connect once...\n"))
      << r.output;
  // The context was flushed and built again for the second attempt.
  EXPECT_EQ(2u, count(r.output, "DEBUG SSLContext : SSLContext::get\n")) << r.output;
}

// The first two texts come from OpenSSL's built-in checks. "application verification failure" is
// the code reserved for a refusal by the application's own verification code, which here rejects a
// CA without a signing policy.
INSTANTIATE_TEST_SUITE_P(Servers, RefusedServerExchange,
                         ::testing::Values(RefusedServer{"WrongHost", "otherhost", "hostname mismatch"},
                                           RefusedServer{"Revoked", "revoked", "certificate revoked"},
                                           RefusedServer{"NoSigningPolicy", "unlisted",
                                                         "application verification failure"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpsExchange, HandshakeFailingOnceIsRetriedOverNewConnection) {
  TlsPeer peer({"server", httpAnswer(ANSWER), true, true});
  const ProbeResult r = exchange(peer.port(), "cmd");
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "RESPONSE:\n" + ANSWER + "\n")) << r.output;
  EXPECT_EQ(1u, count(r.output, "Retrying failed SSL_connect once...")) << r.output;
  // The peer saw two connections but completed one handshake, so the retry opened a new connection
  // and did not reuse the failed one.
  EXPECT_EQ(2, peer.connections());
  EXPECT_EQ(1, peer.handshakes());
}

TEST_F(HttpsExchange, CloseWithoutTlsClosingMessageEndsAnswer) {
  // The last flag is false here and true in the tests above: the peer closes the connection
  // without the TLS closing message. OpenSSL does not report that as an orderly end, yet the
  // answer must still be accepted as complete.
  TlsPeer peer({"server", httpAnswer(ANSWER), false, false});
  const ProbeResult r = exchange(peer.port(), "cmd");
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "RESPONSE:\n" + ANSWER + "\n")) << r.output;
}

// TLS 1.3 completes the client's side of the handshake before the server
// judges the client's certificate: its refusal arrives on the first read.
TEST_F(HttpsExchange, RefusedClientCredentialIsReadFailure) {
  std::vector<std::string> args = serverArgs("server");
  // -Verify demands a certificate and -verify_return_error makes a failed check fatal; without the
  // latter s_server would carry on. The client's certificate is checked against ca2, not the ca1
  // used in the credential tests.
  args.insert(args.end(), {"-Verify", "1", "-verify_return_error", "-CAfile", pkiFile("ca2.pem")});
  TlsServer server(args);
  const ProbeResult r = exchange(server.port(), "cmd");
  EXPECT_EQ(2, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "EXCEPTION: Read failed: SSL_ERROR_SSL (")) << r.output;
  EXPECT_FALSE(contains(r.output, "RESPONSE:")) << r.output;
}

TEST_F(HttpsExchange, IPv6LiteralServerIsVerifiedByItsAddress) {
  TlsPeer::Options options;
  options.answer = httpAnswer(ANSWER);
  options.ipv6 = true;
  TlsPeer peer(options);
  // The brackets keep the colons of the address apart from the one before the port.
  const ProbeResult r = exchange(peer.port(), "cmd", "1", "[::1]");
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "RESPONSE:\n" + ANSWER + "\n")) << r.output;
  EXPECT_EQ("", peer.serverName());
}

// With TELO_TIMEOUT a silent peer ends the handshake within the bound, once:
// a time-out is not a failed handshake and is not retried.
TEST_F(HttpsExchange, StalledHandshakeTimesOutWithoutRetry) {
  TlsPeer::Options options;
  options.stallHandshake = true;
  TlsPeer peer(options);
  // A steady clock is not moved by changes to the system time, so the measured span can be trusted
  // as a bound.
  const auto start = std::chrono::steady_clock::now();
  const ProbeResult r = exchange(peer.port(), "cmd", "1", "localhost", {{"TELO_TIMEOUT", "1"}});
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(2, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "EXCEPTION: SSL Connect failed: Connection timed out\n"))
      << r.output;
  EXPECT_FALSE(contains(r.output, "Retrying")) << r.output;
  EXPECT_LT(took, 1.0 + 1.0 + 1.0);  // the bound, a second of slack, the probe's start
  // A second connection would mean that the time-out had been treated as a failed handshake.
  EXPECT_EQ(1, peer.connections());
}

// A server that resets the connection once the handshake is done makes the
// request's write or the answer's read fail, and the closing alert that
// follows meets a broken pipe: an exception, not a SIGPIPE that ends the
// process (the probe leaves the signal's default action in place).
TEST_F(HttpsExchange, ServerResetAfterHandshakeFailsWithoutSignal) {
  TlsPeer::Options options;
  options.answer = httpAnswer(ANSWER);
  options.resetAfterHandshake = true;
  TlsPeer peer(options);
  for (const char* command : {"cmd", "a-long-command"}) {
    SCOPED_TRACE(command);
    // The long one is still being written when the reset comes.
    const std::string sent = command == std::string("cmd") ? command : std::string(100000, 'a');
    const ProbeResult r = exchange(peer.port(), sent, "1", "localhost", {{"TELO_API_LOGGING", ""}});
    EXPECT_EQ(2, r.status) << r.output;
    EXPECT_TRUE(contains(r.output, "EXCEPTION: Write failed: SSL_ERROR_SYSCALL") ||
                contains(r.output, "EXCEPTION: Read failed: SSL_ERROR_SYSCALL"))
        << r.output;
  }
}

TEST_F(HttpsExchange, EndlessAnswerIsRefusedAtTheLimit) {
  TlsPeer::Options options;
  // The header announces no length, so the limit can only be noticed while the body is being read.
  options.answer = "HTTP/1.1 200 OK\r\n\r\n";
  options.endless = true;
  TlsPeer peer(options);
  // Replaces the default debug level, so that the output can be compared as a whole with the
  // single exception line. The limit in it is 16 * 1024 * 1024 bytes.
  const ProbeResult r = exchange(peer.port(), "cmd", "1", "localhost", {{"TELO_API_LOGGING", ""}});
  EXPECT_EQ(2, r.status) << r.output;
  EXPECT_EQ("EXCEPTION: Read failed: answer larger than 16777216 bytes\n", r.output);
}

}  // namespace
