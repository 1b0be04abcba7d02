// telod over HTTPS: certificates made for each test with the openssl tool,
// requests made with OpenSSL directly (TlsProbe).
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "support/ChildProcess.h"
#include "front/HttpFrontEnd.h"
#include "support/InProcessTelod.h"
#include "support/TlsProbe.h"
#include "front/ServerTlsContext.h"
#include "support/TelodProcess.h"
#include "support/TempDir.h"

namespace servicetest {
namespace {

// A CA, a server certificate for 127.0.0.1 and client certificates, one
// from that CA and one from a stranger.
class Certificates {
 public:
  Certificates() {
    const std::string d = dir_.path();
    dir_.write("server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    makeCa("ca");
    makeCa("stranger");
    makeLeaf("server", "ca", "/CN=127.0.0.1", d + "/server.ext");
    makeLeaf("client", "ca", "/CN=producer", "");
    makeLeaf("colleague", "ca", "/CN=colleague", "");
    makeLeaf("intruder", "stranger", "/CN=producer", "");
    std::ofstream(d + "/server-chain.pem") << read(d + "/server.pem") << read(d + "/ca.pem");
    std::filesystem::create_directory(d + "/cadir");
    std::filesystem::copy_file(d + "/ca.pem", d + "/cadir/ca.pem");
    run({"openssl", "rehash", d + "/cadir"});
    // The signing policy the verification demands of every CA but a
    // trust anchor itself.
    const std::string hash = run({"openssl", "x509", "-in", d + "/ca.pem", "-noout", "-hash"});
    dir_.write("cadir/" + hash.substr(0, hash.find('\n')) + ".signing_policy",
               " access_id_CA  X509  '/CN=ca test CA'\n pos_rights  grid  CA:sign\n"
               " cond_subjects  grid  '\"/CN=*\"'\n");
  }

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

 private:
  static std::string read(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The tool as found on PATH.
  static std::string locate(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t start = 0; start <= dirs.size();) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      const std::string candidate = dirs.substr(start, end - start) + "/" + tool;
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    throw std::runtime_error(tool + " not found on PATH");
  }
  // Runs the tool and returns its standard output.
  static std::string run(std::vector<std::string> argv) {
    argv[0] = locate(argv[0]);
    ChildProcess tool(argv);
    const std::string output = tool.readAll(60);
    const int status = tool.wait(60);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
    }
    return output;
  }
  void makeCa(const std::string& name) {
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=" + name + " test CA", "-keyout", path(name + ".key"), "-out", path(name + ".pem")});
  }
  void makeLeaf(const std::string& name, const std::string& ca, const std::string& subject,
                const std::string& extensions) {
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout",
         path(name + ".key"), "-out", path(name + ".csr")});
    std::vector<std::string> sign{"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA",
                                  path(ca + ".pem"), "-CAkey", path(ca + ".key"),
                                  "-CAcreateserial", "-days", "2", "-out", path(name + ".pem")};
    if (!extensions.empty()) {
      sign.push_back("-extfile");
      sign.push_back(extensions);
    }
    run(sign);
  }

  testsupport::TempDir dir_;
};

TlsRequest asClient(const Certificates& certs, const std::string& identity = "") {
  TlsRequest request;
  request.caFile = certs.path("ca.pem");
  if (!identity.empty()) {
    request.certFile = certs.path(identity + ".pem");
    request.keyFile = certs.path(identity + ".key");
  }
  return request;
}

// The body of a GET, or "" when none came.
std::string tlsBody(uint16_t port, const std::string& target, const TlsRequest& request) {
  const TlsAnswer answer = tlsGet(port, target, request);
  return answer.http.status == 200 ? answer.http.body : "";
}

int createInstance(uint16_t port, const TlsRequest& request) {
  const std::string body =
      tlsBody(port, "/telo/StreamProducer/createInstance?connectionId=0&terminationInterval=60000",
              request);
  const size_t at = body.find("<column>connectionId</column></rowMetaData><row><value>");
  return at == std::string::npos ? -1 : std::stoi(body.substr(at + 55));
}

TEST(TelodHttps, ServesCommandsOverTls) {
  Certificates certs;
  TelodProcess telod({"--tls-cert", certs.path("server-chain.pem"), "--tls-key", certs.path("server.key")});
  EXPECT_EQ(telod.url("/x"), "https://127.0.0.1:" + std::to_string(telod.port()) + "/x");
  const TlsRequest anyone = asClient(certs);
  const int id = createInstance(telod.port(), anyone);
  ASSERT_GT(id, 0);
  const std::string prefix = "/telo/StreamProducer/";
  const std::string withId = "?connectionId=" + std::to_string(id);
  EXPECT_NE(tlsBody(telod.port(), prefix + "getTerminationInterval" + withId, anyone)
                .find("<value>60000</value>"),
            std::string::npos);
  EXPECT_NE(tlsBody(telod.port(), prefix + "close" + withId, anyone).find("<resultSet/>"),
            std::string::npos);
  EXPECT_NE(tlsBody(telod.port(), prefix + "getStatus" + withId, anyone)
                .find("Object has been closed: " + std::to_string(id)),
            std::string::npos);
}

// TLS 1.3, and for TLS 1.2 only ECDHE with AES-GCM or ChaCha20-Poly1305,
// chosen in the server's order whatever the client prefers.
TEST(TelodHttps, OffersOnlyForwardSecretAeadSuites) {
  Certificates certs;
  TelodProcess telod({"--tls-cert", certs.path("server-chain.pem"), "--tls-key", certs.path("server.key")});
  const std::string target = "/healthz";
  TlsRequest request = asClient(certs);
  TlsAnswer answer = tlsGet(telod.port(), target, request);
  EXPECT_EQ(answer.version, "TLSv1.3");
  EXPECT_EQ(answer.http.status, 200);

  request.maxVersion = TLS1_2_VERSION;
  struct Case {
    const char* offered;
    const char* chosen;  // "" when the handshake must fail
  } const cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"AES128-GCM-SHA256:AES256-SHA256", ""},        // no forward secrecy
      {"ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA", ""},  // not AEAD
      {"DHE-RSA-AES128-GCM-SHA256", ""},
  };
  for (const Case& c : cases) {
    request.tls12Suites = c.offered;
    answer = tlsGet(telod.port(), target, request);
    EXPECT_EQ(answer.connected, *c.chosen != '\0') << c.offered;
    if (answer.connected) {
      EXPECT_EQ(answer.version, "TLSv1.2") << c.offered;
      EXPECT_EQ(answer.cipher, c.chosen) << c.offered;
      EXPECT_EQ(answer.http.status, 200) << c.offered;
    }
  }
}

// Replicas given the same ticket key resume each other's sessions, so that
// a client's session survives a balancer; one with a key of its own does
// not. Over TLS 1.3 and TLS 1.2 alike.
TEST(TelodHttps, ReplicasSharingATicketKeyResumeEachOthersSessions) {
  Certificates certs;
  testsupport::TempDir keys;
  const std::string shared = keys.write("shared.key", std::string(telod::ServerTlsContext::kTicketKeyBytes, 'k'));
  const std::string other = keys.write("other.key", std::string(telod::ServerTlsContext::kTicketKeyBytes, 'o'));
  ::chmod(shared.c_str(), 0600);
  ::chmod(other.c_str(), 0600);
  auto replica = [&](const std::string& key) {
    return std::make_unique<TelodProcess>(std::vector<std::string>{
        "--tls-cert", certs.path("server-chain.pem"), "--tls-key", certs.path("server.key"),
        "--tls-ticket-key", key});
  };
  const auto first = replica(shared);
  const auto second = replica(shared);
  const auto stranger = replica(other);
  for (const int version : {0, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == 0 ? "TLS 1.3" : "TLS 1.2");
    TlsRequest request = asClient(certs);
    request.maxVersion = version;
    const TlsAnswer full = tlsGet(first->port(), "/healthz", request);
    ASSERT_EQ(full.http.status, 200);
    EXPECT_FALSE(full.resumed);
    ASSERT_FALSE(full.session.empty());

    request.session = full.session;
    const TlsAnswer resumed = tlsGet(second->port(), "/healthz", request);
    EXPECT_EQ(resumed.http.status, 200);
    EXPECT_TRUE(resumed.resumed);
    const TlsAnswer refused = tlsGet(stranger->port(), "/healthz", request);
    EXPECT_EQ(refused.http.status, 200);  // a full handshake instead
    EXPECT_FALSE(refused.resumed);
  }
}

// The key is a secret of the replicas: a file that others may read, or one
// of another size, stops the start; so does client checking with it.
TEST(TelodHttps, RefusesAnUnsafeOrMisshapenTicketKey) {
  Certificates certs;
  testsupport::TempDir keys;
  const std::string open = keys.write("open.key", std::string(telod::ServerTlsContext::kTicketKeyBytes, 'k'));
  ::chmod(open.c_str(), 0644);
  const std::string shortKey = keys.write("short.key", std::string(48, 'k'));
  ::chmod(shortKey.c_str(), 0600);
  const std::string good = keys.write("good.key", std::string(telod::ServerTlsContext::kTicketKeyBytes, 'k'));
  ::chmod(good.c_str(), 0600);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  } const cases[] = {
      {"readable by others", {"--tls-ticket-key", open}},
      {"too short", {"--tls-ticket-key", shortKey}},
      {"missing", {"--tls-ticket-key", keys.path() + "/nosuch.key"}},
      {"with client checking", {"--tls-ticket-key", good, "--tls-client-ca", certs.path("cadir")}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{TelodProcess::binary(), "--port", "0", "--tls-cert",
                                  certs.path("server-chain.pem"), "--tls-key", certs.path("server.key")};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    ChildProcess telod(argv);
    EXPECT_EQ(telod.readAll(20), "") << c.name;
    const int status = telod.wait(20);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.name;
  }
}

TEST(TelodHttps, DemandsAClientCertificateFromTheCaDirectory) {
  Certificates certs;
  TelodProcess telod({"--tls-cert", certs.path("server-chain.pem"), "--tls-key",
                      certs.path("server.key"), "--tls-client-ca", certs.path("cadir")});
  EXPECT_EQ(createInstance(telod.port(), asClient(certs)), -1);
  EXPECT_EQ(createInstance(telod.port(), asClient(certs, "intruder")), -1);
  EXPECT_GT(createInstance(telod.port(), asClient(certs, "client")), 0);
}

// An instance created over a verified connection answers only its creator:
// another identity gets a report and changes nothing.
TEST(TelodHttps, ABoundInstanceRefusesAnotherClient) {
  Certificates certs;
  TelodProcess telod({"--tls-cert", certs.path("server-chain.pem"), "--tls-key",
                      certs.path("server.key"), "--tls-client-ca", certs.path("cadir")});
  const TlsRequest owner = asClient(certs, "client");
  const TlsRequest other = asClient(certs, "colleague");
  const int id = createInstance(telod.port(), owner);
  ASSERT_GT(id, 0);
  const std::string prefix = "/telo/StreamProducer/";
  const std::string withId = "?connectionId=" + std::to_string(id);
  const std::string refused = "Instance is bound to another client: " + std::to_string(id);
  for (const char* command : {"setTerminationInterval", "close", "disconnect", "reconnect",
                              "getStatus"}) {
    const std::string query = std::string(command) == "setTerminationInterval"
                                  ? withId + "&terminationInterval=1000"
                                  : withId;
    const std::string body = tlsBody(telod.port(), prefix + command + query, other);
    EXPECT_NE(body.find(refused), std::string::npos) << command << body;
    EXPECT_EQ(body.find("CN=producer"), std::string::npos) << "names the owner";
  }
  // Untouched: still connected, with its own interval.
  EXPECT_NE(tlsBody(telod.port(), prefix + "getTerminationInterval" + withId, owner)
                .find("<value>60000</value>"),
            std::string::npos);
  EXPECT_NE(tlsBody(telod.port(), prefix + "close" + withId, owner).find("<resultSet/>"),
            std::string::npos);
}

// Two verified clients, each with its own instance, resuming their TLS 1.3
// or TLS 1.2 sessions command after command (each offers the newest
// session it got, as the client library does). Every command must carry
// the identity of the full handshake behind its session: its own instance
// answers it, the other client's refuses it.
struct ResumingClient {
  TlsRequest request;
  int id = -1;
  int resumed = 0;
};

// Each round, each client sends `each` commands in a row.
void resumeAgainAndAgain(uint16_t port, std::vector<ResumingClient>& clients, int rounds,
                         int each = 1) {
  const std::string prefix = "/telo/StreamProducer/";
  for (ResumingClient& client : clients) {
    const TlsAnswer created = tlsGet(
        port, prefix + "createInstance?connectionId=0&terminationInterval=60000", client.request);
    const size_t at = created.http.body.find("<column>connectionId</column></rowMetaData><row><value>");
    ASSERT_NE(at, std::string::npos) << created.http.body;
    client.id = std::stoi(created.http.body.substr(at + 55));
    client.request.session = created.session;
  }
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) {
      ResumingClient& client = clients[i];
      const int other = clients[(i + 1) % clients.size()].id;
      for (int k = 0; k < each; ++k) {
        // Its own instance and the other client's by turns.
        const int n = round * each + k;
        const int id = n % 2 == 0 ? client.id : other;
        const TlsAnswer answer =
            tlsGet(port, prefix + "getStatus?connectionId=" + std::to_string(id), client.request);
        ASSERT_TRUE(answer.connected) << n;
        // Past 20 such commands a minute the client is held for guessing,
        // and the other's instance is answered as closed instead: refused
        // all the same, while its own is still served.
        const bool refused =
            answer.http.body.find("Instance is bound to another client") != std::string::npos ||
            answer.http.body.find("Object has been closed: " + std::to_string(other)) !=
                std::string::npos;
        EXPECT_EQ(refused, id != client.id) << n << " " << answer.http.body;
        if (answer.resumed) ++client.resumed;
        if (!answer.session.empty()) client.request.session = answer.session;
      }
    }
  }
}

TEST(TelodHttps, ResumedSessionsKeepTheIdentityOfTheirFullHandshake) {
  Certificates certs;
  testsupport::TempDir dir;
  const std::string log = dir.path() + "/log";
  const int rounds = 20;
  {
    TelodProcess telod({"--tls-cert", certs.path("server-chain.pem"), "--tls-key",
                        certs.path("server.key"), "--tls-client-ca", certs.path("cadir")},
                       log);
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
      std::vector<ResumingClient> clients{{asClient(certs, "client")}, {asClient(certs, "colleague")}};
      for (ResumingClient& client : clients) client.request.maxVersion = version;
      resumeAgainAndAgain(telod.port(), clients, rounds);
      for (const ResumingClient& client : clients) {
        EXPECT_EQ(client.resumed, rounds) << version << " " << client.request.certFile;
      }
    }
    // The stop flushes the session cache: every identity is freed once.
    const int status = telod.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::ifstream in(log);
  int producer = 0;
  int colleague = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" getStatus ") == std::string::npos) continue;
    producer += line.find(" client=\"/CN=producer\"") != std::string::npos;
    colleague += line.find(" client=\"/CN=colleague\"") != std::string::npos;
  }
  EXPECT_EQ(producer, 2 * rounds);
  EXPECT_EQ(colleague, 2 * rounds);
}

// The same with a session cache of two (the front end in this process):
// sessions are evicted while copies of them are in use or being made, and
// the cache is flushed when the context goes.
TEST(TelodHttps, ResumedSessionsSurviveEvictionFromASmallCache) {
  Certificates certs;
  ::signal(SIGPIPE, SIG_IGN);
  long evicted = 0;
  {
    telod::ServerTlsContext tls(certs.path("server-chain.pem"), certs.path("server.key"),
                                certs.path("cadir"));
    SSL_CTX_sess_set_cache_size(tls.get(), 2);
    telod::HttpFrontEnd::Limits limits;
    limits.threads = 2;
    InProcessTelod server(limits, &tls);
    std::vector<ResumingClient> clients;
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
      for (const char* name : {"client", "colleague"}) {
        clients.push_back({asClient(certs, name)});
        clients.back().request.maxVersion = version;
      }
    }
    resumeAgainAndAgain(server.port(), clients, 10, 3);
    int resumed = 0;
    for (const ResumingClient& client : clients) resumed += client.resumed;
    EXPECT_GT(resumed, 0);
    server.stop();
    evicted = SSL_CTX_sess_cache_full(tls.get());
  }
  EXPECT_GT(evicted, 0);
}

TEST(TelodHttps, RefusesToStartWithUnusableTlsFiles) {
  Certificates certs;
  struct Case {
    std::vector<std::string> options;
  } const cases[] = {
      {{"--tls-cert", certs.path("nosuch.pem"), "--tls-key", certs.path("server.key")}},
      {{"--tls-cert", certs.path("server-chain.pem"), "--tls-key", certs.path("client.key")}},
      {{"--tls-cert", certs.path("server-chain.pem"), "--tls-key", certs.path("server.key"),
        "--tls-client-ca", certs.path("nosuchdir")}},
      {{"--tls-cert", certs.path("server-chain.pem")}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{TelodProcess::binary(), "--port", "0"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    ChildProcess telod(argv);
    EXPECT_EQ(telod.readAll(20), "") << c.options.back();
    const int status = telod.wait(20);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.options.back();
  }
}

// A TLS record carrying a request, made by a completed handshake on fd
// whose output is then kept back, so that the test can send it slowly.
std::string requestRecordAfterHandshake(int fd) {
  std::string record;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = context ? SSL_new(context) : nullptr;
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    BIO* kept = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, kept);
    const std::string request = "GET /telo/StreamProducer/" + std::string(100, 'x') +
                                " HTTP/1.1\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char* data = nullptr;
      const long length = BIO_get_mem_data(kept, &data);
      record.assign(data, static_cast<size_t>(length));
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  return record;
}

// A client that sends its TLS hello, or a request record after the
// handshake, a byte at a time (each byte well within the wait limit) is
// dropped once the request's time is up. The front end runs in this
// process, with short limits.
TEST(TelodHttps, ASlowTlsClientIsDroppedAtTheRequestLimit) {
  Certificates certs;
  ::signal(SIGPIPE, SIG_IGN);
  telod::ServerTlsContext tls(certs.path("server-chain.pem"), certs.path("server.key"), "");
  telod::HttpFrontEnd::Limits limits;
  limits.threads = 1;
  limits.waitSeconds = 1;
  limits.requestSeconds = 2;
  InProcessTelod server(limits, &tls);
  const int port = server.port();
  ASSERT_GT(port, 0);

  {
    // A handshake record of 512 bytes announced, then sent byte by byte.
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    std::string hello("\x16\x03\x01\x02\x00\x01", 6);
    hello.resize(60, '\x00');
    EXPECT_TRUE(droppedWhileTrickling(fd, hello)) << "hello";
    ::close(fd);
  }
  {
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const std::string record = requestRecordAfterHandshake(fd);
    ASSERT_GT(record.size(), 100u);
    EXPECT_TRUE(droppedWhileTrickling(fd, record)) << "request record";
    ::close(fd);
  }
}

// A balancer's PROXY header comes before the TLS handshake, in the same
// segment as the client's first flight or alone; the client it names is
// the one logged. Without a header a trusted peer gets no handshake.
TEST(TelodHttps, APROXYHeaderComesBeforeTheHandshake) {
  Certificates certs;
  testsupport::TempDir dir;
  const std::string log = dir.path() + "/log";
  TelodProcess telod({"--tls-cert", certs.path("server-chain.pem"), "--tls-key",
                      certs.path("server.key"), "--trusted-proxy", "127.0.0.2"},
                     log);
  TlsRequest request = asClient(certs);
  request.from = "127.0.0.2";
  request.before = "PROXY TCP4 192.0.2.44 127.0.0.1 4444 443\r\n";
  EXPECT_GT(createInstance(telod.port(), request), 0);
  request.before = std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16) +
                   std::string("\xc6\x33\x64\x2d\x7f\x00\x00\x01\x11\x5d\x01\xbb", 12);
  EXPECT_GT(createInstance(telod.port(), request), 0);
  request.before.clear();
  EXPECT_FALSE(tlsGet(telod.port(), "/healthz", request).connected);
  EXPECT_EQ(telod.stop(SIGTERM), 0);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" 192.0.2.44:4444 createInstance "), std::string::npos) << text;
  EXPECT_NE(text.find(" 198.51.100.45:4445 createInstance "), std::string::npos) << text;
  EXPECT_NE(text.find(" closed: no PROXY header\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace servicetest
