// The medium under one HTTP exchange: a connected byte stream, plain over a
// socket (PlainChannel) or TLS over the same socket (TlsChannel).
//
// Subclasses give the two primitives, writeSome and readSome; the request is
// sent and the answer received by writeAll and readToEnd, written once here
// for every medium, so that the answer's size limits and the time-outs hold
// alike over plain HTTP, through a proxy and over TLS. Tests put a stream of
// their own under these two algorithms to inject failures.
//
// Every failure is a TELOException whose message begins with "Write failed"
// or "Read failed". Not thread-safe: one exchange at a time.
#pragma once

#include <cstddef>
#include <string>

#include <zaminfo/transport/Deadline.h>

namespace zam {
namespace info {

class APILogging;

class ByteStream {
 public:
  // The largest header section accepted, blank line included.
  static constexpr size_t MAX_HEADER_BYTES = 64 * 1024;
  // The largest answer accepted, counted after the header section.
  static constexpr size_t MAX_ANSWER_BYTES = 16 * 1024 * 1024;
  // Each read takes at most this much of the answer.
  static constexpr size_t READ_SIZE = 5000;

  // `log` (the exchange's logger) must outlive the stream; `writeCall` names
  // the primitive in the success line of writeAll ("write()", "SSL_write()").
  ByteStream(const APILogging& log, const char* writeCall) : log(log), writeCall(writeCall) {}
  virtual ~ByteStream();
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Sends at least one and at most size bytes of data (size > 0) before the
  // deadline and returns how many; throws "Write failed..." otherwise.
  virtual size_t writeSome(const char* data, size_t size, const Deadline& deadline) = 0;
  // Receives at most size bytes into buffer before the deadline and returns
  // how many; 0 means the peer has ended the answer. Throws "Read failed...".
  virtual size_t readSome(char* buffer, size_t size, const Deadline& deadline) = 0;

  // Sends all of data before the deadline.
  void writeAll(const std::string& data, const Deadline& deadline);

  // Reads to the end of the answer before the deadline. The header section
  // (up to and including the first blank line, "\r\n\r\n") goes to header,
  // the rest to body; an answer without a blank line is all body, header
  // empty. Throws "Read failed: header section larger than ..." or "Read
  // failed: answer larger than ..." beyond the limits above, having read
  // no more than a read past them.
  void readToEnd(std::string& header, std::string& body, const Deadline& deadline);

  // "Write failed: Connection timed out", "Read failed: Connection timed out".
  static std::string timedOut(const std::string& failure);

  // Waits until fd is ready for events (POLLIN, POLLOUT); false when the
  // deadline passes first. Interrupted waits go on with the time left.
  // Also the bounded wait of a non-blocking connect.
  static bool waitFor(int fd, short events, const Deadline& deadline);

 protected:
  const APILogging& log;

 private:
  const char* writeCall;
};

}  // namespace info
}  // namespace zam
