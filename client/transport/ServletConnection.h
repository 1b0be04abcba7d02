// A servlet of the monitoring service and the parameters of its next command.
//
// Copied by value: copies are independent. connect() sends one HTTP/1.1 GET
// of "<servlet URL>/<command><parameters>" (directly, through http_proxy, or
// over TLS for https URLs), empties the parameters and returns the body of
// the answer, or "no text" when the peer sent none.
//
// A servlet may be named by an IPv6 literal in brackets; hosts that
// no_proxy (or NO_PROXY) lists are reached directly. An answer is refused
// beyond ByteStream's limits, and with TELO_TIMEOUT (or a default set in
// code) each step of the exchange is bounded in time.
#pragma once

#include <zaminfo/common/Export.h>

#include <cstdint>
#include <memory>
#include <string>

#include <zaminfo/common/APILogging.h>
#include <zaminfo/common/CAPIErrors.h>

namespace zam {
namespace info {

class PlainChannel;
class SSLContext;
class TlsChannel;

class ZAMINFO_API ServletConnection {
 public:
  static const APILogging cat;
  // The process's one TLS client context, shared by every connection.
  static SSLContext sslContext;

  // Throws "Cannot connect to servlet: <url>" unless the URL is http(s).
  explicit ServletConnection(std::string servletURL);
  // As above, then adds the parameter "connectionId".
  ServletConnection(std::string servletURL, int connectionId);
  ServletConnection(const ServletConnection& other);
  ServletConnection& operator=(const ServletConnection& other);
  virtual ~ServletConnection();

  void checkURL() const;

  // Values are percent-escaped byte by byte: only "." and ASCII letters and
  // digits pass unchanged. Names are sent as given. A parameter named
  // "connectionId" also sets the connection id.
  void addParameter(const std::string& name, const std::string& value);
  void addParameter(const std::string& name, const char* value);
  void addParameter(const std::string& name, int value);
  void addParameter(const std::string& name, long value);
  void addParameter(const std::string& name, double value);
  void addParameter(const std::string& name, bool value);

  void connect(const std::string& command, std::string& response);

  std::string toString() const { return servletURL + parameters; }
  std::string getServletURL() const { return servletURL; }
  int getConnectionId() const { return connectionId; }

  // The body of a raw HTTP answer, a chunked body decoded.
  static std::string stripHeader(const std::string& raw);

  // The process-wide time-out in seconds for each step of an exchange
  // (connect, TLS handshake, sending, receiving), used when TELO_TIMEOUT is
  // unset, empty or unreadable; 0, the default, means no time-out. Values
  // that are not positive and finite set 0. Safe from any thread.
  static void setDefaultTimeout(double seconds);
  static double getDefaultTimeout();

  // The longest time-out TELO_TIMEOUT sets, in seconds; larger values are
  // taken as this.
  static constexpr double MAX_TIMEOUT = 86400;

  // Reads a TELO_TIMEOUT value: decimal digits with an optional fraction
  // ("10", "2.5"), greater than 0, capped at MAX_TIMEOUT. False (seconds
  // untouched) for anything else: blanks, signs, exponents, "0".
  static bool parseTimeout(const std::string& text, double& seconds);

  // The time-out of each step of the next exchange, in seconds (0: none):
  // TELO_TIMEOUT when it holds a readable value, otherwise the process-wide
  // default. An unreadable value is reported by one WARN line per process.
  static double exchangeTimeout();

 private:
  void httpRequest(const std::string& requestURL, std::string& response) const;
  // A channel over a connected, non-blocking socket to host (a name, an
  // address, or an IPv6 literal in brackets): IPv4 addresses first, then
  // IPv6, each connect bounded by timeout; the last failure is reported.
  std::unique_ptr<PlainChannel> tcpConnect(const std::string& host, uint16_t port,
                                           double timeout) const;
  // The TLS handshake over socket, retried once over a new connection after
  // a failure (socket is then replaced); a handshake that times out is not
  // retried. Returns the channel to exchange over.
  std::unique_ptr<TlsChannel> sslConnect(std::unique_ptr<PlainChannel>& socket,
                                         const std::string& requestURL, const std::string& host,
                                         uint16_t port, double timeout) const;
  // Takes off the header (logged) and decodes a chunked body in place.
  static void decodeBody(const std::string& header, std::string& body);

  CAPIErrors errors;
  int connectionId = 0;
  std::string parameters;
  std::string servletURL;
};

}  // namespace info
}  // namespace zam
