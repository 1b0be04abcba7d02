// A TLS client connection over the socket of a PlainChannel, as a byte
// stream.
//
// The channel owns its TLS connection object (and the socket BIO under it);
// the socket stays the PlainChannel's, which must outlive this channel. The
// server is checked against the host it was asked for (the verification
// callbacks of the context); a host name, not an address literal, is also
// sent as the server name. The library reaches the socket through the
// channel's own BIO, which sends with MSG_NOSIGNAL: a peer that has gone
// gives a write error, never a SIGPIPE that ends the process, and the
// thread's signal mask is left alone.
#pragma once

#include <memory>
#include <string>

#include <zaminfo/transport/ByteStream.h>

struct bio_st;
struct bio_method_st;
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

  // The socket as the library's BIO sees it (the BIO's data). Declared
  // before the connection object, which frees its BIO, so that it outlives
  // it.
  struct Socket {
    int fd = -1;
    bool eof = false;  // the peer ended the TCP stream
  };
  // The BIO method (made once, kept for the process) and its calls.
  static bio_method_st* socketMethod();
  static int socketWrite(bio_st* bio, const char* data, int size);
  static int socketRead(bio_st* bio, char* buffer, int size);
  static long socketControl(bio_st* bio, int command, long number, void* pointer);

  Socket socket_;
  std::unique_ptr<ssl_st, SslFree> ssl;
  int fd;
  std::string host;  // the verification callback reads it during the handshake
};

}  // namespace info
}  // namespace zam
