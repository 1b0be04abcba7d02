// Shared pieces of the TLS tests: the test PKI, probe children and
// `openssl s_server` peers on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace tlstest {

// The directory of the test PKI (made by make-test-pki.sh), built on first
// use and kept in the build tree for the later test processes.
const std::string& pki();
// pki() + "/" + name.
std::string pkiFile(const std::string& name);

// The environment a probe starts with: this process's, with TELO_PROPS set
// (so no site set-up runs) and TRUSTFILE and GRID_PROXY_FILE removed; an
// empty value in the map means "unset".
using Env = std::map<std::string, std::string>;

struct ProbeResult {
  int status = -1;     // exit status, or -1 when it did not exit normally
  std::string output;  // standard output and standard error, interleaved
};

// Runs tests/probes/<name> with args and env over the base environment.
ProbeResult runProbe(const std::string& name, const std::vector<std::string>& args,
                     const Env& env);
// Runs the program at path in the same way.
ProbeResult runProgram(const std::string& path, const std::vector<std::string>& args,
                       const Env& env);

// Writes a client authentication properties file and returns its path.
std::string writeTrustFile(const testsupport::TempDir& dir, const std::string& text);

// `openssl s_server` on an ephemeral port of 127.0.0.1, with the given
// arguments after -accept; stopped when destroyed.
class TlsServer {
 public:
  explicit TlsServer(const std::vector<std::string>& args,
                     const std::string& workingDir = std::string());
  // Any server program: ready once its output holds readyPrefix followed
  // by the port number and a line end.
  TlsServer(const std::vector<std::string>& command, const std::string& readyPrefix,
            const std::string& workingDir);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  // Everything the server has printed so far.
  std::string output() const;
  // Stops the server with SIGTERM and returns its wait status; -1 when it
  // has been stopped before.
  int stop();

 private:
  void start(const std::vector<std::string>& command, const std::string& readyPrefix,
             const std::string& workingDir);

  testsupport::TempDir logDir_;
  std::unique_ptr<testsupport::ChildProcess> process_;  // null once stopped
  int port_ = 0;
};

// telod over HTTPS on an ephemeral port of 127.0.0.1: pki's server
// certificate, a database in workingDir and the extra options (such as
// "--tls-client-ca"). Its log is output(). When destroyed it is stopped
// with SIGTERM, and the test fails unless it exits with status 0 and its
// log holds no sanitizer report.
class TelodServer {
 public:
  TelodServer(const std::string& workingDir, const std::vector<std::string>& options);
  ~TelodServer();
  TelodServer(const TelodServer&) = delete;
  TelodServer& operator=(const TelodServer&) = delete;

  int port() const { return server_.port(); }
  std::string portText() const { return server_.portText(); }
  std::string output() const { return server_.output(); }
  const std::string& database() const { return database_; }
  // Stops telod now (its log is then complete), with the checks of the
  // destructor, which then does nothing.
  void stop();

 private:
  std::string database_;
  TlsServer server_;
};

// The telod program of the build.
std::string telodPath();

// A server presenting pki certificate <name>.pem with key <key>.key (the
// same name by default) and an optional chain file.
std::vector<std::string> serverArgs(const std::string& name, const std::string& key = "",
                                    const std::string& chain = "");

// A TLS server of our own on 127.0.0.1, on its own thread: each connection
// gets the answer after the request's blank line. It can drop its first
// connection before the handshake, close without the TLS closing
// message, listen on ::1, stall the handshake, never end the answer, be
// limited to one protocol version, abort every handshake whose client
// offers a session to resume, and reset the connection after the handshake.
class TlsPeer {
 public:
  struct Options {
    std::string certificate = "server";  // pki name, key of the same name
    std::string answer;
    bool dropFirstConnection = false;
    bool sendCloseNotify = true;
    int maxVersion = 0;             // e.g. TLS1_2_VERSION; 0: the library's highest
    bool refuseResumption = false;  // abort a handshake that offers a session
    std::string chain = "";         // pki name of a certificate sent after the server's
    bool ipv6 = false;            // listen on ::1 instead of 127.0.0.1
    bool stallHandshake = false;  // accept, then never answer the handshake
    bool endless = false;         // after the answer, send filler for ever
    bool resetAfterHandshake = false;  // reset the connection once the handshake is done
  };
  explicit TlsPeer(Options options);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }
  int handshakes() const { return handshakes_; }
  // Completed handshakes that resumed a session.
  int resumed() const { return resumed_; }
  // Client hellos that offered a session (a TLS 1.3 pre-shared key, a TLS
  // 1.2 ticket or session id).
  int offers() const { return offers_; }
  // The server name (SNI) of the last handshake, "" when none was sent.
  std::string serverName() const;

 private:
  void run();

  Options options_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};
  std::atomic<int> offers_{0};
  mutable std::mutex mutex_;
  std::string serverName_;
  std::thread thread_;
};

// A complete HTTP/1.1 200 answer with the body.
std::string httpAnswer(const std::string& body);

bool contains(const std::string& text, const std::string& part);

}  // namespace tlstest
