// A servlet of the monitoring service and the parameters of its next command.
//
// Copied by value: copies are independent. connect() sends one HTTP/1.1 GET
// of "<servlet URL>/<command><parameters>" (directly, through http_proxy, or
// over TLS for https URLs), empties the parameters and returns the body of
// the answer, or "no text" when the peer sent none.
#pragma once

#include <zaminfo/common/Export.h>

#include <cstdint>
#include <string>

#include <zaminfo/common/APILogging.h>
#include <zaminfo/common/CAPIErrors.h>

namespace zam {
namespace info {

class SSLContext;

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

 private:
  void httpRequest(const std::string& requestURL, std::string& response) const;
  int tcpConnect(const std::string& host, uint16_t port) const;
  // The TLS exchange over a connected socket: handshake (retried once over a
  // new connection), request, answer. The socket passed in may be replaced;
  // on return or throw `socket` holds the one the caller closes (-1: none).
  void sslExchange(int& socket, const std::string& requestURL, const std::string& host,
                   uint16_t port, const std::string& request, std::string& response) const;

  CAPIErrors errors;
  int connectionId = 0;
  std::string parameters;
  std::string servletURL;
};

}  // namespace info
}  // namespace zam
