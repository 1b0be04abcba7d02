#include <zaminfo/transport/TlsChannel.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <zaminfo/common/APILogging.h>
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>
#include <zaminfo/tls/SSLVerifyCallback.h>
#include <zaminfo/transport/ParsedURL.h>
#include <zaminfo/transport/PlainChannel.h>

namespace zam {
namespace info {

void TlsChannel::SslFree::operator()(ssl_st* connection) const { SSL_free(connection); }

// The library's own socket BIO writes with write(2), which raises SIGPIPE
// when the peer has gone; holding the signal back around every exchange
// took four system calls. This one sends with MSG_NOSIGNAL instead.
BIO_METHOD* TlsChannel::socketMethod() {
  static BIO_METHOD* const method = [] {
    const int index = BIO_get_new_index();
    if (index == -1) return static_cast<BIO_METHOD*>(nullptr);
    BIO_METHOD* m = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "tarnmin socket");
    if (m != nullptr && (BIO_meth_set_write(m, socketWrite) != 1 ||
                         BIO_meth_set_read(m, socketRead) != 1 ||
                         BIO_meth_set_ctrl(m, socketControl) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

int TlsChannel::socketWrite(BIO* bio, const char* data, int size) {
  const Socket& socket = *static_cast<const Socket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  ssize_t sent;
  do {
    sent = ::send(socket.fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int TlsChannel::socketRead(BIO* bio, char* buffer, int size) {
  Socket& socket = *static_cast<Socket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  ssize_t n;
  do {
    n = ::recv(socket.fd, buffer, static_cast<size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) socket.eof = true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long TlsChannel::socketControl(BIO* bio, int command, long, void*) {
  const Socket& socket = *static_cast<const Socket*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;  // every write is sent at once
    // Tells the library a clean end from a failed read: with
    // SSL_OP_IGNORE_UNEXPECTED_EOF a close without the closing message
    // ends the answer.
    case BIO_CTRL_EOF: return socket.eof ? 1 : 0;
    default: return 0;
  }
}

TlsChannel::TlsChannel(ssl_ctx_st* context, PlainChannel& socket, const std::string& host,
                       const APILogging& log)
    : ByteStream(log, "SSL_write()"), fd(socket.descriptor()), host(host) {
  socket_.fd = fd;
  ssl.reset(SSL_new(context));
  if (!ssl) throw TELOException(MsgCat::MSG129 + " SSL_new()");
  log.debug("Created new SSL object");
  BIO_METHOD* const method = socketMethod();  // null only when the library ran out of memory
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) throw TELOException(MsgCat::MSG129 + " BIO_new_socket()");
  BIO_set_data(bio, &socket_);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl.get(), bio, bio);  // the connection object owns the BIO now

  // The server must prove it is the host asked for. SNI is for names only:
  // an address literal is not a valid server name.
  SSLVerifyCallback::setExpectedHost(ssl.get(), this->host.c_str());
  if (!ParsedURL::isAddressLiteral(this->host)) {
    SSL_set_tlsext_host_name(ssl.get(), this->host.c_str());
  }
}

TlsChannel::~TlsChannel() {
  ssl.reset();
  ERR_clear_error();
}

bool TlsChannel::waitAsAsked(int code, const Deadline& deadline, bool& timedOut) const {
  timedOut = false;
  if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) return false;
  if (waitFor(fd, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
    return true;
  }
  timedOut = true;
  return false;
}

bool TlsChannel::handshake(const Deadline& deadline, int& code) {
  for (;;) {
    // SSL_get_error judges by the queue: only this handshake's errors count.
    ERR_clear_error();
    const int result = SSL_connect(ssl.get());
    if (result > 0) return true;
    code = SSL_get_error(ssl.get(), result);
    bool timedOut = false;
    if (waitAsAsked(code, deadline, timedOut)) continue;
    // A silent peer is not a failed handshake: no retry, no new context.
    if (timedOut) throw TELOException(ByteStream::timedOut(MsgCat::MSG130));
    return false;
  }
}

size_t TlsChannel::writeSome(const char* data, size_t size, const Deadline& deadline) {
  // The whole request in one SSL_write: without partial writes the library
  // sends all of it, and a retry after WANT_WRITE repeats the same call.
  const int length = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  for (;;) {
    ERR_clear_error();
    const int written = SSL_write(ssl.get(), data, length);
    if (written > 0) return static_cast<size_t>(written);
    const int code = SSL_get_error(ssl.get(), written);
    bool timedOut = false;
    if (waitAsAsked(code, deadline, timedOut)) continue;
    fail(MsgCat::MSG132, "write", code, timedOut);
  }
}

size_t TlsChannel::readSome(char* buffer, size_t size, const Deadline& deadline) {
  const int length = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl.get(), buffer, length);
    if (n > 0) {
      log.debug("Read %d bytes", n);
      return static_cast<size_t>(n);
    }
    // Only a clean end ends the answer; an error, such as a TLS 1.3 server
    // refusing the client's credential, is a failed read, not an empty
    // answer.
    const int code = SSL_get_error(ssl.get(), n);
    if (code == SSL_ERROR_ZERO_RETURN) return 0;
    bool timedOut = false;
    if (waitAsAsked(code, deadline, timedOut)) continue;
    fail(MsgCat::MSG133, "read", code, timedOut);
  }
}

void TlsChannel::fail(const std::string& failure, const char* step, int code, bool timedOut) {
  // Described before the shutdown, which may queue errors of its own.
  const std::string message =
      timedOut ? ByteStream::timedOut(failure) : failure + ": " + describeError(code);
  if (!timedOut) log.debug("SSL %s failed with status of %d", step, code);
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  throw TELOException(message);
}

void TlsChannel::shutdown() {
  const int result = SSL_shutdown(ssl.get());
  if (result != 1) log.debug("SSL_shutdown failed with status %d", result);
  ERR_clear_error();
}

std::string TlsChannel::describeError(int code) {
  std::string text;
  switch (code) {
    case SSL_ERROR_NONE: text = "SSL_ERROR_NONE"; break;
    case SSL_ERROR_ZERO_RETURN: text = "SSL_ERROR_ZERO_RETURN"; break;
    case SSL_ERROR_WANT_READ: text = "SSL_ERROR_WANT_READ"; break;
    case SSL_ERROR_WANT_WRITE: text = "SSL_ERROR_WANT_WRITE"; break;
    case SSL_ERROR_SYSCALL: text = "SSL_ERROR_SYSCALL"; break;
    case SSL_ERROR_SSL: text = "SSL_ERROR_SSL"; break;
    default: text = "SSL error " + std::to_string(code); break;
  }
  const unsigned long queued = ERR_peek_last_error();
  if (queued != 0) {
    const char* reason = ERR_reason_error_string(queued);
    text += std::string(" (") + (reason != nullptr ? reason : "unknown reason") + ")";
  } else if (code == SSL_ERROR_SYSCALL) {
    text += errno != 0 ? std::string(" (") + std::strerror(errno) + ")"
                       : std::string(" (connection closed by peer)");
  }
  return text;
}

}  // namespace info
}  // namespace zam
