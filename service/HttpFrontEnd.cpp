#include "HttpFrontEnd.h"

#include <openssl/err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "ConnectionStream.h"
#include "ResponseWriter.h"
#include <zaminfo/common/MsgCat.h>

namespace telod {

using zam::info::MsgCat;

namespace {

const char* const kXml = "text/xml; charset=UTF-8";

std::string requestReport(const std::string& message) {
  return ResponseWriter::exceptionReport("TELOException", MsgCat::SERVLET, false, message);
}

void setTimeouts(int sock, int seconds) {
  timeval limit{seconds, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Closes the connection without resetting it: after our answer the client
// may still be sending (an oversized request), and closing a socket with
// unread data makes the kernel send a reset that can destroy the answer in
// flight. So: stop writing, read what comes for a short while, then close.
void closeGently(int sock) {
  ::shutdown(sock, SHUT_WR);
  // Bounded in bytes and in time, so that a peer that keeps sending slowly
  // cannot hold the worker.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char sink[4096];
  size_t drained = 0;
  while (drained < (4u << 20) && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{sock, POLLIN, 0};
    if (::poll(&readable, 1, 500) <= 0) break;
    const ssize_t n = ::recv(sock, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(sock);
}

// The TLS handshake, bounded like the request: each wait at most
// waitSeconds and all of it before the deadline. A blocking SSL_accept would
// only bound each read, so a client sending its hello a byte at a time could
// hold the worker without end. The socket stays non-blocking for the rest of
// the connection, for the same reason (see ConnectionStream).
bool handshake(SSL* ssl, int sock, std::chrono::steady_clock::time_point deadline,
               int waitSeconds) {
  const int flags = ::fcntl(sock, F_GETFL);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  for (;;) {
    const int rc = SSL_accept(ssl);
    if (rc == 1) return true;
    const int error = SSL_get_error(ssl, rc);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{sock, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    int waited;
    do {
      waited = ::poll(&ready, 1,
                      static_cast<int>(std::min<long long>(left.count(), waitSeconds * 1000LL)));
    } while (waited < 0 && errno == EINTR);
    if (waited <= 0) return false;
  }
}

}  // namespace

HttpFrontEnd::HttpFrontEnd(CommandHandler& handler, SSL_CTX* tls, const Limits& limits)
    : handler_(handler), tls_(tls), limits_(limits) {
  const size_t threads = limits_.threads;
  new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  set_read_timeout(limits_.waitSeconds);
  set_write_timeout(limits_.waitSeconds);
  set_keep_alive_max_count(1);

  // Every request is answered here, before the library's routing (whose
  // regular expressions are not needed: any path prefix is accepted).
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" && req.path == "/healthz" && health_) {
      const bool up = health_();
      res.status = up ? 200 : 503;
      res.set_content(up ? "ok\n" : "database unreachable\n", "text/plain");
    } else if (req.method == "GET") {
      res.status = 200;
      res.set_content(handler_.handle(req.target), kXml);
    } else {
      res.status = 405;
      res.set_header("Allow", "GET");
      res.set_content(requestReport(MsgCat::MSG1 + req.method + " " + req.path), kXml);
    }
    return HandlerResponse::Handled;
  });

  // Requests the library itself refuses (malformed, too long): a report too.
  set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string what;
    if (res.status == 414) {
      what = "request line longer than the server accepts";
    } else if (res.status == 400) {
      what = "malformed HTTP request";
    } else {
      what = "HTTP status " + std::to_string(res.status);
    }
    res.set_content(requestReport(MsgCat::MSG6 + what), kXml);
  });
}

bool HttpFrontEnd::process_and_close_socket(int sock) {
  try {
    serve(sock);
  } catch (...) {
    // The library's own failures (memory) end this connection only.
  }
  closeGently(sock);
  return true;
}

void HttpFrontEnd::serve(int sock) {
  setTimeouts(sock, limits_.waitSeconds);
  const auto deadline =
      ConnectionStream::Clock::now() + std::chrono::seconds(limits_.requestSeconds);

  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ERR_clear_error();
    ssl = SSL_new(tls_);
    if (ssl == nullptr) return;
    if (SSL_set_fd(ssl, sock) != 1 || !handshake(ssl, sock, deadline, limits_.waitSeconds)) {
      // A failed handshake (wrong protocol, a client certificate refused)
      // leaves errors on this thread's queue; they are of no later use.
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
  }
  struct Release {
    SSL* ssl;
    ~Release() {
      if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
      }
    }
  } release{ssl};

  ConnectionStream stream(sock, ssl, limits_.requestBytes, deadline, limits_.waitSeconds * 1000);
  bool closed = false;
  process_request(stream, true, closed, [ssl](httplib::Request& req) { req.ssl = ssl; });
  stream.flush();
}

}  // namespace telod
