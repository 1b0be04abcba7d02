/*
 * Buffers both directions of one socket, with or without TLS. Reads are served from a fixed
 * buffer, which fill() reloads from the socket only once it is empty, charging each load to the
 * read budget. Writes gather in a string that flush() passes to send(), so a caller must flush
 * after its last write or the tail stays unsent. Once a send fails, the stream refuses further
 * output.
 */
#include "ConnectionStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>

namespace telod {

namespace {

// For a family other than IPv4 or IPv6, ip becomes empty and port keeps the caller's value, which
// both callers preset to 0.
void addressOf(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

}  // namespace

ConnectionStream::ConnectionStream(int fd, SSL* ssl, size_t readBudget,
                                   Clock::time_point deadline, int waitMillis)
    : fd_(fd), ssl_(ssl), budget_(readBudget), deadline_(deadline), waitMillis_(waitMillis) {}

// False means time-out or poll failure. A hang-up or socket error also counts as ready, so the
// recv or send that follows reports it.
bool ConnectionStream::wait(short events) const {
  pollfd ready{fd_, events, 0};
  int rc;
  do {
    rc = ::poll(&ready, 1, waitMillis_);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool ConnectionStream::waitBefore(short events, Clock::time_point deadline) const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The count is cut to whole milliseconds, so less than one left already counts as expired.
  if (left <= 0) return false;
  pollfd ready{fd_, events, 0};
  int rc;
  do {
    // With 300 ms left and a waitMillis_ of 5000, this polls for 300.
    rc = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, waitMillis_)));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool ConnectionStream::is_readable() const {
  if (begin_ < end_) return true;
  // Bytes OpenSSL has already decrypted no longer show on the socket, so poll alone would miss
  // them.
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
  return wait(POLLIN);
}

bool ConnectionStream::is_writable() const { return wait(POLLOUT); }

// Must run only with the buffer used up, since it overwrites it from the start. Returns 0 at the
// end of input or budget, -1 on error or time-out. With a budget of 5000, full loads take 4096,
// then 904, and the next call returns 0.
ssize_t ConnectionStream::fill() {
  if (budget_ == 0) return 0;
  if (Clock::now() > deadline_) return -1;
  const size_t want = std::min(sizeof buffer_, budget_);
  ssize_t n;
  if (ssl_ != nullptr) {
    // A blocking SSL_read would wait for a whole record however slowly its
    // bytes come; on the non-blocking socket each wait is bounded and the
    // deadline holds within a record too.
    for (;;) {
      // SSL_get_error also consults the thread's error queue, where a stale entry would distort
      // its verdict.
      ERR_clear_error();
      const int rc = SSL_read(ssl_, buffer_, static_cast<int>(want));
      if (rc > 0) {
        n = rc;
        break;
      }
      const int error = SSL_get_error(ssl_, rc);
      if (error == SSL_ERROR_ZERO_RETURN) {
        n = 0;
        break;
      }
      // A TLS read may need to write first, so the wait follows the direction OpenSSL asks for.
      if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
          !waitBefore(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) {
        n = -1;
        break;
      }
    }
  } else {
    if (!wait(POLLIN)) return -1;
    do {
      n = ::recv(fd_, buffer_, want, 0);
    } while (n < 0 && errno == EINTR);
  }
  if (n > 0) {
    budget_ -= static_cast<size_t>(n);
    begin_ = 0;
    end_ = static_cast<size_t>(n);
  }
  return n;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (begin_ == end_) {
    const ssize_t n = fill();
    if (n <= 0) return n;
  }
  const size_t count = std::min(size, end_ - begin_);
  std::memcpy(ptr, buffer_ + begin_, count);
  begin_ += count;
  return static_cast<ssize_t>(count);
}

namespace {
// Gathered output past this size is sent at once.
constexpr size_t kOutputLimit = 64 * 1024;
}  // namespace

// Returning size means accepted, not sent; a failure may surface only in a later write() or
// flush().
ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (failed_) return -1;
  output_.append(ptr, size);
  if (output_.size() >= kOutputLimit && !flush()) return -1;
  return static_cast<ssize_t>(size);
}

bool ConnectionStream::flush() {
  size_t sent = 0;
  while (!failed_ && sent < output_.size()) {
    const ssize_t n = send(output_.data() + sent, output_.size() - sent);
    // Treating 0 as failure too keeps the loop from spinning without progress.
    if (n <= 0) {
      failed_ = true;
    } else {
      sent += static_cast<size_t>(n);
    }
  }
  output_.clear();
  return !failed_;
}

ssize_t ConnectionStream::send(const char* ptr, size_t size) {
  if (size == 0) return 0;
  if (ssl_ != nullptr) {
    for (;;) {
      ERR_clear_error();
      // SSL_write takes an int length, hence the cap; flush() loops over whatever remains.
      const int rc = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (rc > 0) return rc;
      const int error = SSL_get_error(ssl_, rc);
      if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
          !wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
        return -1;
      }
    }
  }
  if (!wait(POLLOUT)) return -1;
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which by default ends
    // the process.
    n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // If the lookup fails, port is 0 and ip is left untouched.
  port = 0;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    addressOf(address, ip, port);
  }
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  port = 0;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    addressOf(address, ip, port);
  }
}

}  // namespace telod
