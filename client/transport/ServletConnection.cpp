#include <zaminfo/transport/ServletConnection.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <zaminfo/common/Environment.h>
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>
#include <zaminfo/tls/SSLContext.h>
#include <zaminfo/tls/SSLSessionCache.h>
#include <zaminfo/tls/SSLVerifyCallback.h>
#include <zaminfo/transport/ParsedURL.h>

namespace zam {
namespace info {

const APILogging ServletConnection::cat{"ServletConnection"};
SSLContext ServletConnection::sslContext;

namespace {
// Seconds; 0 is no time-out. Relaxed order: the value is a setting, read
// once per exchange, with nothing else published through it.
std::atomic<double> defaultTimeoutSeconds{0.0};
}  // namespace

void ServletConnection::setDefaultTimeout(double seconds) {
  const bool usable = seconds > 0 && seconds <= 1e9;  // false for NaN too
  defaultTimeoutSeconds.store(usable ? seconds : 0.0, std::memory_order_relaxed);
}

double ServletConnection::getDefaultTimeout() {
  return defaultTimeoutSeconds.load(std::memory_order_relaxed);
}

namespace {

// Each read takes at most this much of the answer.
constexpr size_t kReadSize = 5000;

// A socket owned by one exchange: closed when the exchange ends, whether it
// returns or throws. The descriptor may be replaced (the TLS handshake opens
// a second connection when the first fails), so it is reachable by reference.
struct OwnedSocket {
  explicit OwnedSocket(int fd) : fd(fd) {}
  ~OwnedSocket() {
    if (fd >= 0) ::close(fd);
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  int fd;
};

struct AddrinfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// The integer at the start of text, read as atoi reads it. strtol is used
// because atoi's result on overflow is undefined; an out-of-range value
// saturates instead.
int leadingInteger(const std::string& text) {
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

ServletConnection::ServletConnection(std::string servletURL)
    : errors(cat), servletURL(std::move(servletURL)) {
  cat.debug("Entering ServletConnection constructor for " + this->servletURL);
  checkURL();
  cat.debug("Exiting constructor for " + this->servletURL);
}

ServletConnection::ServletConnection(std::string servletURL, int connectionId)
    : errors(cat), connectionId(connectionId), servletURL(std::move(servletURL)) {
  cat.debug("Entering constructor %s, %i", this->servletURL.c_str(), connectionId);
  checkURL();
  addParameter("connectionId", connectionId);
  cat.debug("Exiting constructor");
}

ServletConnection::ServletConnection(const ServletConnection& other) = default;

ServletConnection& ServletConnection::operator=(const ServletConnection& other) = default;

ServletConnection::~ServletConnection() { cat.debug("destructor"); }

void ServletConnection::checkURL() const {
  const char* url = servletURL.c_str();
  const bool http = strncasecmp(url, "http://", 7) == 0;
  const bool https = strncasecmp(url, "https://", 8) == 0;
  if (servletURL.size() <= 8 || !(http || https)) {
    throw TELOException(MsgCat::MSG7 + servletURL);
  }
}

void ServletConnection::addParameter(const std::string& name, const std::string& value) {
  cat.debug("%s %s %s", "Entering addParameter string string:", name.c_str(), value.c_str());
  static const char kUnreserved[] =
      ".0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(value.size() * 3);
  for (const char c : value) {
    // memchr, not strchr: the zero byte must be escaped, not matched against
    // the terminator of the table.
    if (c != '\0' && std::memchr(kUnreserved, c, sizeof kUnreserved - 1) != nullptr) {
      escaped += c;
    } else {
      const unsigned char byte = static_cast<unsigned char>(c);
      escaped += '%';
      escaped += kHex[byte / 16];
      escaped += kHex[byte % 16];
    }
  }
  if (name == "connectionId") connectionId = leadingInteger(value);
  parameters += parameters.empty() ? "?" : "&";
  parameters += name;
  parameters += '=';
  parameters += escaped;
  cat.debug("Exiting addParameter string string");
}

void ServletConnection::addParameter(const std::string& name, const char* value) {
  cat.debug("Entering addParameter string char*");
  // A null pointer is taken as no characters rather than dereferenced.
  addParameter(name, std::string(value != nullptr ? value : ""));
  cat.debug("Exiting addParameter string char*");
}

void ServletConnection::addParameter(const std::string& name, int value) {
  cat.debug("Entering addParameter string int");
  char text[19];
  std::snprintf(text, sizeof text, "%i", value);
  addParameter(name, std::string(text));
  cat.debug("Exiting addParameter string int");
}

void ServletConnection::addParameter(const std::string& name, long value) {
  cat.debug("Entering addParameter string long");
  char text[39];
  std::snprintf(text, sizeof text, "%li", value);
  addParameter(name, std::string(text));
  cat.debug("Exiting addParameter string long");
}

void ServletConnection::addParameter(const std::string& name, double value) {
  cat.debug("Entering addParameter string double");
  char text[39];
  std::snprintf(text, sizeof text, "%f", value);
  addParameter(name, std::string(text));
  cat.debug("Exiting addParameter string double");
}

void ServletConnection::addParameter(const std::string& name, bool value) {
  cat.debug("Entering addParameter string bool");
  addParameter(name, std::string(value ? "true" : "false"));
  cat.debug("Exiting addParameter string bool");
}

void ServletConnection::connect(const std::string& command, std::string& response) {
  cat.debug("Entering connect with " + command);
  const std::string requestURL = servletURL + "/" + command + parameters;
  // Emptied before the exchange, so that a failed command leaves nothing
  // behind for the next one.
  parameters.clear();
  cat.info("Request to servlet:\n\n" + requestURL + "\n");
  try {
    httpRequest(requestURL, response);
  } catch (const std::bad_alloc&) {
    // An answer too large to hold, such as a peer that streams without end.
    // The exchange has released its socket on the way out.
    response.clear();
    response.shrink_to_fit();
    throw TELOException(MsgCat::MSG133 + ": " + std::strerror(ENOMEM));
  }
  if (!response.empty()) {
    cat.info("Response from servlet:\n\n" + response + "\n");
  } else {
    response = "no text";
    cat.info("No response received - will return \"" + response + "\"");
  }
}

void ServletConnection::httpRequest(const std::string& requestURL, std::string& response) const {
  cat.debug("Entering httpRequest");
  ParsedURL url(requestURL, cat);
  const bool https = url.usingHttps();
  const std::string requestPath = url.path();

  // "localhost" is compared with case on purpose: only that exact name is
  // known to be this machine without asking the resolver.
  bool viaProxy = false;
  if (url.host() != "localhost" && !https) {
    const char* proxy = Environment::getenv("http_proxy");
    cat.debug("Proxy cache string is %s",
              proxy != nullptr ? Environment::withoutCredentials(proxy).c_str() : "(null)");
    if (proxy != nullptr && proxy[0] != '\0') {
      cat.debug("Using proxy cache %s", Environment::withoutCredentials(proxy).c_str());
      url.set(proxy);
      viaProxy = true;
    }
  }

  const std::string host = url.host();
  const uint16_t port = url.port();
  // Built without a bound: one insert may carry many statements, and a
  // request cut short would send a different command.
  const std::string request = "GET " + (viaProxy ? requestURL : requestPath) +
                              " HTTP/1.1\r\nCache-Control: no-cache\r\nHost: " + host + ":" +
                              std::to_string(port) +
                              "\r\nAccept: */*\r\nConnection: close\r\n\r\n";

  response.clear();
  OwnedSocket socket(tcpConnect(host, port));
  if (https) {
    sslExchange(socket.fd, requestURL, host, port, request, response);
  } else {
    cat.debug("Request including header:\n" + request);
    size_t written = 0;
    while (written < request.size()) {
      // MSG_NOSIGNAL: a peer that has gone must give an error here, not a
      // SIGPIPE that ends the process; the process's signal handling is the
      // application's business.
      const ssize_t n =
          ::send(socket.fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 1) {
        cat.debug("write failed with status of %d", static_cast<int>(n));
        throw TELOException(MsgCat::MSG132);
      }
      written += static_cast<size_t>(n);
    }
    cat.debug("write() returned success (%zu bytes written)", written);

    char buffer[kReadSize];
    for (;;) {
      const ssize_t n = ::read(socket.fd, buffer, sizeof buffer);
      if (n > 0) {
        response.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        cat.debug("Read failed with status of %d", static_cast<int>(n));
        throw TELOException(MsgCat::MSG133);
      }
    }
  }
  if (socket.fd >= 0) ::close(socket.fd);
  socket.fd = -1;

  cat.debug("Response including header:\n" + response);
  response = stripHeader(response);
  cat.debug("Exiting httpRequest");
}

int ServletConnection::tcpConnect(const std::string& host, uint16_t port) const {
  // getaddrinfo restricted to IPv4 finds what gethostbyname finds, without
  // its static result buffer.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    throw TELOException(MsgCat::MSG116 + host);
  }
  const std::unique_ptr<addrinfo, AddrinfoFree> addresses(found);

  // CLOEXEC: a program the application starts later must not inherit the
  // connection.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw TELOException(MsgCat::MSG117 + std::strerror(errno));
  }
  sockaddr_in address{};
  std::memcpy(&address, addresses->ai_addr, sizeof address);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    throw TELOException(MsgCat::MSG118 + std::strerror(error));
  }
  cat.debug("::connect() returned OK");
  return fd;
}

std::string ServletConnection::stripHeader(const std::string& raw) {
  std::string header;
  std::string body;
  const size_t blank = raw.find("\r\n\r\n");
  if (blank == std::string::npos) {
    body = raw;
  } else {
    header = raw.substr(0, blank + 3);
    for (char& c : header) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    body = raw.substr(blank + 4);
  }
  cat.debug("Header is " + header);
  if (header.find("TRANSFER-ENCODING: CHUNKED") == std::string::npos) return body;

  cat.debug("Chunked response");
  // Every size is trusted only as far as the body reaches: a size beyond
  // the end takes what remains, and each step moves forward or stops, so a
  // malformed body can neither be over-read nor loop.
  std::string decoded;
  size_t pos = 0;
  for (;;) {
    const size_t digitsStart = pos;
    size_t size = 0;
    bool saturated = false;
    while (pos < body.size() && std::isxdigit(static_cast<unsigned char>(body[pos]))) {
      const char c = body[pos];
      const size_t digit = std::isdigit(static_cast<unsigned char>(c))
                               ? static_cast<size_t>(c - '0')
                               : static_cast<size_t>(std::tolower(c) - 'a' + 10);
      if (size > (SIZE_MAX - digit) / 16) saturated = true;
      size = saturated ? SIZE_MAX : size * 16 + digit;
      ++pos;
    }
    const std::string digits = body.substr(digitsStart, pos - digitsStart);
    cat.debug("Chunk size is %zu (%s)", size, digits.c_str());
    pos = std::min(body.size(), pos + 2);
    if (size == 0) break;
    const size_t take = std::min(size, body.size() - pos);
    decoded.append(body, pos, take);
    pos = std::min(body.size(), pos + take + 2);
  }
  return decoded;
}

// ---- TLS exchange ----
namespace {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Blocks SIGPIPE while the TLS library writes to the socket: a peer that has
// gone must give a write error, not a signal that ends the process. A
// SIGPIPE raised meanwhile is taken back before the mask is restored, unless
// one was already pending for someone else.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending = sigismember(&pending, SIGPIPE) == 1;
    blocked = pthread_sigmask(SIG_BLOCK, &pipe, &previous) == 0;
  }
  ~SigpipeGuard() {
    if (!blocked) return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t previous;
  bool wasPending = false;
  bool blocked = false;
};

// The name of a TLS error code, with the library's reason when it queued one.
std::string describeSslError(int code) {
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

bool isAddressLiteral(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

void ServletConnection::sslExchange(int& socket, const std::string& requestURL,
                                    const std::string& host, uint16_t port,
                                    const std::string& request, std::string& response) const {
  cat.debug("Using https");
  SigpipeGuard noSigpipe;
  // The client's last handshake flight and the request are two writes; when
  // the server sends nothing in between (a resumed TLS 1.2 handshake, a TLS
  // 1.3 server without tickets) Nagle's algorithm would hold the request
  // until the server's delayed acknowledgement, some 40 ms.
  const int noDelay = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  std::unique_ptr<SSL, SslFree> ssl;
  for (int attempt = 1;; ++attempt) {
    ssl.reset(SSL_new(sslContext.get(requestURL)));
    if (!ssl) throw TELOException(MsgCat::MSG129 + " SSL_new()");
    cat.debug("Created new SSL object");
    BIO* bio = BIO_new_socket(socket, BIO_NOCLOSE);
    if (bio == nullptr) throw TELOException(MsgCat::MSG129 + " BIO_new_socket()");
    SSL_set_bio(ssl.get(), bio, bio);  // the SSL object owns the BIO now

    // The server must prove it is the host asked for. SNI is for names
    // only: an address literal is not a valid server name.
    SSLVerifyCallback::setExpectedHost(ssl.get(), host.c_str());
    if (!isAddressLiteral(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());

    SSLSessionCache::offer(ssl.get(), host, port);

    // SSL_get_error judges by the queue: only this handshake's errors count.
    ERR_clear_error();
    const int result = SSL_connect(ssl.get());
    if (result > 0 && SSLSessionCache::connected(ssl.get())) {
      cat.debug("SSL_connect returned OK");
      break;
    }

    const int code = SSL_get_error(ssl.get(), result);
    const std::string text = describeSslError(code);
    std::string detail;
    cat.debug("SSL connect failed with status of %d (%s)", code, text.c_str());
    const long verified = SSL_get_verify_result(ssl.get());
    if (code == SSL_ERROR_SSL && verified != X509_V_OK) {
      detail = std::string(". Server not verified: ") + X509_verify_cert_error_string(verified);
      cat.debug("Verification error string" + detail);
    }
    SSLSessionCache::failed(ssl.get());
    sslContext.flush();
    ssl.reset();
    ::close(socket);
    socket = -1;
    ERR_clear_error();
    if (attempt == 2) throw TELOException(MsgCat::MSG130 + ": " + text + detail);
    cat.info("Retrying failed SSL_connect once...");
    socket = tcpConnect(host, port);
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  }

  cat.debug("Request including header:\n" + request);
  ERR_clear_error();
  const int written = SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
  if (written < 1) {
    const int code = SSL_get_error(ssl.get(), written);
    cat.debug("SSL write failed with status of %d", code);
    const std::string text = describeSslError(code);
    SSL_shutdown(ssl.get());
    ERR_clear_error();
    throw TELOException(MsgCat::MSG132 + ": " + text);
  }
  cat.debug("SSL_write() returned success (%d bytes written)", written);

  char buffer[kReadSize];
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl.get(), buffer, static_cast<int>(sizeof buffer));
    if (n > 0) {
      response.append(buffer, static_cast<size_t>(n));
      cat.debug("Read %d bytes", n);
      continue;
    }
    // Only a clean end ends the answer (a close without the TLS closing
    // message counts as one); an error, such as a TLS 1.3 server refusing
    // the client's credential, is a failed read, not an empty answer.
    const int code = SSL_get_error(ssl.get(), n);
    if (code == SSL_ERROR_ZERO_RETURN) break;
    cat.debug("SSL read failed with status of %d", code);
    const std::string text = describeSslError(code);
    SSL_shutdown(ssl.get());
    ERR_clear_error();
    throw TELOException(MsgCat::MSG133 + ": " + text);
  }

  const int shutdown = SSL_shutdown(ssl.get());
  if (shutdown != 1) cat.debug("SSL_shutdown failed with status %d", shutdown);
  ERR_clear_error();
}
// ---- end of TLS exchange ----

}  // namespace info
}  // namespace zam
