#include <zaminfo/transport/ServletConnection.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <zaminfo/common/Environment.h>
#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>
#include <zaminfo/common/TextUtil.h>
#include <zaminfo/tls/SSLContext.h>
#include <zaminfo/tls/SSLSessionCache.h>
#include <zaminfo/transport/Deadline.h>
#include <zaminfo/transport/NoProxy.h>
#include <zaminfo/transport/ParsedURL.h>
#include <zaminfo/transport/PlainChannel.h>
#include <zaminfo/transport/TlsChannel.h>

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

constexpr double ServletConnection::MAX_TIMEOUT;

namespace {

struct AddrinfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

ServletConnection::ServletConnection(std::string servletURL)
    : errors(cat), servletURL(std::move(servletURL)) {
  // The lines of a command are built only when written: every command
  // passes here.
  if (cat.debugEnabled()) {
    cat.debug("Entering ServletConnection constructor for " + this->servletURL);
  }
  checkURL();
  if (cat.debugEnabled()) cat.debug("Exiting constructor for " + this->servletURL);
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
  std::string escaped;
  escaped.reserve(value.size() * 3);
  for (const char c : value) {
    // memchr, not strchr: the zero byte must be escaped, not matched against
    // the terminator of the table.
    if (c != '\0' && std::memchr(kUnreserved, c, sizeof kUnreserved - 1) != nullptr) {
      escaped += c;
    } else {
      TextUtil::appendPercentEscape(escaped, static_cast<unsigned char>(c));
    }
  }
  if (name == "connectionId") connectionId = TextUtil::leadingInt(value);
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
  if (cat.debugEnabled()) cat.debug("Entering connect with " + command);
  const std::string requestURL = servletURL + "/" + command + parameters;
  // Emptied before the exchange, so that a failed command leaves nothing
  // behind for the next one.
  parameters.clear();
  if (cat.infoEnabled()) cat.info("Request to servlet:\n\n" + requestURL + "\n");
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
    // The line copies the answer: only built when it is written.
    if (cat.infoEnabled()) cat.info("Response from servlet:\n\n" + response + "\n");
  } else {
    response = "no text";
    cat.info("No response received - will return \"" + response + "\"");
  }
}

bool ServletConnection::parseTimeout(const std::string& text, double& seconds) {
  // Read by hand rather than by strtod, which also takes blanks, signs,
  // exponents, "inf" and "nan", and reads the decimal point of the locale.
  size_t pos = 0;
  double value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (value <= MAX_TIMEOUT) value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  if (pos == 0) return false;
  if (pos < text.size() && text[pos] == '.') {
    const size_t fractionStart = ++pos;
    double scale = 0.1;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == fractionStart) return false;
  }
  if (pos != text.size() || !(value > 0)) return false;
  seconds = value > MAX_TIMEOUT ? MAX_TIMEOUT : value;
  return true;
}

double ServletConnection::exchangeTimeout() {
  const char* text = Environment::getenv("TELO_TIMEOUT");
  if (text != nullptr && text[0] != '\0') {
    double seconds = 0;
    if (parseTimeout(text, seconds)) return seconds;
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      cat.warn("Ignoring TELO_TIMEOUT=%s: not a positive number of seconds", text);
    }
  }
  return getDefaultTimeout();
}

void ServletConnection::httpRequest(const std::string& requestURL, std::string& response) const {
  cat.debug("Entering httpRequest");
  ParsedURL url(requestURL, cat);
  const bool https = url.usingHttps();
  const std::string requestPath = url.path();
  const std::string server = url.host();

  // "localhost" is compared with case on purpose: only that exact name is
  // known to be this machine without asking the resolver.
  bool viaProxy = false;
  if (server != "localhost" && !https) {
    const char* proxy = Environment::getenv("http_proxy");
    cat.debug("Proxy cache string is %s",
              proxy != nullptr ? Environment::withoutCredentials(proxy).c_str() : "(null)");
    if (proxy != nullptr && proxy[0] != '\0') {
      const char* bypass = Environment::getenv("no_proxy");
      if (bypass == nullptr) bypass = Environment::getenv("NO_PROXY");
      if (bypass != nullptr && NoProxy::covers(bypass, server)) {
        cat.debug("No proxy for %s", server.c_str());
      } else {
        cat.debug("Using proxy cache %s", Environment::withoutCredentials(proxy).c_str());
        url.set(proxy);
        viaProxy = true;
      }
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
  const double timeout = exchangeTimeout();

  response.clear();
  std::string header;
  {
    // Declared in this order so that the TLS channel goes before the socket
    // under it, on every way out.
    std::unique_ptr<PlainChannel> socket = tcpConnect(host, port, timeout);
    std::unique_ptr<TlsChannel> tls;
    if (https) tls = sslConnect(socket, requestURL, host, port, timeout);
    ByteStream& stream = tls ? static_cast<ByteStream&>(*tls) : *socket;

    // Built only when it is written: the request may be long.
    if (cat.debugEnabled()) cat.debug("Request including header:\n" + request);
    stream.writeAll(request, Deadline(timeout));
    stream.readToEnd(header, response, Deadline(timeout));
    if (tls) tls->shutdown();
  }

  if (cat.debugEnabled()) cat.debug("Response including header:\n" + header + response);
  decodeBody(header, response);
  cat.debug("Exiting httpRequest");
}

namespace {

// One address to try and how to try it. getaddrinfo's result is reordered:
// IPv4 first, then IPv6, each in the resolver's order.
std::vector<const addrinfo*> inConnectOrder(const addrinfo* list) {
  std::vector<const addrinfo*> ordered;
  for (const int family : {AF_INET, AF_INET6}) {
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
      if (a->ai_family == family) ordered.push_back(a);
    }
  }
  return ordered;
}

}  // namespace

std::unique_ptr<PlainChannel> ServletConnection::tcpConnect(const std::string& host, uint16_t port,
                                                           double timeout) const {
  const std::string name = ParsedURL::unbracketed(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    throw TELOException(MsgCat::MSG116 + host);
  }
  const std::unique_ptr<addrinfo, AddrinfoFree> addresses(found);
  const std::vector<const addrinfo*> ordered = inConnectOrder(addresses.get());
  if (ordered.empty()) throw TELOException(MsgCat::MSG116 + host);

  std::string lastFailure;
  for (const addrinfo* candidate : ordered) {
    // CLOEXEC: a program the application starts later must not inherit the
    // connection. Non-blocking: the connect can be bounded.
    const int fd = ::socket(candidate->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      lastFailure = MsgCat::MSG117 + std::strerror(errno);
      continue;
    }
    // The channel owns the socket from here, and closes it on every way
    // out; should it not be made, the socket is closed here.
    std::unique_ptr<PlainChannel> channel;
    try {
      channel = std::make_unique<PlainChannel>(fd, cat);
    } catch (...) {
      ::close(fd);
      throw;
    }
    sockaddr_storage address{};
    std::memcpy(&address, candidate->ai_addr, candidate->ai_addrlen);
    if (candidate->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
    }
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), candidate->ai_addrlen) != 0) {
      error = errno;
      // An interrupted connect goes on in the background, as one in progress.
      if (error == EINPROGRESS || error == EINTR) {
        if (!ByteStream::waitFor(fd, POLLOUT, Deadline(timeout))) {
          error = ETIMEDOUT;
        } else {
          socklen_t length = sizeof error;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
          // A reset can only follow an established connection: the connect
          // itself succeeded, and the peer's hang-up is for the request to
          // meet, as it would after a blocking connect.
          if (error == ECONNRESET) error = 0;
        }
      }
    }
    if (error == 0) {
      cat.debug("::connect() returned OK");
      return channel;
    }
    lastFailure = MsgCat::MSG118 + std::strerror(error);
  }
  throw TELOException(lastFailure);
}

std::unique_ptr<TlsChannel> ServletConnection::sslConnect(std::unique_ptr<PlainChannel>& socket,
                                                          const std::string& requestURL,
                                                          const std::string& host, uint16_t port,
                                                          double timeout) const {
  cat.debug("Using https");
  // The certificate names an address literal without its brackets.
  const std::string server = ParsedURL::unbracketed(host);
  // The request follows the client's last handshake message at once; when
  // the server sends nothing in between (a resumed TLS 1.2 handshake, a TLS
  // 1.3 server without tickets) Nagle's algorithm would hold the request
  // until the server's delayed acknowledgement, some 40 ms.
  const int noDelay = 1;
  for (int attempt = 1;; ++attempt) {
    ::setsockopt(socket->descriptor(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    auto tls = std::make_unique<TlsChannel>(sslContext.get(requestURL), *socket, server, cat);
    // A session of an earlier verified handshake with this host and port,
    // when one may still be trusted; a resumed connection is checked again
    // against the host before it is used (by the name the certificate holds,
    // an address without brackets).
    SSLSessionCache::offer(tls->connection(), server, port);
    int code = 0;
    if (tls->handshake(Deadline(timeout), code) && SSLSessionCache::connected(tls->connection())) {
      cat.debug("SSL_connect returned OK");
      return tls;
    }

    const std::string text = TlsChannel::describeError(code);
    std::string detail;
    cat.debug("SSL connect failed with status of %d (%s)", code, text.c_str());
    const long verified = SSL_get_verify_result(tls->connection());
    if (code == SSL_ERROR_SSL && verified != X509_V_OK) {
      detail = std::string(". Server not verified: ") + X509_verify_cert_error_string(verified);
      cat.debug("Verification error string" + detail);
    }
    SSLSessionCache::failed(tls->connection());
    sslContext.flush();
    tls.reset();
    socket.reset();
    if (attempt == 2) throw TELOException(MsgCat::MSG130 + ": " + text + detail);
    cat.info("Retrying failed SSL_connect once...");
    socket = tcpConnect(host, port, timeout);
  }
}

std::string ServletConnection::stripHeader(const std::string& raw) {
  std::string header;
  std::string body;
  const size_t blank = raw.find("\r\n\r\n");
  if (blank == std::string::npos) {
    body = raw;
  } else {
    header = raw.substr(0, blank + 4);
    body = raw.substr(blank + 4);
  }
  decodeBody(header, body);
  return body;
}

void ServletConnection::decodeBody(const std::string& section, std::string& body) {
  // The header is everything before the final line feed of the blank line.
  std::string header = section.substr(0, section.empty() ? 0 : section.size() - 1);
  for (char& c : header) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (cat.debugEnabled()) cat.debug("Header is " + header);
  if (header.find("TRANSFER-ENCODING: CHUNKED") == std::string::npos) return;

  cat.debug("Chunked response");
  // Decoded in place: the decoded text never overtakes the chunk being read,
  // so no second copy of the answer is made. Every size is trusted only as
  // far as the body reaches: a size beyond the end takes what remains, and
  // each step moves forward or stops, so a malformed body can neither be
  // over-read nor loop.
  size_t out = 0;
  size_t pos = 0;
  for (;;) {
    const size_t digitsStart = pos;
    const size_t size = TextUtil::leadingHexSize(body, pos);
    if (cat.debugEnabled()) {
      const std::string digits = body.substr(digitsStart, pos - digitsStart);
      cat.debug("Chunk size is %zu (%s)", size, digits.c_str());
    }
    pos = std::min(body.size(), pos + 2);
    if (size == 0) break;
    const size_t take = std::min(size, body.size() - pos);
    if (take > 0) std::memmove(&body[out], &body[pos], take);
    out += take;
    pos = std::min(body.size(), pos + take + 2);
  }
  body.resize(out);
}

}  // namespace info
}  // namespace zam
