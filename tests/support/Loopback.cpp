/*
 * Opens stream sockets on the loopback interface, for listeners and for clients, and hands back
 * plain descriptors. Both sides fill their address through one helper, whose result is the length
 * bind() and connect() need for that family. loopbackSocket() and connectTo() close their
 * descriptor before they throw, while startConnecting() returns its own whatever connect() said.
 */
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// The loopback address and port as a socket address of the family wanted.
socklen_t loopbackAddress(sockaddr_storage& address, uint16_t port, bool ipv6) {
  // Zeroing clears the fields not set below, such as the IPv6 scope id.
  address = sockaddr_storage{};
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
    return sizeof *in6;
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
  in4->sin_family = AF_INET;
  in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in4->sin_port = htons(port);
  return sizeof *in4;
}

[[noreturn]] void fail(int fd, const std::string& step) {
  // Copied before close(), which may change errno and so lose the reason.
  const std::string reason = std::strerror(errno);
  if (fd >= 0) ::close(fd);
  throw std::runtime_error(step + " failed: " + reason);
}

}  // namespace

int loopbackSocket(const Listening& how) {
  const int type = SOCK_STREAM | SOCK_CLOEXEC | (how.nonBlocking ? SOCK_NONBLOCK : 0);
  const int fd = ::socket(how.ipv6 ? AF_INET6 : AF_INET, type, 0);
  if (fd < 0) fail(fd, "socket");
  if (how.reuseAddress) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_storage address;
  const socklen_t length = loopbackAddress(address, how.port, how.ipv6);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    fail(fd, std::string("bind to ") + (how.ipv6 ? "[::1]" : "127.0.0.1") + ":" +
                 std::to_string(how.port));
  }
  if (how.listen && ::listen(fd, how.backlog) != 0) fail(fd, "listen");
  return fd;
}

uint16_t localPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("getsockname failed: ") + std::strerror(errno));
  }
  // The port lies at a place that depends on the family and is in network byte order; for a socket
  // bound to port 0 it is the one the kernel picked.
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

uint16_t freeLoopbackPort() {
  try {
    Listening bound;
    // Binding alone makes the kernel choose a port. It is given up again by the close() below, so
    // another process may take it before the caller binds.
    bound.listen = false;
    const int fd = loopbackSocket(bound);
    const uint16_t port = localPort(fd);
    ::close(fd);
    return port;
  } catch (const std::runtime_error&) {
    return 0;
  }
}

int connectTo(uint16_t port, const std::string& from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (!from.empty()) {
    // The port stays 0: bind() fixes only the source address, and the kernel picks the source
    // port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot bind to " + from);
    }
  }
  sockaddr_storage address;
  const socklen_t length = loopbackAddress(address, port, false);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

int startConnecting(uint16_t port, bool& pending) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_storage address;
  const socklen_t length = loopbackAddress(address, port, false);
  pending = false;
  // errno counts only after connect() has failed, since a success leaves an older value in it. A
  // connection completed at once is therefore not pending either.
  pending = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno == EINPROGRESS;
  return fd;
}

// Makes a real connection and drops it, so the listener sees a client that sends nothing: a
// LoopbackServer records it as an empty request.
bool acceptsConnections(uint16_t port) {
  try {
    ::close(connectTo(port));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace testsupport
