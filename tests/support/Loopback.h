// TCP on the loopback interface, the one way the tests and the benchmarks
// open a listener or a connection of their own: every descriptor is
// close-on-exec (children started by a test must not hold it), belongs to
// the caller, and every failure is a std::runtime_error naming the step.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// How loopbackSocket() binds and listens.
struct Listening {
  int backlog = 16;
  uint16_t port = 0;          // 0: a free port the kernel picks
  bool ipv6 = false;          // ::1 instead of 127.0.0.1
  bool nonBlocking = false;   // accept() returns at once when nobody waits
  bool reuseAddress = false;  // SO_REUSEADDR, for a port bound again soon
  bool listen = true;         // false: bound only, so connecting is refused
                              // and no other socket takes the port meanwhile
};

// A socket bound to the loopback address and (unless told) listening.
int loopbackSocket(const Listening& how = Listening());

// The local port a socket is bound to.
uint16_t localPort(int fd);

// A port that was free on 127.0.0.1 a moment ago, as the kernel hands one
// out for port 0 (for a server that must be told its port); 0 when none.
uint16_t freeLoopbackPort();

// A connection to 127.0.0.1:port, made from the local address from (any
// of 127/8) when one is given.
int connectTo(uint16_t port, const std::string& from = "");

// A non-blocking socket whose connection to 127.0.0.1:port is under way:
// pending is true when connect() has not completed yet (EINPROGRESS); a
// connection refused at once is not pending.
int startConnecting(uint16_t port, bool& pending);

// Whether something accepts connections on 127.0.0.1:port now.
bool acceptsConnections(uint16_t port);

}  // namespace testsupport
