/*
 * Speaks HTTP to a local server over raw sockets, so that a test controls the exact bytes, their
 * division into pieces and the pauses between. get() builds a plain request and passes it to
 * exchange(), which sends and reads in one poll loop until the server closes, an error occurs or
 * the time runs out; parseAnswer() then splits what came.
 */
#include "support/HttpProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <zaminfo/transport/ServletConnection.h>

namespace servicetest {

HttpAnswer parseAnswer(const std::string& raw) {
  HttpAnswer answer;
  answer.raw = raw;
  // The status is the three digits after the 9 characters of "HTTP/1.1 ", hence at least 12 in
  // all. Any other start leaves the status at its initial value.
  if (answer.raw.compare(0, 9, "HTTP/1.1 ") == 0 && answer.raw.size() >= 12) {
    answer.status = std::atoi(answer.raw.substr(9, 3).c_str());
  }
  const size_t blank = answer.raw.find("\r\n\r\n");
  // The body is the bytes as received; a chunked one is not decoded.
  if (blank != std::string::npos) answer.body = answer.raw.substr(blank + 4);
  return answer;
}

HttpAnswer exchange(uint16_t port, const std::string& bytes, const Sending& how) {
  using Clock = std::chrono::steady_clock;
  const int fd = connectTo(port, how.from);
  // Each piece leaves in a segment of its own.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  HttpAnswer answer;
  size_t sent = 0;
  size_t piece = 0;  // cuts passed
  Clock::time_point resume;  // the next piece leaves no earlier
  // Sending and reading interleave: a server that answers before it has
  // read everything (a refused oversized request) must not deadlock us.
  char buffer[65536];
  bool done = false;
  while (!done) {
    // A cut is passed once its bytes are sent and the pause is over. With cuts 4 and 10 in 20
    // bytes, the pieces are 4, 6 and 10 bytes long.
    while (piece < how.cuts.size() && how.cuts[piece] <= sent && sent < bytes.size() &&
           Clock::now() >= resume) {
      ++piece;
    }
    const size_t end = piece < how.cuts.size() ? std::min(how.cuts[piece], bytes.size()) : bytes.size();
    const bool pausing = sent == end && sent < bytes.size();
    int timeout = 20000;
    if (pausing) {
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(resume - Clock::now()).count());
      // A pause that has just run out could give 0 or less, and a negative timeout would make poll
      // wait without limit.
      timeout = std::max(timeout, 1);
    }
    // Writing is asked for only when the current piece has bytes left; otherwise a writable socket
    // would wake poll at once throughout the pause.
    pollfd events{fd, static_cast<short>(POLLIN | (sent < end ? POLLOUT : 0)), 0};
    const int ready = ::poll(&events, 1, timeout);
    if (ready < 0 || (ready == 0 && !pausing)) break;
    if (ready == 0) continue;
    if (events.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        done = true;
      } else {
        answer.raw.append(buffer, static_cast<size_t>(n));
      }
    } else if (events.revents & POLLOUT) {
      const ssize_t n = ::send(fd, bytes.data() + sent, end - sent, MSG_NOSIGNAL);
      // A failed send counts as everything sent, so the loop goes on to read an answer the server
      // may have given before it stopped listening.
      sent = n <= 0 ? bytes.size() : sent + static_cast<size_t>(n);
      if (sent == end) resume = Clock::now() + std::chrono::milliseconds(how.pauseMs);
      // All is said: the end of our side tells the server that an
      // incomplete request will stay incomplete.
      if (sent == bytes.size()) ::shutdown(fd, SHUT_WR);
    }
  }
  ::close(fd);
  return parseAnswer(answer.raw);
}

HttpAnswer get(uint16_t port, const std::string& target, const char* from) {
  // "Connection: close" makes the server end the connection, which is how exchange() knows the
  // answer is complete.
  return exchange(port,
                  "GET " + target + " HTTP/1.1\r\nCache-Control: no-cache\r\nHost: 127.0.0.1:" +
                      std::to_string(port) + "\r\nAccept: */*\r\nConnection: close\r\n\r\n",
                  [from] {
                    Sending how;
                    if (from != nullptr) how.from = from;
                    return how;
                  }());
}

SilentConnection::SilentConnection(uint16_t port) : fd_(connectTo(port)) {}
SilentConnection::~SilentConnection() { ::close(fd_); }

std::string escape(const std::string& value) {
  // The client library's own escaping, as it sends every parameter.
  static const std::string prefix = "http://127.0.0.1/?v=";
  zam::info::ServletConnection connection("http://127.0.0.1/");
  connection.addParameter("v", value);
  return connection.toString().substr(prefix.size());
}

std::string reportMessage(const std::string& body) {
  const size_t start = body.find("<message>");
  const size_t end = body.find("</message>");
  if (body.find("<XMLException type=\"") == std::string::npos || start == std::string::npos ||
      end == std::string::npos) {
    return "";
  }
  std::string text = body.substr(start + 9, end - start - 9);
  // Undo the escaping of the few characters the tests put in messages.
  const std::pair<const char*, const char*> entities[] = {
      {"&apos;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  // "&amp;" has to come last: "&amp;lt;" then ends as the literal "&lt;", whereas undoing it first
  // would turn it into "<".
  for (const auto& entity : entities) {
    for (size_t at; (at = text.find(entity.first)) != std::string::npos;) {
      text.replace(at, std::string(entity.first).size(), entity.second);
    }
  }
  return text;
}

// Sends one byte per pause, so 10 bytes at 100 ms take about a second. The wait doubles as the
// check for a close; data from the server is read and thrown away. False means that all bytes were
// sent, and a close after the last one goes unnoticed. The descriptor stays open for the caller.
bool droppedWhileTrickling(int fd, const std::string& bytes, int pauseMs) {
  for (char byte : bytes) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, pauseMs) > 0) {
      char sink[4096];
      if (::recv(fd, sink, sizeof sink, 0) <= 0) return true;
    }
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return true;
  }
  return false;
}

}  // namespace servicetest
