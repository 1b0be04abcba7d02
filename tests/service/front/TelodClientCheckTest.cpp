// telod checking its clients' certificates (--tls-client-ca) against the
// test PKI: RFC 3820 proxies accepted as their owner, renewals included,
// their path length constraints enforced, and refused handshakes logged.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Loopback.h"
#include "support/TempDir.h"
#include "support/TlsTestSupport.h"

using namespace tlstest;

namespace {

const std::string CLIENT = "/C=XX/O=Tarn Test/CN=Tarn Client";
const std::string SERVLET = "/telo/StreamProducer";

std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A connection to 127.0.0.1:port whose reads give up after 20 s; -1 when
// it cannot be made.
int connectWithReadLimit(int port) {
  int fd = -1;
  try {
    fd = testsupport::connectTo(static_cast<uint16_t>(port));
  } catch (const std::runtime_error&) {
    return -1;
  }
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// One GET over TLS with OpenSSL itself, presenting the chain file (the
// certificate first) and key; "" when there are none. The body of the
// answer, or "" when the service refused the handshake.
std::string tlsGet(int port, const std::string& target, const std::string& chain = "",
                   const std::string& key = "") {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            SSL_CTX_free);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(context.get(), pkiFile("ca1.pem").c_str(), nullptr) != 1 ||
      (!chain.empty() &&
       (SSL_CTX_use_certificate_chain_file(context.get(), chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1))) {
    ADD_FAILURE() << "cannot use " << chain;
    return "";
  }
  const int fd = connectWithReadLimit(port);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  std::string raw;
  if (fd >= 0 && SSL_set_fd(ssl.get(), fd) == 1 && SSL_connect(ssl.get()) == 1) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
      char buffer[16384];
      int n;
      while ((n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) raw.append(buffer, n);
    }
  }
  ERR_clear_error();
  ssl.reset();
  if (fd >= 0) ::close(fd);
  const size_t body = raw.find("\r\n\r\n");
  return body == std::string::npos ? "" : raw.substr(body + 4);
}

// The instance id a createInstance answer carries; -1 without one.
int createdId(const std::string& body) {
  const std::string before = "<column>connectionId</column></rowMetaData><row><value>";
  const size_t at = body.find(before);
  return at == std::string::npos ? -1 : std::stoi(body.substr(at + before.size()));
}

// One command through the client library (the tls_exchange probe) with a
// grid proxy file; its output.
std::string libraryCommand(const testsupport::TempDir& dir, int port, const std::string& proxyFile,
                           const std::string& command) {
  const std::string trust = writeTrustFile(
      dir, "sslCAFiles = " + pkiFile("cadir") + "\ngridProxyFile = " + proxyFile + "\n");
  return runProbe("tls_exchange", {"https://localhost:" + std::to_string(port) + SERVLET, command},
                  {{"TRUSTFILE", trust}})
      .output;
}

// The log's request lines for command, in order.
std::vector<std::string> requestLines(const std::string& log, const std::string& command) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" " + command + " ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// An instance created with one RFC 3820 proxy answers the owner's renewed
// proxy and its legacy proxy, and nobody else; a proxy of that proxy passes
// unless the first one forbade it (path length 0).
TEST(TelodClientCheck, StandardProxiesActAsTheirOwner) {
  testsupport::TempDir dir;
  TelodServer telod(dir.path(), {"--tls-client-ca", pkiFile("cadir")});

  const std::string created = libraryCommand(dir, telod.port(), pkiFile("rfcproxy.pem"),
                                             "createInstance?connectionId=0&terminationInterval=60000");
  const int id = createdId(created);
  ASSERT_GT(id, 0) << created;
  const std::string with = "?connectionId=" + std::to_string(id);
  const std::string bound = "Instance is bound to another client: " + std::to_string(id);

  const std::string renewed = libraryCommand(dir, telod.port(), pkiFile("rfcrenewed.pem"),
                                             "setTerminationInterval" + with + "&terminationInterval=90000");
  EXPECT_TRUE(contains(renewed, "<resultSet")) << renewed;
  EXPECT_FALSE(contains(renewed, bound)) << renewed;
  const std::string legacy =
      libraryCommand(dir, telod.port(), pkiFile("clientproxy.pem"), "getTerminationInterval" + with);
  EXPECT_TRUE(contains(legacy, "<value>90000</value>")) << legacy;

  // Another user's proxy: the owner of the server's legacy test proxy.
  const std::string other = dir.write(
      "other-proxy.pem", readText(pkiFile("proxy.pem")) + readText(pkiFile("proxy.key")) +
                             readText(pkiFile("owner.pem")));
  ::chmod(other.c_str(), 0600);
  const std::string refused = libraryCommand(dir, telod.port(), other, "getStatus" + with);
  EXPECT_TRUE(contains(refused, bound)) << refused;

  // Proxies of proxies, with OpenSSL itself (the library sends one chain
  // certificate only).
  EXPECT_GT(createdId(tlsGet(telod.port(), SERVLET + "/createInstance?connectionId=0&terminationInterval=9000",
                             pkiFile("rfcfreedeep-chain.pem"), pkiFile("rfcfreedeep.key"))),
            0);
  EXPECT_EQ(tlsGet(telod.port(), SERVLET + "/createInstance?connectionId=0&terminationInterval=9000",
                   pkiFile("rfctoodeep-chain.pem"), pkiFile("rfctoodeep.key")),
            "");

  telod.stop();
  const std::string log = telod.output();
  const std::map<std::string, std::string> expected{
      {"createInstance", CLIENT},
      {"setTerminationInterval", CLIENT},
      {"getTerminationInterval", CLIENT},
      {"getStatus", "/C=XX/O=Tarn Test/CN=Server Owner"}};
  for (const auto& [command, identity] : expected) {
    const std::vector<std::string> lines = requestLines(log, command);
    ASSERT_FALSE(lines.empty()) << command << "\n" << log;
    for (const std::string& line : lines) {
      EXPECT_TRUE(contains(line, " client=\"" + identity + "\"")) << line;
    }
  }
  EXPECT_EQ(requestLines(log, "createInstance").size(), 2u) << log;
}

// Refused handshakes leave one summary line a second at most, each with the
// time stamp, the count and the reasons.
TEST(TelodClientCheck, RefusedHandshakesAreSummedUpInTheLog) {
  testsupport::TempDir dir;
  TelodServer telod(dir.path(), {"--tls-client-ca", pkiFile("cadir")});
  const std::string create = SERVLET + "/createInstance?connectionId=0&terminationInterval=9000";

  EXPECT_EQ(tlsGet(telod.port(), create), "");
  EXPECT_EQ(tlsGet(telod.port(), create), "");
  EXPECT_EQ(tlsGet(telod.port(), create, pkiFile("outsider.pem"), pkiFile("outsider.key")), "");
  EXPECT_EQ(tlsGet(telod.port(), create, pkiFile("revoked.pem"), pkiFile("revoked.key")), "");
  EXPECT_EQ(tlsGet(telod.port(), create, pkiFile("rfctoodeep-chain.pem"), pkiFile("rfctoodeep.key")),
            "");
  {
    // Plain HTTP to the TLS port.
    const int fd = connectWithReadLimit(telod.port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET " + create + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
    char buffer[256];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }
  EXPECT_GT(createdId(tlsGet(telod.port(), create, pkiFile("client.pem"), pkiFile("client.key"))), 0);
  // The tick's summary, then one more refusal for the summary at the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(tlsGet(telod.port(), create, pkiFile("outsider.pem"), pkiFile("outsider.key")), "");
  telod.stop();

  const std::string log = telod.output();
  const std::regex summary(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z refused (\\d+) TLS handshakes?: (.*)");
  const std::regex reason("(no certificate|unknown CA|revoked|expired|bad proxy|other) (\\d+)");
  std::map<std::string, int> byReason;
  int lines = 0;
  int total = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!contains(line, "TLS handshake")) continue;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, summary)) << line;
    ++lines;
    total += std::stoi(match[1]);
    const std::string reasons = match[2];
    int sum = 0;
    for (auto it = std::sregex_iterator(reasons.begin(), reasons.end(), reason);
         it != std::sregex_iterator(); ++it) {
      byReason[(*it)[1]] += std::stoi((*it)[2]);
      sum += std::stoi((*it)[2]);
    }
    EXPECT_EQ(sum, std::stoi(match[1])) << line;
  }
  EXPECT_EQ(total, 7) << log;
  // Seven refusals in two bursts a second and a half apart.
  EXPECT_GE(lines, 2) << log;
  EXPECT_LE(lines, 4) << log;
  const std::map<std::string, int> expected{
      {"no certificate", 2}, {"unknown CA", 2}, {"revoked", 1}, {"bad proxy", 1}, {"other", 1}};
  EXPECT_EQ(byReason, expected) << log;
}

}  // namespace
