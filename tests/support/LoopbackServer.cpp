/*
 * Answers clients from a background thread that polls the listener, reads a request, stores it and
 * sends what the script returns. The port is bound and listening before the thread starts, so
 * url() works and clients can connect as soon as the constructor returns. The stored requests are
 * shared with the test under a mutex, and an atomic flag ends the loop.
 */
#include "support/LoopbackServer.h"

#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testsupport {

LoopbackServer::LoopbackServer(Script script) : script_(std::move(script)) {
  Listening how;
  how.reuseAddress = true;
  listener_ = loopbackSocket(how);
  port_ = localPort(listener_);
  thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
  // An idle run() notices the flag within its 50 ms poll; a connection being served is finished
  // first. The listener is closed only after the join because the thread still uses it.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> LoopbackServer::targets() const {
  std::vector<std::string> result;
  for (const std::string& request : requests()) {
    const size_t start = request.find(' ');
    const size_t end = request.find(' ', start + 1);
    // For "GET /a?b=1 HTTP/1.1" start is 3 and end is 10, giving the 6 characters "/a?b=1". A
    // request without a blank yields "", which keeps the indices in step with requests().
    result.push_back(start == std::string::npos ? std::string()
                                                : request.substr(start + 1, end - start - 1));
  }
  return result;
}

std::string LoopbackServer::ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void LoopbackServer::run() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buffer[4096];
    // The whole text is searched each time, as the blank line may be split between two reads. A
    // client that closes or is silent for 5 s ends the loop, and what came is still recorded and
    // answered.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{client, POLLIN, 0};
      if (::poll(&readable, 1, 5000) <= 0) break;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    // Runs after the request is stored and the lock released, so the script may call requests()
    // itself and finds this request there.
    const std::string answer = script_(request);
    size_t sent = 0;
    while (sent < answer.size()) {
      // MSG_NOSIGNAL turns writing to a closed connection into an error instead of a SIGPIPE that
      // could end the test. send() may take only part, hence the loop.
      const ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    ::close(client);
  }
}

}  // namespace testsupport
