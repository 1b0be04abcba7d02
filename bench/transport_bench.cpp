// The cost of the client's exchange (ServletConnection::connect: connect,
// request, read to the end, header and chunk handling, its limits and
// time-out checks) beside a floor measured in the same run: the same GET
// sent and read to the end over a bare socket, against the same canned
// loopback server. The ratio client / floor is the figure to compare between
// builds; the absolute rates move with the machine's load.
//
//   transport_bench [seconds per phase=2] [rounds=3]
//
// Each phase runs for small answers (a 200-byte body) and large ones (a
// 1 MiB body, chunked), alternating client and floor rounds so that load
// changes hit both alike. With TELO_TIMEOUT set the client runs with
// time-outs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/Loopback.h"
#include <zaminfo/common/TELOException.h>
#include <zaminfo/transport/ServletConnection.h>

namespace {

using Clock = std::chrono::steady_clock;

// Answers every connection with the same bytes, after the request's blank
// line, then closes it.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    testsupport::Listening how;
    how.backlog = 128;
    how.reuseAddress = true;
    listener_ = testsupport::loopbackSocket(how);
    port_ = testsupport::localPort(listener_);
    thread_ = std::thread([this] { run(); });
  }
  ~CannedServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void run() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      size_t sent = 0;
      while (sent < answer_.size()) {
        const ssize_t n = ::send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One GET over a bare socket, read to the end; returns the bytes read.
size_t bareGet(int port, const std::string& request) {
  int fd = -1;
  try {
    fd = testsupport::connectTo(static_cast<uint16_t>(port));
  } catch (const std::runtime_error&) {
    return 0;
  }
  size_t total = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    std::string answer;
    char buffer[5000];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
    total = answer.size();
  }
  ::close(fd);
  return total;
}

double perSecond(long count, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return seconds > 0 ? count / seconds : 0;
}

double clientRate(const std::string& servlet, double seconds) {
  long count = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    zam::info::ServletConnection connection(servlet, 1);
    std::string response;
    connection.connect("ping", response);
    ++count;
  }
  return perSecond(count, start);
}

double floorRate(int port, double seconds) {
  const std::string request = "GET /telo/ping?connectionId=1 HTTP/1.1\r\nCache-Control: "
                              "no-cache\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  long count = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    bareGet(port, request);
    ++count;
  }
  return perSecond(count, start);
}

std::string chunked(const std::string& body, size_t chunk) {
  char size[32];
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += chunk) {
    const std::string piece = body.substr(at, chunk);
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // No proxy and no site scripts: the exchange alone is measured.
  ::unsetenv("http_proxy");
  ::setenv("TELO_PROPS", "/nonexistent", 0);

  const std::string smallBody(200, 's');
  const std::string largeBody(1 << 20, 'l');
  struct Phase {
    const char* name;
    std::string answer;
  } phases[] = {
      {"200-byte answer", "HTTP/1.1 200 OK\r\nContent-Length: 200\r\nConnection: close\r\n\r\n" +
                              smallBody},
      {"1 MiB chunked answer", chunked(largeBody, 16384)},
  };

  std::printf("transport_bench: %.1f s per phase, %d rounds\n", seconds, rounds);
  for (const Phase& phase : phases) {
    CannedServer server(phase.answer);
    const std::string servlet = "http://127.0.0.1:" + std::to_string(server.port()) + "/telo";
    double client = 0, floor = 0;
    try {
      for (int r = 0; r < rounds; ++r) {
        floor += floorRate(server.port(), seconds / rounds);
        client += clientRate(servlet, seconds / rounds);
      }
    } catch (const zam::info::TELOException& e) {
      std::fprintf(stderr, "exchange failed: %s\n", e.what());
      return 1;
    }
    std::printf("  %-22s floor %8.0f/s  client %8.0f/s  client / floor %5.1f %%\n", phase.name,
                floor / rounds, client / rounds, 100.0 * client / (floor > 0 ? floor : 1));
  }
  return 0;
}
