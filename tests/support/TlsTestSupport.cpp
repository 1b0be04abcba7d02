/*
 * Runs the two ends of the TLS tests: child programs with a controlled environment, and servers
 * that are either child processes or a thread in the test process. Certificates and keys come from
 * one directory in the build tree, built under a file lock because several test processes share
 * it. A child server writes to a log file, which is polled for the line naming its port and stays
 * readable after the server has stopped. The in-process peer handles one connection at a time and
 * shares its counters with the test as atomics and the last server name under a mutex.
 */
#include "support/TlsTestSupport.h"

#include "support/CleanExit.h"
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace tlstest {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch directory for TELO_PROPS, so that no probe runs site scripts.
const std::string& propsDir() {
  // Made on the first call and then shared by each child this process starts.
  static const testsupport::TempDir dir;
  return dir.path();
}

std::vector<std::string> environmentFor(const Env& env) {
  // The map keeps one value per name, so a later assignment replaces an inherited one instead of
  // adding a second entry to the list.
  Env all;
  for (char** e = environ; *e != nullptr; ++e) {
    // The split is at the first '=', so "A=b=c" gives the name "A" and the value "b=c". An entry
    // without '=' is dropped.
    const char* equals = std::strchr(*e, '=');
    if (equals != nullptr) all[std::string(*e, static_cast<size_t>(equals - *e))] = equals + 1;
  }
  all.erase("TRUSTFILE");
  all.erase("GRID_PROXY_FILE");
  all.erase("TELO_API_LOGGING");
  all["TELO_PROPS"] = propsDir();
  // Applied after the removals above, so a test can still pass its own TRUSTFILE, and can even
  // unset TELO_PROPS with an empty value.
  for (const auto& [name, value] : env) {
    if (value.empty()) {
      all.erase(name);
    } else {
      all[name] = value;
    }
  }
  std::vector<std::string> list;
  for (const auto& [name, value] : all) list.push_back(name + "=" + value);
  return list;
}

}  // namespace

const std::string& pki() {
  // The lambda runs once per process, even with several threads calling. When it throws, the
  // static stays uninitialised and the next call tries again.
  static const std::string dir = [] {
    const std::string script = std::string(TARNMIN_SOURCE_DIR) + "/tests/support/make-test-pki.sh";
    const std::string path = std::string(TARNMIN_BINARY_DIR) + "/tests/tls-pki";
    const std::string lockPath = std::string(TARNMIN_BINARY_DIR) + "/tests/tls-pki.lock";
    // Test processes run in parallel: one builds, the others wait.
    const int lock = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lockPath);
    // Rebuilt when the script changed since the last build.
    if (readFile(path + "/complete") != readFile(script)) {
      const std::string command = "rm -rf '" + path + "' && mkdir -p '" + path + "' && cd '" +
                                  path + "' && bash '" + script + "' >build.log 2>&1 && cp '" +
                                  script + "' complete";
      if (std::system(command.c_str()) != 0) {
        ::close(lock);
        throw std::runtime_error("building the test PKI failed, see " + path + "/build.log");
      }
    }
    ::close(lock);
    return path;
  }();
  return dir;
}

std::string pkiFile(const std::string& name) { return pki() + "/" + name; }

ProbeResult runProbe(const std::string& name, const std::vector<std::string>& args,
                     const Env& env) {
  return runProgram(std::string(TARNMIN_BINARY_DIR) + "/tests/" + name, args, env);
}

ProbeResult runProgram(const std::string& program, const std::vector<std::string>& args,
                       const Env& env) {
  testsupport::ChildSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.environment = environmentFor(env);
  spec.errors = testsupport::ChildSpec::Stream::WithOutput;
  testsupport::ChildProcess child(spec);
  ProbeResult result;
  // The output is read before the wait: a child blocked on writing its output could not exit.
  result.output = child.readAll(-1);
  const int status = child.wait(-1);
  // An exit status lies between 0 and 255, so -1 cannot be mistaken for one; a child ended by a
  // signal gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string writeTrustFile(const testsupport::TempDir& dir, const std::string& text) {
  return dir.write("trust.props", text);
}

TlsServer::TlsServer(const std::vector<std::string>& args, const std::string& workingDir) {
  // Port 0 lets the kernel pick a free port, so parallel tests do not collide. The number is then
  // learnt from the ready line.
  std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  start(argv, "ACCEPT 127.0.0.1:", workingDir);
}

TlsServer::TlsServer(const std::vector<std::string>& command, const std::string& readyPrefix,
                     const std::string& workingDir) {
  start(command, readyPrefix, workingDir);
}

void TlsServer::start(const std::vector<std::string>& command, const std::string& readyPrefix,
                      const std::string& workingDir) {
  testsupport::ChildSpec spec;
  spec.argv = command;
  spec.environment = testsupport::ChildSpec::inherited();
  // A file rather than a pipe: output() can read it at any time, and the server never blocks
  // because nobody drains it.
  spec.output = testsupport::ChildSpec::Stream::File;
  spec.outputPath = logDir_.path() + "/server.log";
  spec.errors = testsupport::ChildSpec::Stream::WithOutput;
  spec.nullInput = true;
  spec.workingDir = workingDir.empty() ? pki() : workingDir;
  process_.reset(new testsupport::ChildProcess(spec));
  // The server prints e.g. "ACCEPT 127.0.0.1:<port>" once it listens.
  for (int i = 0; i < 1000 && port_ == 0; ++i) {
    const std::string text = output();
    const size_t at = text.find(readyPrefix);
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port_ = std::atoi(text.c_str() + at + readyPrefix.size());
      break;
    }
    // A server that has already exited ends the wait early. Otherwise 1000 rounds of 10 ms allow
    // about ten seconds.
    if (!process_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port_ == 0) {
    const std::string text = output();
    // The destructor does not run when a constructor throws, so the child is stopped here.
    stop();
    throw std::runtime_error(command[0] + " did not start: " + text);
  }
}

TlsServer::~TlsServer() { stop(); }

int TlsServer::stop() {
  if (!process_) return -1;
  // Waited for as long as it takes: a server that does not stop on SIGTERM
  // hangs the test, which then shows where.
  if (!process_->ended()) ::kill(process_->pid(), SIGTERM);
  const int status = process_->wait(-1);
  process_.reset();
  return status;
}

std::string TlsServer::output() const { return readFile(logDir_.path() + "/server.log"); }

std::string telodPath() { return std::string(TARNMIN_BINARY_DIR) + "/service/telod"; }

namespace {

std::vector<std::string> telodCommand(const std::string& database,
                                      const std::vector<std::string>& options) {
  std::vector<std::string> command{telodPath(),  "--listen", "127.0.0.1", "--port",
                                   "0",          "--db",     database,    "--tls-cert",
                                   pkiFile("server.pem"), "--tls-key", pkiFile("server.key")};
  command.insert(command.end(), options.begin(), options.end());
  return command;
}

}  // namespace

// database_ is declared before server_ and so is initialised first; telodCommand reads it while
// server_ is being built.
TelodServer::TelodServer(const std::string& workingDir, const std::vector<std::string>& options)
    : database_(workingDir + "/telo.db"),
      server_(telodCommand(database_, options), "telod listening on 127.0.0.1:", workingDir) {}

TelodServer::~TelodServer() { stop(); }

void TelodServer::stop() {
  // The log is read after the stop so that it holds the shutdown lines too. A status of -1 means
  // an earlier call has already made the checks.
  const int status = server_.stop();
  if (status != -1) testsupport::expectCleanExit("telod", status, server_.output());
}

std::vector<std::string> serverArgs(const std::string& name, const std::string& key,
                                    const std::string& chain) {
  // For example, serverArgs("server") names server.pem and server.key, while a key of "otherkey"
  // pairs server.pem with otherkey.key, a mismatch if the two do not belong together.
  std::vector<std::string> args{"-www", "-cert", pkiFile(name + ".pem"), "-key",
                                pkiFile((key.empty() ? name : key) + ".key")};
  if (!chain.empty()) {
    args.push_back("-cert_chain");
    args.push_back(pkiFile(chain + ".pem"));
  }
  return args;
}

TlsPeer::TlsPeer(Options options) : options_(std::move(options)) {
  // A client gone before the answer (or while writing for ever) is an
  // error for the peer, not a signal that ends the test process.
  std::signal(SIGPIPE, SIG_IGN);
  testsupport::Listening how;
  how.backlog = 8;
  how.ipv6 = options_.ipv6;
  try {
    listener_ = testsupport::loopbackSocket(how);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("TlsPeer cannot listen: ") + e.what());
  }
  // The socket listens and the port is known before the thread starts, so a client may connect as
  // soon as the constructor returns.
  port_ = testsupport::localPort(listener_);
  thread_ = std::thread([this] { run(); });
}

TlsPeer::~TlsPeer() {
  // The flag must be set before the join, or run() would not end. The listener is closed after it,
  // so the thread never polls a closed descriptor. A connection in progress is finished first.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

void TlsPeer::run() {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (options_.maxVersion != 0) SSL_CTX_set_max_proto_version(context, options_.maxVersion);
  // The callback runs inside SSL_accept on the peer's thread, before the session is looked up. A
  // lambda without captures is needed for the C function pointer, so the peer travels as the
  // argument.
  SSL_CTX_set_client_hello_cb(
      context,
      [](SSL* ssl, int* alert, void* self) {
        auto* peer = static_cast<TlsPeer*>(self);
        const unsigned char* data = nullptr;
        size_t length = 0;
        // TLS 1.3 clients always send a legacy session id, so for them only
        // the pre-shared key counts as an offer.
        const bool psk = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &data, &length) == 1;
        // An empty ticket extension only says that the client supports tickets; one with content
        // offers a session.
        const bool ticket =
            SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &data, &length) == 1 &&
            length > 0;
        const bool tls13 =
            SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &length) == 1;
        const bool sessionId = !tls13 && SSL_client_hello_get0_session_id(ssl, &data) > 0;
        if (!(psk || ticket || sessionId)) return SSL_CLIENT_HELLO_SUCCESS;
        // Counted before the refusal, so offers() includes the handshakes that are then aborted.
        ++peer->offers_;
        if (!peer->options_.refuseResumption) return SSL_CLIENT_HELLO_SUCCESS;
        *alert = SSL_AD_HANDSHAKE_FAILURE;
        return SSL_CLIENT_HELLO_ERROR;
      },
      this);
  SSL_CTX_use_certificate_file(context, pkiFile(options_.certificate + ".pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(context, pkiFile(options_.certificate + ".key").c_str(), SSL_FILETYPE_PEM);
  if (!options_.chain.empty()) {
    FILE* file = std::fopen(pkiFile(options_.chain + ".pem").c_str(), "r");
    X509* extra = file != nullptr ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr) std::fclose(file);
    // On success the context owns the certificate; only after a failure is it still ours to free.
    if (extra != nullptr && SSL_CTX_add_extra_chain_cert(context, extra) != 1) X509_free(extra);
  }
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 50 ms limit brings the loop back to stopping_ when no client comes.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Dropped and stalled connections count as well, so connections() can exceed handshakes(): one
    // drop and one good retry give 2 and 1.
    if (++connections_ == 1 && options_.dropFirstConnection) {
      ::close(fd);
      continue;
    }
    // Arriving data does not end this wait, since only POLLRDHUP is asked for; the client's hello
    // simply stays unread.
    if (options_.stallHandshake) {
      // Holds the connection until the client gives up (or a while passes).
      pollfd readable{fd, POLLRDHUP, 0};
      ::poll(&readable, 1, 20000);
      ::close(fd);
      continue;
    }
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      if (SSL_session_reused(ssl) == 1) ++resumed_;
      {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        // The test thread may call serverName() at the same moment, and a string cannot be read
        // while it is assigned. The block releases the lock before any further network traffic.
        const std::lock_guard<std::mutex> lock(mutex_);
        serverName_ = name != nullptr ? name : "";
      }
      if (options_.resetAfterHandshake) {
        // A reset rather than a FIN: the client's next write or read fails.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        SSL_free(ssl);
        ::close(fd);
        ERR_clear_error();
        continue;
      }
      std::string request;
      char buffer[4096];
      int n;
      // The search covers everything gathered so far, so a blank line split across two reads is
      // still found.
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
        request.append(buffer, static_cast<size_t>(n));
      }
      SSL_write(ssl, options_.answer.data(), static_cast<int>(options_.answer.size()));
      const std::string filler(1 << 16, 'x');
      // Ends only when a write fails, so with endless set the client must close before the peer is
      // destroyed, or the join waits.
      while (options_.endless &&
             SSL_write(ssl, filler.data(), static_cast<int>(filler.size())) > 0) {
      }
      // One call sends the closing message and does not wait for the client's. Without it the
      // client sees the connection end unannounced.
      if (options_.sendCloseNotify) SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
  }
  SSL_CTX_free(context);
}

std::string TlsPeer::serverName() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return serverName_;
}

// The length counts bytes of the body alone: "<a/>" gives Content-Length: 4.
std::string httpAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace tlstest
