// A byte stream over a connected TCP socket, and the socket's one owner.
//
// The socket is in non-blocking mode so that every wait can be bounded by
// a deadline; it is closed when the channel is destroyed, on every way out
// of an exchange. A TlsChannel runs over the same socket and
// leaves it to this owner.
#pragma once

#include <zaminfo/transport/ByteStream.h>

namespace zam {
namespace info {

class PlainChannel : public ByteStream {
 public:
  // Takes ownership of fd, a connected stream socket.
  // REQUIRES: fd is non-blocking (ServletConnection::tcpConnect makes it
  // so); not switched here, which would cost two system calls a command.
  PlainChannel(int fd, const APILogging& log);
  ~PlainChannel() override;

  int descriptor() const { return fd; }

  // Failures: "Write failed" / "Read failed" alone, as the system gives
  // no more to say; a deadline that passes adds ": Connection timed out".
  size_t writeSome(const char* data, size_t size, const Deadline& deadline) override;
  size_t readSome(char* buffer, size_t size, const Deadline& deadline) override;

 private:
  int fd;
};

}  // namespace info
}  // namespace zam
