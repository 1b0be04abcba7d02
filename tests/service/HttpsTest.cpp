// telod over HTTPS: certificates made for each test with the openssl tool,
// requests made with the HTTP library's TLS client.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ChildProcess.h"
#include "ServerHttp.h"
#include "TelodProcess.h"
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
    makeLeaf("intruder", "stranger", "/CN=producer", "");
    std::ofstream(d + "/server-chain.pem") << read(d + "/server.pem") << read(d + "/ca.pem");
    std::filesystem::create_directory(d + "/cadir");
    std::filesystem::copy_file(d + "/ca.pem", d + "/cadir/ca.pem");
    run({"openssl", "rehash", d + "/cadir"});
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
  static void run(std::vector<std::string> argv) {
    argv[0] = locate(argv[0]);
    ChildProcess tool(argv);
    tool.readAll(60);
    const int status = tool.wait(60);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
    }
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

std::unique_ptr<httplib::SSLClient> client(const Certificates& certs, uint16_t port,
                                           const std::string& identity = "") {
  std::unique_ptr<httplib::SSLClient> c(
      identity.empty() ? new httplib::SSLClient("127.0.0.1", port)
                       : new httplib::SSLClient("127.0.0.1", port, certs.path(identity + ".pem"),
                                                certs.path(identity + ".key")));
  c->set_ca_cert_path(certs.path("ca.pem").c_str());
  c->enable_server_certificate_verification(true);
  c->set_connection_timeout(10);
  c->set_read_timeout(10);
  return c;
}

int createInstance(httplib::SSLClient& c) {
  const auto answer = c.Get("/telo/StreamProducer/createInstance?connectionId=0&terminationInterval=60000");
  if (!answer || answer->status != 200) return -1;
  const size_t at = answer->body.find("<column>connectionId</column></rowMetaData><row><value>");
  return at == std::string::npos ? -1 : std::stoi(answer->body.substr(at + 55));
}

TEST(TelodHttps, ServesCommandsOverTls) {
  Certificates certs;
  TelodProcess telod({"--tls-cert", certs.path("server-chain.pem"), "--tls-key", certs.path("server.key")});
  EXPECT_EQ(telod.url("/x"), "https://127.0.0.1:" + std::to_string(telod.port()) + "/x");
  auto c = client(certs, telod.port());
  const int id = createInstance(*c);
  ASSERT_GT(id, 0);
  const std::string prefix = "/telo/StreamProducer/";
  const std::string withId = "?connectionId=" + std::to_string(id);
  const auto interval = c->Get(prefix + "getTerminationInterval" + withId);
  ASSERT_TRUE(interval);
  EXPECT_NE(interval->body.find("<value>60000</value>"), std::string::npos);
  const auto closed = c->Get(prefix + "close" + withId);
  ASSERT_TRUE(closed);
  EXPECT_NE(closed->body.find("<resultSet/>"), std::string::npos);
  const auto after = c->Get(prefix + "getStatus" + withId);
  ASSERT_TRUE(after);
  EXPECT_NE(after->body.find("Object has been closed: " + std::to_string(id)), std::string::npos);
}

TEST(TelodHttps, DemandsAClientCertificateFromTheCaDirectory) {
  Certificates certs;
  TelodProcess telod({"--tls-cert", certs.path("server-chain.pem"), "--tls-key",
                      certs.path("server.key"), "--tls-client-ca", certs.path("cadir")});
  EXPECT_EQ(createInstance(*client(certs, telod.port())), -1);
  EXPECT_EQ(createInstance(*client(certs, telod.port(), "intruder")), -1);
  EXPECT_GT(createInstance(*client(certs, telod.port(), "client")), 0);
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

}  // namespace
}  // namespace servicetest
