// The service's HTTP/1.1 front end, plain or over TLS, on Boost.Beast and
// Boost.Asio: one event loop per thread, all accepting from one listening
// socket, one request per connection.
//
// A connection costs no thread while it waits: reads and writes are
// asynchronous, each wait for the client is bounded (Limits::waitSeconds)
// and the whole request must arrive within Limits::requestSeconds, so idle
// and trickling clients are closed at their time-outs without holding
// anyone up. The rows of insert commands go to the StorageWriter and the
// answer completes back on its event loop; no loop waits for a commit.
// With a shared database (CommandHandler::waitsForDatabase()) every
// command, and /healthz, runs on a pool of blocking worker threads instead
// and its answer completes back on the loop in the same way: no loop waits
// for a database round trip. At most Limits::maxConnections connections
// are open: at the bound, the accepting loop first closes the connection
// that has waited for its client longest, then refuses new ones at once
// (each kind counted and logged at most once a second).
//
// The head of a request is measured as its bytes arrive, whatever the
// client's write boundaries: a request line longer than
// Limits::requestLineBytes is answered 414, a header section (after the
// request line, blank line included) larger than Limits::headerBytes or
// one field longer than Limits::fieldBytes 431, a body over 64 KiB 413.
//
// A connection from one of Limits::trustedProxies (a balancer) must begin
// with a PROXY protocol header, v1 or v2, before TLS and HTTP; the client
// it names is the connection's client for everything (the log, the
// commands). From any other peer such a header is not looked for.
//
// Paths: GET "/healthz" (200 "ok" while storage is healthy, 200 "storage
// full: inserts refused" while the database cannot grow, 503 "storage
// unavailable" while it cannot be reached),
// "/jobs" and "/jobs/<job id>" (only when a JobsPage is given) are the
// service's own; every other GET is a producer command for the
// CommandHandler. Other methods get 405.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands/CommandHandler.h"
#include "views/JobsPage.h"
#include "front/ServerTlsContext.h"
#include "common/ServiceLog.h"
#include "storage/Storage.h"
#include "storage/StorageWriter.h"

namespace telod {

class HttpFrontEnd {
 public:
  struct Limits {
    int threads = 1;               // event loops
    int waitSeconds = 5;           // longest wait for one read or write
    int requestSeconds = 20;       // the whole request must arrive within this
    size_t requestLineBytes = 8192;  // a longer request line (CRLF aside) is answered 414
    size_t headerBytes = 32768;    // the header section after the request line, blank line included
    size_t fieldBytes = 8192;      // one header field (CRLF aside); a longer one is answered 431
    int maxConnections = 10000;
    int drainSeconds = 5;          // stop(): requests in progress get this long
    // Blocking threads for the commands of a shared database. A command
    // holds one database session at a time, so more threads than the
    // storage's sessions only queue on its pool.
    int databaseWorkers = 16;
    // Numeric IPv4 or IPv6 addresses whose connections carry a PROXY
    // protocol header; an IPv4-mapped IPv6 peer matches its IPv4 address.
    std::vector<std::string> trustedProxies;
  };

  // Thrown by listen(): the system's reason for not listening.
  struct ListenError {
    std::string reason;
  };

  // Nothing is owned; everything must outlive the front end. tls and jobs
  // may be null (plain HTTP; no job pages). Throws std::invalid_argument for
  // a trusted proxy that is not a numeric address.
  HttpFrontEnd(CommandHandler& handler, Storage& storage, StorageWriter& writer, JobsPage* jobs,
               ServerTlsContext* tls, ServiceLog& log, const Limits& limits);
  ~HttpFrontEnd();
  HttpFrontEnd(const HttpFrontEnd&) = delete;
  HttpFrontEnd& operator=(const HttpFrontEnd&) = delete;

  // Binds (SO_REUSEADDR only: no second process can share the port) and
  // listens with the system's largest backlog. Returns the port (the one
  // chosen when port is 0). Throws ListenError.
  uint16_t listen(const std::string& address, uint16_t port);

  // Serves until stop(), then returns once the requests in progress are
  // done or Limits::drainSeconds have passed. REQUIRES: listen() succeeded.
  void run();

  // Stops accepting, closes connections still waiting for their request
  // and lets run() return when the others are answered. Safe from any
  // thread, and before run() begins (run() then returns at once).
  void stop();

  // Connections open now (for tests and the log).
  int openConnections() const;

  // The loops, the pool and the connections; defined in the source only.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace telod
