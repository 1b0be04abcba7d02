// telod over HTTPS: certificates made for each test with the openssl tool,
// requests made with the HTTP library's TLS client.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ChildProcess.h"
#include "CommandHandler.h"
#include "HttpFrontEnd.h"
#include "ProducerRegistry.h"
#include "ServerHttp.h"
#include "ServerTlsContext.h"
#include "Storage.h"
#include "TelodProcess.h"
#include "support/TempDir.h"

namespace servicetest {
namespace {

// A CA, a server certificate for 127.0.0.1 and client certificates, one
// from that CA and one from a stranger.
class Certificates {
 public:
  // The order is fixed by what each step reads: the CAs come before the certificates they sign,
  // and the chain and the directory come after the files they copy. Both client certificates have
  // the subject /CN=producer, so they differ in their issuer and key, and a service that looked
  // only at the name would accept the intruder.
  Certificates() {
    const std::string d = dir_.path();
    // Clients connect to an IP address, and a verifying TLS client looks for that address among
    // the certificate's alternative names.
    dir_.write("server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    makeCa("ca");
    makeCa("stranger");
    makeLeaf("server", "ca", "/CN=127.0.0.1", d + "/server.ext");
    makeLeaf("client", "ca", "/CN=producer", "");
    makeLeaf("intruder", "stranger", "/CN=producer", "");
    // The server's own certificate must come first in a chain file, followed by its issuer. The
    // temporary stream is closed at the end of the statement, so the file is complete before
    // anyone reads it.
    std::ofstream(d + "/server-chain.pem") << read(d + "/server.pem") << read(d + "/ca.pem");
    std::filesystem::create_directory(d + "/cadir");
    std::filesystem::copy_file(d + "/ca.pem", d + "/cadir/ca.pem");
    // OpenSSL finds a CA in a directory by a file name made from the hash of its subject. Rehash
    // creates those links; without them ca.pem would not be found there.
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
    // Walks the colon-separated list: for "/a:/b" it tries /a/tool and then /b/tool. The last
    // element ends at the string's end, which puts start past the size and stops the loop. Empty
    // elements are skipped, and an unset PATH leads straight to the exception.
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
    // The output is read only to let the tool finish; its exit status alone decides.
    tool.readAll(60);
    const int status = tool.wait(60);
    // A tool ended by a signal has no exit status, so both conditions count as failure. The
    // message uses argv[1], the openssl subcommand, so callers must pass at least two elements.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
    }
  }
  // With -x509 the request signs itself, which makes NAME.pem and NAME.key a root of their own.
  // The -nodes option leaves the key unencrypted, so that neither openssl nor telod asks for a
  // passphrase.
  void makeCa(const std::string& name) {
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=" + name + " test CA", "-keyout", path(name + ".key"), "-out", path(name + ".pem")});
  }
  // Works in two steps: a new key with a signing request, then a certificate made from that
  // request with the CA's key, which must already exist. An empty extensions argument leaves out
  // the extension file, as for the client certificates.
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

// With an identity, the client presents NAME.pem and NAME.key; without one it offers no
// certificate. In both cases it trusts the test's own CA for the server, so a refusal of the
// intruder is due to its own certificate and not to a failed check of the server.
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
  // A failed connection or handshake gives an empty result, which must be tested before the status
  // is read. Both cases return -1, so a refused client looks the same at whichever step it was
  // refused.
  if (!answer || answer->status != 200) return -1;
  const size_t at = answer->body.find("<column>connectionId</column></rowMetaData><row><value>");
  // 55 is the length of the text searched for, so the number starts right after its "<value>".
  // Matching the column name as well makes sure that the value is the connection id.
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
  // The result is empty when the transport failed, so it has to be asserted before the body is
  // used.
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
  // Under TLS 1.3 a client can consider the handshake complete before the server has judged its
  // certificate. The test therefore looks at the outcome of a whole request and not at the
  // handshake alone.
  EXPECT_EQ(createInstance(*client(certs, telod.port())), -1);
  EXPECT_EQ(createInstance(*client(certs, telod.port(), "intruder")), -1);
  EXPECT_GT(createInstance(*client(certs, telod.port(), "client")), 0);
}

TEST(TelodHttps, RefusesToStartWithUnusableTlsFiles) {
  Certificates certs;
  // In order: a certificate file that doesn't exist, a key that belongs to another certificate, a
  // client CA directory that doesn't exist, and a certificate given without its key.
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
    // The port is printed once the service listens, so empty output means that it stopped before
    // serving anything.
    EXPECT_EQ(telod.readAll(20), "") << c.options.back();
    const int status = telod.wait(20);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.options.back();
  }
}

// Returns -1 instead of throwing, and closes the socket when the connect fails, so the caller owns
// a descriptor only if the result is 0 or more.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends bytes one at a time, 200 ms apart, reading whatever comes back;
// true when the service ends the connection before the last byte.
bool droppedWhileTrickling(int fd, const std::string& bytes) {
  for (char byte : bytes) {
    pollfd readable{fd, POLLIN, 0};
    // The poll is also the pause between bytes: it lasts the full 200 ms when the service is
    // silent and ends early when something arrives. Reading is needed because a send may still
    // succeed after the other side has closed; the end of the stream or an error on recv shows it
    // sooner.
    if (::poll(&readable, 1, 200) > 0) {
      char sink[4096];
      if (::recv(fd, sink, sizeof sink, 0) <= 0) return true;
    }
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return true;
  }
  return false;
}

// A TLS record carrying a request, made by a completed handshake on fd
// whose output is then kept back, so that the test can send it slowly.
std::string requestRecordAfterHandshake(int fd) {
  // Stays empty when any step fails, so the caller must check the length before using it.
  std::string record;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = context ? SSL_new(context) : nullptr;
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    BIO* kept = BIO_new(BIO_s_mem());
    // From here on the connection writes into memory while it still reads from the socket, so
    // SSL_write produces the encrypted record without sending it. The connection takes ownership
    // of the memory BIO, which must not be freed separately.
    SSL_set0_wbio(ssl, kept);
    const std::string request = "GET /telo/StreamProducer/" + std::string(100, 'x') +
                                " HTTP/1.1\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char* data = nullptr;
      // The pointer leads into the BIO's own memory, so the bytes are copied before SSL_free
      // releases it.
      const long length = BIO_get_mem_data(kept, &data);
      record.assign(data, static_cast<size_t>(length));
    }
  }
  // Both calls accept null, so this also cleans up after a partial failure. The descriptor stays
  // open, since SSL_set_fd doesn't hand it over, and the caller goes on to send the record on it.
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
  std::unique_ptr<telod::Storage> storage =
      telod::Storage::open(":memory:", std::string(TARNMIN_SOURCE_DIR) + "/service/tables.sql");
  // Registry, storage, handler and TLS context are declared before the server that uses them;
  // destruction runs in reverse, so they outlast it.
  std::unique_ptr<telod::ProducerRegistry> registry = storage->newRegistry();
  telod::CommandHandler handler(*storage, *registry);
  telod::ServerTlsContext tls(certs.path("server-chain.pem"), certs.path("server.key"), "");
  telod::HttpFrontEnd::Limits limits;
  // A single loop has to read the slow client and also enforce its time limit.
  limits.threads = 1;
  limits.waitSeconds = 1;
  limits.requestSeconds = 2;
  telod::HttpFrontEnd server(handler, tls.get(), limits);
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&server] { server.listen_after_bind(); });

  {
    // A handshake record of 512 bytes announced, then sent byte by byte.
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    // The length is given because the bytes contain a zero, at which a plain literal would end. Of
    // the 512 bytes announced, 55 follow the 5-byte record header, so the record is never
    // complete. Sending all 60 bytes would take 12 seconds, far more than the 2 allowed.
    std::string hello("\x16\x03\x01\x02\x00\x01", 6);
    hello.resize(60, '\x00');
    EXPECT_TRUE(droppedWhileTrickling(fd, hello)) << "hello";
    ::close(fd);
  }
  {
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const std::string record = requestRecordAfterHandshake(fd);
    // The path alone has 100 characters, so a shorter record means that the handshake or the write
    // failed. Over 100 bytes at 200 ms each take more than 20 seconds, so the limit falls within
    // the sending.
    ASSERT_GT(record.size(), 100u);
    EXPECT_TRUE(droppedWhileTrickling(fd, record)) << "request record";
    ::close(fd);
  }

  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The stop comes after the loop above has seen the server running, and the join comes before the
  // server is destroyed, because the thread is still inside its listen call until then.
  server.stop();
  listener.join();
}

}  // namespace
}  // namespace servicetest
