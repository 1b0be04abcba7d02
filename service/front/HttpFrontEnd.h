// The service's HTTP/1.1 front end, plain or over TLS, on Boost.Beast and
// Boost.Asio: one event loop per thread, all accepting from one listening
// socket, one request per connection (a Session), each answered with the
// Router's outcome.
//
// No loop waits for storage or a database: the Router defers that work to
// its threads and the answer completes back on the session's loop. At most
// Limits::maxConnections connections are open: at the bound, the accepting
// loop first closes the connection that has waited for its client longest,
// then refuses new ones at once (each kind counted and logged at most once
// a second).
//
// A connection from one of Limits::trustedProxies (a balancer) must begin
// with a PROXY protocol header, v1 or v2, before TLS and HTTP; the client
// it names is the connection's client for everything (the log, the
// commands). From any other peer such a header is not looked for. The
// limits of a request's head and its waits are the Session's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/ServiceLog.h"
#include "front/FrontEndLimits.h"
#include "front/Router.h"
#include "front/ServerTlsContext.h"

namespace telod {

class HttpFrontEnd {
 public:
  using Limits = FrontEndLimits;

  // Thrown by listen(): the system's reason for not listening.
  struct ListenError {
    std::string reason;
  };

  // Nothing is owned; everything must outlive the front end. tls may be
  // null (plain HTTP). Throws std::invalid_argument for a trusted proxy that
  // is not a numeric address.
  HttpFrontEnd(Router& router, ServerTlsContext* tls, ServiceLog& log, const Limits& limits);
  // Stops, and waits for the loops and for the router's deferred answers
  // (which complete into the stopped loops).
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

  // The loops, the accepting roles and the connections; defined in the
  // source only.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace telod
