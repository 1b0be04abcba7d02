// Plain HTTP/1.1 exchanges with the service over raw sockets on 127.0.0.1,
// as the client library makes them (one GET, "Connection: close", read to
// the end), plus the misbehaving kinds a test needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/Loopback.h"

namespace servicetest {

struct HttpAnswer {
  int status = 0;     // 0 when no status line came back
  std::string body;   // after the blank line
  std::string raw;
};

// How exchange() sends its bytes.
struct Sending {
  std::string from;          // local address to connect from (any of 127/8); "" for any
  std::vector<size_t> cuts;  // ascending offsets where one write ends and the next begins
  int pauseMs = 30;          // between writes, so that the service reads each on its own
};

// Sends bytes as they are, ends the sending side, and reads until the
// server closes (or 20 s).
HttpAnswer exchange(uint16_t port, const std::string& bytes, const Sending& how = Sending());
// GET target with the client library's header.
HttpAnswer get(uint16_t port, const std::string& target, const char* from = nullptr);

// The support library's one loopback connect, for the probes' users.
using testsupport::connectTo;
// Sends bytes on fd one at a time, pauseMs apart, reading whatever comes
// back; true when the service ends the connection before the last byte.
bool droppedWhileTrickling(int fd, const std::string& bytes, int pauseMs = 200);
// Splits raw answer bytes into status and body.
HttpAnswer parseAnswer(const std::string& raw);

// A connection that is opened and left silent; closed by the destructor.
class SilentConnection {
 public:
  explicit SilentConnection(uint16_t port);
  ~SilentConnection();
  SilentConnection(const SilentConnection&) = delete;
  SilentConnection& operator=(const SilentConnection&) = delete;

 private:
  int fd_ = -1;
};

// The text of an exception report's message (the few entities the tests
// use undone), or "" when the answer is no report.
std::string reportMessage(const std::string& body);

// Percent-escapes as the client library does (through ServletConnection):
// only "." and ASCII letters and digits pass.
std::string escape(const std::string& value);

}  // namespace servicetest
