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
  // The text after "://" up to the first "/" and the first ":".
  std::string host() const;
  // The port after the host's ":", or 443 for https and 80 otherwise.
  // An empty or non-numeric port reads as 0. Worked out once, then kept.
  uint16_t port();
  // From the first "/" after the host to the end, query string included.
  std::string path() const;
  bool usingHttps() const;

 private:
  std::string afterScheme() const;

  std::string url;
  const APILogging& logger;
  bool portKnown = false;
  uint16_t portNumber = 0;
};

}  // namespace info
}  // namespace zam
