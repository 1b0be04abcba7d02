// A private PostgreSQL server for one test or benchmark run: a fresh
// cluster in a scratch directory, listening on a free loopback port (and a
// Unix socket in that directory only), trust authentication for the
// database user "postgres", stopped and removed with the object.
//
// The server's processes inherit the starting thread's CPU mask.
// The server refuses to run as root, so when the process is root the
// cluster is owned by, and the server run as, an unprivileged system user
// ("postgres", which Debian's packages create, else "nobody").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class PostgresServer {
 public:
  struct Options {
    // Extra server settings ("name=value"), for example to turn off fsync
    // in a benchmark that measures something else.
    std::vector<std::string> settings;
  };

  // Starts a server, or returns null with whyNot set when none can be
  // started here (no server installed, initdb or start failing).
  static std::unique_ptr<PostgresServer> start(std::string& whyNot, const Options& options);
  static std::unique_ptr<PostgresServer> start(std::string& whyNot) {
    return start(whyNot, Options());
  }
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  uint16_t port() const { return port_; }
  // "postgresql://postgres@127.0.0.1:PORT/postgres"
  std::string uri() const;
  // "host=127.0.0.1 port=PORT user=postgres dbname=postgres"
  std::string keywords() const;

  // Stops the server (fast shutdown: sessions are ended) and starts it again
  // on the same port; true when each step worked.
  bool stop();
  bool restart();

  // The server's main process (its sessions and helpers are its
  // children), or -1 when it is not running.
  long serverPid() const;

  // Runs sql through psql and returns its unaligned, tuples-only output;
  // throws std::runtime_error when psql fails.
  std::string psql(const std::string& sql) const;

  // Creates tablespace name in dir, an empty directory on a file system of
  // the test's choosing (which the server's user must be able to reach):
  // dir is handed to the server's user first. Throws std::runtime_error.
  void createTablespace(const std::string& name, const std::string& dir) const;

 private:
  PostgresServer() = default;
  bool run(const std::vector<std::string>& command, std::string* output = nullptr) const;
  bool startServer();

  std::string bin_;
  std::string dir_;
  std::string user_;  // empty: run as ourselves
  Options options_;
  uint16_t port_ = 0;
  bool running_ = false;
};

}  // namespace testsupport
