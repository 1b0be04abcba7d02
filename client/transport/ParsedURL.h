// Splits a URL into scheme, host, port and path for one exchange.
#pragma once

#include <zaminfo/common/Export.h>

#include <cstdint>
#include <string>

namespace zam {
namespace info {

class APILogging;

class ZAMINFO_API ParsedURL {
 public:
  // The logger is the owner's; it must outlive this object.
  ParsedURL(std::string url, const APILogging& logger);

  // Replaces the URL and forgets the port.
  void set(const char* url);
  const std::string& all() const { return url; }
  // The text after "://" up to the first "/" and the first ":"; an IPv6
  // literal keeps its brackets ("[::1]"), as a Host header names it.
  std::string host() const;
  // The port after the host's ":", or 443 for https and 80 otherwise.
  // An empty or non-numeric port reads as 0. Worked out once, then kept.
  uint16_t port();
  // From the first "/" after the host to the end, query string included.
  std::string path() const;
  bool usingHttps() const;

  // host without the brackets of an IPv6 literal, as the resolver, the
  // certificate check and no_proxy take it.
  static std::string unbracketed(const std::string& host);
  // The address of an IPv4 or IPv6 literal (bracketed or not) in a
  // comparable form: family byte ('4', '6'), then the address bytes; empty
  // when host is not one.
  static std::string literalAddress(const std::string& host);
  // True for an IPv4 or IPv6 address literal, bracketed or not.
  static bool isAddressLiteral(const std::string& host) { return !literalAddress(host).empty(); }

 private:
  std::string afterScheme() const;
  // The host and port part: after the scheme, up to the first "/".
  std::string authority() const;
  // Where the host of authority ends.
  static size_t hostEnd(const std::string& authority);

  std::string url;
  const APILogging& logger;
  bool portKnown = false;
  uint16_t portNumber = 0;
};

}  // namespace info
}  // namespace zam
