// The service's HTTP/1.1 front end: a thread pool serving one request per
// connection, plain or over TLS, every GET handed to the command handler.
//
// It takes over the connection handling of the HTTP library so that each
// connection is bounded (see ConnectionStream): a client that stalls holds
// one worker for at most the wait limit, and an oversized request is
// answered 414 or 400 with an exception report. The library still parses
// the request and writes the answer.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>

#include "CommandHandler.h"
#include "ServerHttp.h"

namespace telod {

class HttpFrontEnd : public httplib::Server {
 public:
  struct Limits {
    size_t threads = 32;
    int waitSeconds = 5;          // longest wait for one read or write
    int requestSeconds = 20;      // the whole request must arrive within this
    size_t requestBytes = 1 << 20;  // at most this much of a request is read
  };

  // tls may be null (plain HTTP); it is not owned and must outlive the
  // front end. handler likewise.
  HttpFrontEnd(CommandHandler& handler, SSL_CTX* tls, const Limits& limits);

  // GET /healthz answers 200 while check() is true, 503 otherwise, for a
  // balancer's checks. Without a check it is an ordinary command path.
  void setHealthCheck(std::function<bool()> check) { health_ = std::move(check); }

 private:
  bool process_and_close_socket(int sock) override;
  void serve(int sock);

  CommandHandler& handler_;
  SSL_CTX* tls_;
  Limits limits_;
  std::function<bool()> health_;
};

}  // namespace telod
