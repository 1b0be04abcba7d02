// A TLS client connection over the socket of a PlainChannel, as a byte
// stream.
//
// The channel owns its TLS connection object (and the socket BIO under it);
// the socket stays the PlainChannel's, which must outlive this channel. The
// server is checked against the host it was asked for (the verification
// callbacks of the context); a host name, not an address literal, is also
// sent as the server name. While the channel exists SIGPIPE is held back
// from the thread, so that a peer that has gone gives a write error instead
// of a signal that ends the process.
#pragma once

#include <signal.h>

#include <memory>
#include <string>

#include <zaminfo/transport/ByteStream.h>

struct ssl_st;
struct ssl_ctx_st;

namespace zam {
namespace info {

class PlainChannel;

class TlsChannel : public ByteStream {
 public:
  // Builds the connection object over socket for the server `host` (an
  // address literal without brackets, or a name). Throws "Function
  // unexpectedly returned a null pointer  SSL_new()" or "... 
  // BIO_new_socket()" when the library cannot provide them.
  TlsChannel(ssl_ctx_st* context, PlainChannel& socket, const std::string& host,
             const APILogging& log);
  ~TlsChannel() override;

  // Runs the handshake before the deadline. Returns true when it
  // succeeded; otherwise false, with the TLS error code in `code` and the
  // library's errors still queued for the caller's report. A deadline that
  // passes throws "SSL Connect failed: Connection timed out".
  bool handshake(const Deadline& deadline, int& code);

  // Failures: "Write failed: " / "Read failed: " and the TLS error text, the
  // TLS connection shut down; a deadline that passes says "Connection timed
  // out". A clean end of the answer (a close without the TLS closing
  // message counts as one) reads as 0.
  size_t writeSome(const char* data, size_t size, const Deadline& deadline) override;
  size_t readSome(char* buffer, size_t size, const Deadline& deadline) override;

  // Ends the TLS connection after a complete answer; a shutdown that does
  // not complete is logged, not a failure.
  void shutdown();

  ssl_st* connection() const { return ssl.get(); }

  // The name of a TLS error code, with the library's reason when it queued
  // one.
  static std::string describeError(int code);

 private:
  struct SslFree {
    void operator()(ssl_st* ssl) const;
  };
  // Waits as the library asks after an SSL_ERROR_WANT_READ or _WRITE code;
  // false for any other code, or when the deadline passes first.
  bool waitAsAsked(int code, const Deadline& deadline, bool& timedOut) const;
  // Shuts the connection down and throws failure (MSG132 or MSG133), ": "
  // and the error's text; step ("write", "read") names it in the log.
  [[noreturn]] void fail(const std::string& failure, const char* step, int code, bool timedOut);

  // Holds SIGPIPE back from this thread for its lifetime; a SIGPIPE raised
  // meanwhile is taken back before the mask is restored, unless one was
  // already pending for someone else. First member: in place before the
  // library is used, also when the constructor throws.
  class SigpipeHold {
   public:
    SigpipeHold();
    ~SigpipeHold();
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;

   private:
    sigset_t previous;
    bool blocked = false;
    bool wasPending = false;
  };

  SigpipeHold sigpipeHold;
  std::unique_ptr<ssl_st, SslFree> ssl;
  int fd;
  std::string host;  // the verification callback reads it during the handshake
};

}  // namespace info
}  // namespace zam
