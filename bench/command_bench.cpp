// The cost of one library command against a fixed-answer server on
// 127.0.0.1, beside a bare-socket floor measured in the same run. Every
// command opens a fresh TCP connection, as the library does. Kinds:
//   floor        - a bare socket sends the library's request bytes and reads
//                  to the end;
//   transport    - ServletConnection::connect alone;
//   command      - connect and the conversion of the answer into a result
//                  set, as the command dispatch does (a fresh XMLConverter);
//                  the conversion's share is timed apart ("in the loop");
//   convert 1 / convert 100 - the conversion alone of a 1-row and a 100-row
//                  answer, in a tight loop;
//   https full / https resumed - the command over TLS with the process's
//                  context, without and with session resumption, by
//                  address as the plain command; "https by name" resumed
//                  with the server's name;
// a breakdown of both HTTPS commands by phase, through the same calls as
// the library's exchange, in elapsed and in this thread's CPU time; the TLS
// library's own cost of a handshake (client and server in one thread over
// memory buffers: no sockets, no checks of ours) and of its key exchange;
// and, to tell where the conversion's extra cost in the loop comes from, the
// conversion right after an exchange (the library's, or a bare socket's) or
// a short sleep, and again at once.
// Every TLS figure is of X25519 (named beside it), and the library's TLS
// 1.3 handshake is measured in every round, the floor of the HTTPS goal.
// With two CPUs or more the client and the servers keep to CPUs of their
// own (run it under taskset).
// The kinds alternate in rounds; each figure is the median over rounds of
// the round's median per command, and each ratio the median over rounds of
// the round's ratio.
//
//   command_bench [rounds=15] [commands per kind and round=200]
//
// It needs the `openssl` tool (for the project's test PKI script).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <time.h>

#include "support/Loopback.h"
#include "support/ProcessStats.h"
#include <zaminfo/common/TELOException.h>
#include <zaminfo/response/ResultSet.h>
#include <zaminfo/response/XMLConverter.h>
#include <zaminfo/tls/SSLContext.h>
#include <zaminfo/tls/SSLSessionCache.h>
#include <zaminfo/tls/SSLVerifyCallback.h>
#include <zaminfo/common/APILogging.h>
#include <zaminfo/transport/Deadline.h>
#include <zaminfo/transport/PlainChannel.h>
#include <zaminfo/transport/ServletConnection.h>
#include <zaminfo/transport/TlsChannel.h>

namespace {

using Clock = std::chrono::steady_clock;
using zam::info::ResultSet;
using zam::info::ServletConnection;
using zam::info::SSLSessionCache;
using zam::info::XMLConverter;

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

using benchsupport::median;

// This thread's CPU time so far.
double cpuMicroseconds() { return benchsupport::threadCpuMicroseconds(); }

std::string resultSetXml(int rows) {
  std::string xml =
      "<response xmlns=\"urn:tarnmin:telo:response:1\"><resultSet><rowMetaData>"
      "<column>connectionId</column><column>name</column></rowMetaData>";
  for (int i = 0; i < rows; ++i)
    xml += "<row><value>" + std::to_string(i) + "</value><value>row text</value></row>";
  return xml + "</resultSet></response>";
}

std::string httpAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// With two CPUs or more to run on, the client keeps to the first and the
// servers to the last: otherwise the scheduler sometimes runs both sides on
// one CPU and sometimes on two, and the HTTPS figures jump between the two
// cases from run to run. The CPUs this process may run on:
std::vector<int> allowedCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The CPU for the servers; -1 to leave them where they are.
int serverCpu = -1;

// Every TLS figure is of one key-exchange group, fixed here rather than
// left to the machine's OpenSSL configuration (which may put a group ten
// times dearer first); the bench's own contexts set it, and the library's
// context takes it from the process's configuration (see main). X25519
// alone is offered a key share; P-256 follows because TLS 1.2 signs with
// the test certificates' P-256 keys only where that curve is listed.
constexpr const char* kGroup = "X25519:P-256";

// The key-exchange groups of the handshakes a process saw, counted in
// memory shared with the parent (the server runs in a child).
class GroupTally {
 public:
  GroupTally() {
    void* shared = ::mmap(nullptr, sizeof(Slots), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error("cannot map the group tally");
    slots_ = new (shared) Slots();
  }
  ~GroupTally() { ::munmap(slots_, sizeof(Slots)); }
  GroupTally(const GroupTally&) = delete;
  GroupTally& operator=(const GroupTally&) = delete;

  // Counts the group that ssl's finished handshake used.
  void count(SSL* ssl) {
    const int nid = SSL_get_negotiated_group(ssl);
    for (Slot& slot : slots_->slot) {
      if (slot.count.load() != 0 && slot.nid != nid) continue;
      if (slot.count.load() == 0) {
        const char* name = SSL_group_to_name(ssl, nid);
        std::snprintf(slot.name, sizeof slot.name, "%s", name != nullptr ? name : "none");
        slot.nid = nid;
      }
      slot.count.fetch_add(1);
      return;
    }
  }
  // "X25519 (4000 of 4000)", or every group seen with its share.
  std::string text() const {
    long total = 0;
    for (const Slot& slot : slots_->slot) total += slot.count.load();
    std::string text;
    for (const Slot& slot : slots_->slot) {
      if (slot.count.load() == 0) continue;
      text += (text.empty() ? "" : ", ") + std::string(slot.name) + " (" +
              std::to_string(slot.count.load()) + " of " + std::to_string(total) + ")";
    }
    return text.empty() ? "none" : text;
  }

 private:
  // One writer at a time (the server handles one connection at a time).
  struct Slot {
    int nid = 0;
    char name[32] = {};
    std::atomic<long> count{0};
  };
  struct Slots {
    Slot slot[8];
  };
  Slots* slots_ = nullptr;
};

int listenLoopback(int& port) {
  testsupport::Listening how;
  how.backlog = 128;
  const int fd = testsupport::loopbackSocket(how);
  port = testsupport::localPort(fd);
  return fd;
}

// Answers every connection with the same bytes once the request's blank
// line has arrived, then closes; plain or TLS (with the server's default
// session cache and tickets, so that clients may resume). It runs in a
// process of its own, as a remote server would: in this process its work
// would compete with the client's for the TLS library's global locks.
class FixedAnswerServer {
 public:
  // tlsCertificate: the base of NAME.pem and NAME.key; empty for plain.
  FixedAnswerServer(std::string answer, const std::string& tlsCertificate)
      : answer_(std::move(answer)) {
    if (!tlsCertificate.empty()) groups_ = std::make_unique<GroupTally>();
    listener_ = listenLoopback(port_);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork the server");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (serverCpu >= 0) pinTo(serverCpu);
      if (!tlsCertificate.empty()) {
        tls_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(tls_, (tlsCertificate + ".pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(tls_, (tlsCertificate + ".key").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set1_groups_list(tls_, kGroup);
      }
      run();
      ::_exit(0);
    }
    ::close(listener_);
  }
  ~FixedAnswerServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  // The groups of the TLS handshakes served so far.
  std::string groups() const { return groups_ ? groups_->text() : "none"; }

 private:
  [[noreturn]] void run() {
    char buffer[8192];
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      if (tls_ == nullptr) {
        ssize_t n;
        while (request.find("\r\n\r\n") == std::string::npos &&
               (n = ::read(fd, buffer, sizeof buffer)) > 0)
          request.append(buffer, static_cast<size_t>(n));
        ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      } else {
        SSL* ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          groups_->count(ssl);
          int n;
          while (request.find("\r\n\r\n") == std::string::npos &&
                 (n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
            request.append(buffer, static_cast<size_t>(n));
          SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ERR_clear_error();
      }
      ::close(fd);
    }
  }

  std::string answer_;
  std::unique_ptr<GroupTally> groups_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A TCP connection to port of 127.0.0.1.
int connectLoopback(int port) {
  try {
    return testsupport::connectTo(static_cast<uint16_t>(port));
  } catch (const std::runtime_error&) {
    throw std::runtime_error("cannot connect to the server");
  }
}

// The floor: the same request bytes through a bare socket, read to the end.
void bareExchange(int port, const std::string& request) {
  const int fd = connectLoopback(port);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[5000];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
}

void convert(const std::string& answer) {
  ResultSet result;
  XMLConverter().convertXMLResponse(result, answer);
  if (result.size() < 1) throw std::runtime_error("conversion lost the rows");
}

// The phases of one HTTPS command, through the library's own exchange
// classes (the process's context, the session cache, host check, SNI).
const char* const kPhases[] = {"TCP connect", "TLS object",   "handshake",    "write",
                               "read to end", "closing alert", "free TLS",    "close socket",
                               "conversion"};
constexpr size_t kPhaseCount = sizeof kPhases / sizeof kPhases[0];

struct PhaseTimes {
  std::vector<double> elapsed[kPhaseCount];
  std::vector<double> cpu[kPhaseCount];  // this thread's
};

const zam::info::APILogging kBenchLog{"command_bench"};

void httpsPhases(const std::string& url, const std::string& host, int port,
                 const std::string& request, PhaseTimes& phases, GroupTally& groups) {
  using zam::info::Deadline;
  using zam::info::PlainChannel;
  using zam::info::TlsChannel;
  Clock::time_point mark = Clock::now();
  double cpuMark = cpuMicroseconds();
  size_t phase = 0;
  const auto next = [&] {
    const Clock::time_point now = Clock::now();
    const double cpuNow = cpuMicroseconds();
    phases.elapsed[phase].push_back(microseconds(now - mark));
    phases.cpu[phase++].push_back(cpuNow - cpuMark);
    mark = now;
    cpuMark = cpuNow;
  };
  std::string header, body;
  {
    auto socket = std::make_unique<PlainChannel>(connectLoopback(port), kBenchLog);
    // Non-blocking and without Nagle's delay, as the library's exchange.
    ::fcntl(socket->descriptor(), F_SETFL, ::fcntl(socket->descriptor(), F_GETFL) | O_NONBLOCK);
    const int noDelay = 1;
    ::setsockopt(socket->descriptor(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    next();
    auto tls = std::make_unique<TlsChannel>(ServletConnection::sslContext.get(url), *socket, host,
                                            kBenchLog);
    SSLSessionCache::offer(tls->connection(), host, static_cast<uint16_t>(port));
    next();
    int code = 0;
    if (!tls->handshake(Deadline(0), code) || !SSLSessionCache::connected(tls->connection())) {
      throw std::runtime_error("https phases: handshake failed");
    }
    next();
    groups.count(tls->connection());
    tls->writeAll(request, Deadline(0));
    next();
    tls->readToEnd(header, body, Deadline(0));
    next();
    tls->shutdown();
    next();
    tls.reset();
    next();
    socket.reset();
  }
  next();
  convert(ServletConnection::stripHeader(header + body));
  next();
}

// The TLS library's own work for one handshake, without sockets and without
// any check of ours: client and server in this thread over a pair of memory
// buffers, each side's CPU time apart, the client verifying the server
// against the CA directory with the library's defaults. maxVersion: the
// highest protocol; resume: offer the session of the previous handshake.
struct LibraryHandshake {
  std::vector<double> client, server;
  int resumed = 0;
  GroupTally* groups = nullptr;  // counts the client's groups when set
};

LibraryHandshake libraryHandshakes(const std::string& pki, int maxVersion, bool resume, int count,
                                   GroupTally* groups = nullptr) {
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set1_groups_list(server, kGroup);
  SSL_CTX_use_certificate_file(server, (pki + "/server.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(server, (pki + "/server.key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set1_groups_list(client, kGroup);
  SSL_CTX_set_min_proto_version(client, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(client, maxVersion);
  SSL_CTX_load_verify_locations(client, nullptr, (pki + "/cadir").c_str());
  SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_use_certificate_file(client, (pki + "/client.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(client, (pki + "/client.key").c_str(), SSL_FILETYPE_PEM);
  SSL_SESSION* kept = nullptr;
  LibraryHandshake result;
  char buffer[4096];
  for (int i = 0; i < count; ++i) {
    SSL* c = SSL_new(client);
    SSL* s = SSL_new(server);
    BIO* clientEnd = nullptr;
    BIO* serverEnd = nullptr;
    BIO_new_bio_pair(&clientEnd, 65536, &serverEnd, 65536);
    SSL_set_bio(c, clientEnd, clientEnd);
    SSL_set_bio(s, serverEnd, serverEnd);
    SSL_set_tlsext_host_name(c, "localhost");
    if (resume && kept != nullptr) SSL_set_session(c, kept);
    double clientTime = 0, serverTime = 0;
    const auto timed = [](double& sum, const std::function<void()>& step) {
      const double start = cpuMicroseconds();
      step();
      sum += cpuMicroseconds() - start;
    };
    bool clientDone = false, serverDone = false;
    // A step that fails rather than waits for the other side ends the run:
    // the loop would otherwise spin.
    const auto step = [](SSL* ssl, int result) {
      if (result == 1) return true;
      const int code = SSL_get_error(ssl, result);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return false;
      ERR_print_errors_fp(stderr);
      throw std::runtime_error("the library's handshake over memory failed");
    };
    while (!clientDone || !serverDone) {
      if (!clientDone) timed(clientTime, [&] { clientDone = step(c, SSL_connect(c)); });
      if (!serverDone) timed(serverTime, [&] { serverDone = step(s, SSL_accept(s)); });
    }
    // The client reads the server's tickets with the answer.
    timed(serverTime, [&] {
      SSL_write(s, "answer", 6);
      SSL_shutdown(s);
    });
    timed(clientTime, [&] {
      while (SSL_read(c, buffer, sizeof buffer) > 0) {
      }
      SSL_shutdown(c);  // a connection freed without it leaves no session to resume
    });
    if (SSL_session_reused(c) == 1) ++result.resumed;
    if (groups != nullptr) groups->count(c);
    if (kept != nullptr) SSL_SESSION_free(kept);
    kept = SSL_get1_session(c);
    SSL_free(c);
    SSL_free(s);
    ERR_clear_error();
    result.client.push_back(clientTime);
    result.server.push_back(serverTime);
  }
  if (kept != nullptr) SSL_SESSION_free(kept);
  SSL_CTX_free(client);
  SSL_CTX_free(server);
  return result;
}

// One side's X25519 work in a TLS 1.3 handshake: a key pair made, then the
// shared secret derived with the peer's key. Medians, microseconds.
void x25519Cost(double& keygen, double& derive) {
  const auto generate = [] {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_generate(context, &key);
    EVP_PKEY_CTX_free(context);
    return key;
  };
  EVP_PKEY* peer = generate();
  std::vector<double> made, derived;
  for (int i = 0; i < 2000; ++i) {
    const Clock::time_point start = Clock::now();
    EVP_PKEY* own = generate();
    const Clock::time_point generated = Clock::now();
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(own, nullptr);
    unsigned char secret[64];
    size_t length = sizeof secret;
    EVP_PKEY_derive_init(context);
    EVP_PKEY_derive_set_peer(context, peer);
    EVP_PKEY_derive(context, secret, &length);
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(own);
    made.push_back(microseconds(generated - start));
    derived.push_back(microseconds(Clock::now() - generated));
  }
  EVP_PKEY_free(peer);
  keygen = median(made);
  derive = median(derived);
}

struct Kind {
  const char* name;
  std::function<void()> once;
  std::function<void()> before;  // run before the kind's commands of a round
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int perRound = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;

  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "tarnmin-command-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  std::ofstream(dir + "/telo.props")
      << "XMLConverter = " TARNMIN_SOURCE_DIR "/client/response/telo-response.xsd\n";
  ::setenv("TELO_PROPS", dir.c_str(), 1);
  const std::string pki = dir + "/pki";
  const std::string makePki = "mkdir -p '" + pki + "' && cd '" + pki + "' && bash '" +
                              TARNMIN_SOURCE_DIR "/tests/support/make-test-pki.sh' >build.log 2>&1";
  if (std::system(makePki.c_str()) != 0) {
    std::fprintf(stderr, "building the test PKI failed, see %s/build.log\n", pki.c_str());
    return 1;
  }
  std::ofstream(dir + "/trust.props") << "sslCAFiles = " << pki << "/cadir\nsslCertFile = " << pki
                                      << "/client.pem\nsslKey = " << pki << "/client.key\n";
  ::setenv("TRUSTFILE", (dir + "/trust.props").c_str(), 1);
  // The library's context takes its groups from the process's OpenSSL
  // configuration, which on some machines puts P-384 first (about ten
  // times dearer than X25519): a configuration of nothing leaves the
  // library's built-in order, X25519 first. Set before the first TLS call
  // of this process (the server's too, after the fork); the test PKI above
  // was made with the machine's.
  std::ofstream(dir + "/openssl.cnf") << "openssl_conf = openssl_init\n[openssl_init]\n";
  ::setenv("OPENSSL_CONF", (dir + "/openssl.cnf").c_str(), 1);
  // Files changed in the last two seconds cannot be trusted by their time
  // stamps: the properties would be read again for every answer and no TLS
  // session would be kept. Real sites change them rarely.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));

  const std::vector<int> cpus = allowedCpus();
  const std::string cpuSet = benchsupport::affinity();
  std::string placement = "client and servers share them";
  if (cpus.size() >= 2) {
    serverCpu = cpus.back();
    pinTo(cpus.front());
    placement = "client on " + std::to_string(cpus.front()) + ", servers on " +
                std::to_string(serverCpu);
  }
  const std::string body = resultSetXml(1);
  const std::string body100 = resultSetXml(100);
  FixedAnswerServer plain(httpAnswer(body), "");
  FixedAnswerServer secure(httpAnswer(body), pki + "/server");
  const std::string plainURL = "http://127.0.0.1:" + std::to_string(plain.port()) + "/sp";
  // The HTTPS commands name the server as the plain ones do, by address
  // (the test certificate holds it), so that the difference is TLS alone;
  // "https by name" shows what the name adds (the resolver, SNI, the name
  // check).
  const std::string secureURL = "https://127.0.0.1:" + std::to_string(secure.port()) + "/sp";
  const std::string namedURL = "https://localhost:" + std::to_string(secure.port()) + "/sp";
  const std::string request = "GET /sp/cmd HTTP/1.1\r\nCache-Control: no-cache\r\nHost: 127.0.0.1:" +
                              std::to_string(plain.port()) +
                              "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  const std::string secureRequest =
      "GET /sp/cmd HTTP/1.1\r\nCache-Control: no-cache\r\nHost: 127.0.0.1:" +
      std::to_string(secure.port()) + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";

  std::vector<double> inLoop;  // the conversion's share of each command
  // Where the conversion's extra cost in the loop comes from: the same
  // answer converted a second time at once, with the exchange's traces in
  // the caches gone.
  // The same after a bare-socket exchange (none of the library's code) and
  // after a short sleep (no exchange at all). By what came before: a plain
  // exchange, a resumed HTTPS one, a bare-socket one, a sleep.
  std::vector<double> firstAfter[4];
  std::vector<double> secondAfter[4];
  const auto command = [&](const std::string& url, bool timeConversion) {
    ServletConnection connection(url);
    std::string response;
    connection.connect("cmd", response);
    const Clock::time_point start = Clock::now();
    convert(response);
    if (timeConversion) inLoop.push_back(microseconds(Clock::now() - start));
  };
  // before gives the answer to convert.
  const auto convertTwiceAfter = [&](const std::function<std::string()>& before, int which) {
    const std::string answer = before();
    Clock::time_point start = Clock::now();
    convert(answer);
    firstAfter[which].push_back(microseconds(Clock::now() - start));
    start = Clock::now();
    convert(answer);
    secondAfter[which].push_back(microseconds(Clock::now() - start));
  };
  const auto exchanged = [](const std::string& url) {
    return [url] {
      ServletConnection connection(url);
      std::string response;
      connection.connect("cmd", response);
      return response;
    };
  };
  // And the other way round: the exchange right after a conversion.
  std::vector<double> exchangeAfterConversion;
  const auto exchangeAfter = [&] {
    convert(body);
    const Clock::time_point start = Clock::now();
    ServletConnection connection(plainURL);
    std::string response;
    connection.connect("cmd", response);
    exchangeAfterConversion.push_back(microseconds(Clock::now() - start));
  };
  const auto lifetime = [](double seconds) {
    return [seconds] { SSLSessionCache::setLifetime(seconds); };
  };
  PhaseTimes phasesFull;
  PhaseTimes phasesResumed;
  GroupTally phaseGroups;

  const std::vector<Kind> kinds = {
      {"floor", [&] { bareExchange(plain.port(), request); }, nullptr},
      {"transport",
       [&] {
         ServletConnection connection(plainURL);
         std::string response;
         connection.connect("cmd", response);
       },
       nullptr},
      {"command", [&] { command(plainURL, true); }, nullptr},
      {"convert 1", [&] { convert(body); }, nullptr},
      {"convert 100", [&] { convert(body100); }, nullptr},
      {"https full", [&] { command(secureURL, false); }, lifetime(0)},
      {"https resumed", [&] { command(secureURL, false); }, lifetime(600)},
      {"https by name", [&] { command(namedURL, false); }, lifetime(600)},
      {"phases full", [&] {
         httpsPhases(secureURL, "127.0.0.1", secure.port(), secureRequest, phasesFull,
                     phaseGroups);
       },
       lifetime(0)},
      {"phases resumed",
       [&] {
         httpsPhases(secureURL, "127.0.0.1", secure.port(), secureRequest, phasesResumed,
                     phaseGroups);
       },
       lifetime(600)},
      {"twice plain", [&] { convertTwiceAfter(exchanged(plainURL), 0); }, nullptr},
      {"twice https", [&] { convertTwiceAfter(exchanged(secureURL), 1); }, lifetime(600)},
      {"after bare",
       [&] {
         convertTwiceAfter(
             [&] {
               bareExchange(plain.port(), request);
               return body;
             },
             2);
       },
       nullptr},
      {"after sleep",
       [&] {
         convertTwiceAfter(
             [&] {
               std::this_thread::sleep_for(std::chrono::microseconds(100));
               return body;
             },
             3);
       },
       nullptr},
      {"after conversion", exchangeAfter, nullptr},
  };

  // Per kind, the median of each round; the conversion in the loop too.
  std::map<std::string, std::vector<double>> perRoundMedian;
  std::vector<double> inLoopPerRound;
  // The TLS library's own TLS 1.3 handshake, client and server CPU added
  // (they run one after the other), measured in every round beside the
  // commands: the floor of an HTTPS command above a plain one.
  std::vector<double> libraryFullPerRound, libraryResumedPerRound;
  GroupTally libraryGroups;
  try {
    for (int round = 0; round < rounds; ++round) {
      for (const Kind& kind : kinds) {
        if (kind.before) kind.before();
        for (int i = 0; i < 5; ++i) kind.once();  // warm the path (and keep a session)
        inLoop.clear();
        std::vector<double> samples;
        samples.reserve(static_cast<size_t>(perRound));
        for (int i = 0; i < perRound; ++i) {
          const Clock::time_point start = Clock::now();
          kind.once();
          samples.push_back(microseconds(Clock::now() - start));
        }
        perRoundMedian[kind.name].push_back(median(samples));
        if (std::string(kind.name) == "command") inLoopPerRound.push_back(median(inLoop));
      }
      for (const bool resume : {false, true}) {
        const LibraryHandshake h =
            libraryHandshakes(pki, TLS1_3_VERSION, resume, perRound, &libraryGroups);
        (resume ? libraryResumedPerRound : libraryFullPerRound)
            .push_back(median(h.client) + median(h.server));
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }

  const auto figure = [&](const char* name) { return median(perRoundMedian[name]); };
  const auto ratio = [&](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return median(r);
  };
  const auto ratioOf = [&](const char* a, const char* b) {
    return ratio(perRoundMedian[a], perRoundMedian[b]);
  };

  std::printf("%d rounds of %d commands per kind on CPUs %s (%s);\n"
              "median per command, microseconds\n",
              rounds, perRound, cpuSet.c_str(), placement.c_str());
  for (const Kind& kind : kinds) {
    const std::string name = kind.name;
    if (name.rfind("phases", 0) == 0 || name.rfind("twice", 0) == 0 ||
        name.rfind("after", 0) == 0) {
      continue;
    }
    std::printf("  %-22s %9.1f\n", kind.name, figure(kind.name));
  }
  std::printf("  %-22s %9.1f\n", "conversion in the loop", median(inLoopPerRound));
  std::printf("Converting the answer after an exchange or a sleep, first and again at once:\n");
  const char* const before[] = {"plain", "https (resumed)", "bare-socket exchange",
                                "100 us asleep"};
  for (size_t i = 0; i < 4; ++i) {
    std::printf("  %-22s %9.1f %9.1f\n", before[i], median(firstAfter[i]), median(secondAfter[i]));
  }
  std::printf("The exchange (transport) right after a conversion: %.1f\n",
              median(exchangeAfterConversion));
  std::printf("Key exchange of the HTTPS commands (the server's count): %s\n",
              secure.groups().c_str());
  std::printf("HTTPS command by phase (median of all commands; elapsed, and this thread's CPU;\n"
              "  key exchange %s):\n", phaseGroups.text().c_str());
  std::printf(
              "  %-16s %9s %9s %9s %9s\n",
              "", "full", "CPU", "resumed", "CPU");
  for (size_t p = 0; p < kPhaseCount; ++p) {
    std::printf("  %-16s %9.1f %9.1f %9.1f %9.1f\n", kPhases[p], median(phasesFull.elapsed[p]),
                median(phasesFull.cpu[p]), median(phasesResumed.elapsed[p]),
                median(phasesResumed.cpu[p]));
  }
  GroupTally handshakeGroups;
  std::printf("The TLS library's own work per handshake (CPU, memory buffers, no checks of ours):\n"
              "  %-30s %9s %9s\n",
              "", "client", "server");
  const struct {
    const char* name;
    int maxVersion;
    bool resume;
  } handshakes[] = {{"TLS 1.3 full", TLS1_3_VERSION, false},
                    {"TLS 1.3 resumed", TLS1_3_VERSION, true},
                    {"TLS 1.2 full", TLS1_2_VERSION, false},
                    {"TLS 1.2 resumed", TLS1_2_VERSION, true}};
  for (const auto& kind : handshakes) {
    const LibraryHandshake h =
        libraryHandshakes(pki, kind.maxVersion, kind.resume, 1000, &handshakeGroups);
    std::printf("  %-30s %9.1f %9.1f%s\n", kind.name, median(h.client), median(h.server),
                kind.resume && h.resumed < 999 ? " (not all resumed)" : "");
  }
  double keygen = 0, derive = 0;
  x25519Cost(keygen, derive);
  std::printf("  %-30s %9.1f (key pair %.1f, shared secret %.1f), on each side\n",
              "X25519 exchange of TLS 1.3", keygen + derive, keygen, derive);
  std::printf("  key exchange of these handshakes: %s\n", handshakeGroups.text().c_str());

  // An HTTPS command's cost beyond a plain command and the library's own
  // handshake, per round.
  const auto beyond = [&](const char* kind, const std::vector<double>& library) {
    std::vector<double> extra;
    const std::vector<double>& https = perRoundMedian[kind];
    const std::vector<double>& plainCommand = perRoundMedian["command"];
    for (size_t i = 0; i < https.size() && i < library.size(); ++i) {
      extra.push_back(https[i] - plainCommand[i] - library[i]);
    }
    return median(extra);
  };
  const double beyondFull = beyond("https full", libraryFullPerRound);
  const double beyondResumed = beyond("https resumed", libraryResumedPerRound);
  std::printf("HTTPS beyond a plain command and the library's TLS 1.3 handshake (client + server\n"
              "CPU, measured in every round; key exchange %s):\n",
              libraryGroups.text().c_str());
  std::printf("  %-16s %9s %9s\n", "", "library", "beyond");
  std::printf("  %-16s %9.1f %9.1f\n", "full", median(libraryFullPerRound), beyondFull);
  std::printf("  %-16s %9.1f %9.1f\n", "resumed", median(libraryResumedPerRound), beyondResumed);

  const double transportRatio = ratioOf("transport", "floor");
  const double commandRatio = ratioOf("command", "floor");
  const double loopRatio = ratio(inLoopPerRound, perRoundMedian["convert 1"]);
  const double fullRatio = ratioOf("https full", "command");
  const double resumedRatio = ratioOf("https resumed", "command");
  std::printf("Ratios (median over rounds)\n");
  std::printf("  transport / floor            %5.2f\n", transportRatio);
  std::printf("  command / floor              %5.2f\n", commandRatio);
  std::printf("  conversion in loop / alone   %5.2f\n", loopRatio);
  std::printf("  https full / command         %5.2f\n", fullRatio);
  std::printf("  https resumed / command      %5.2f\n", resumedRatio);

  const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  const double one = figure("convert 1");
  const double hundred = figure("convert 100");
  std::printf("Goals\n");
  std::printf("  1. command <= 1.5 x floor: %s\n", verdict(commandRatio <= 1.5));
  std::printf("  2. convert 1 row <= 15 us, 100 rows <= 300 us, in the loop <= 1.5 x alone: %s\n",
              verdict(one <= 15 && hundred <= 300 && loopRatio <= 1.5));
  // A full handshake costs what it cost before resumption existed: that
  // needs the earlier library, so it is compared outside this program.
  std::printf("  3. https resumed <= command + library's resumed handshake + 60 us: %s "
              "(+%.1f us; full handshake: %.1f us per command)\n",
              verdict(beyondResumed <= 60), beyondResumed, figure("https full"));

  fs::remove_all(dir);
  return 0;
}
