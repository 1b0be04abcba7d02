#include <zaminfo/transport/ParsedURL.h>

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include <zaminfo/common/APILogging.h>

namespace zam {
namespace info {

ParsedURL::ParsedURL(std::string url, const APILogging& logger)
    : url(std::move(url)), logger(logger) {}

void ParsedURL::set(const char* newURL) {
  url = newURL != nullptr ? newURL : "";
  portKnown = false;
}

// Everything after the first "://", or the whole URL when there is none (a
// proxy is often given as plain "host:port").
std::string ParsedURL::afterScheme() const {
  const size_t scheme = url.find("://");
  return scheme == std::string::npos ? url : url.substr(scheme + 3);
}

std::string ParsedURL::host() const {
  std::string rest = afterScheme();
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find(':'));
  logger.debug("Host is " + rest);
  return rest;
}

uint16_t ParsedURL::port() {
  if (portKnown) return portNumber;
  std::string authority = afterScheme();
  authority = authority.substr(0, authority.find('/'));
  const size_t colon = authority.find(':');
  if (colon == std::string::npos) {
    portNumber = usingHttps() ? 443 : 80;
  } else {
    // Read as atoi would (leading blanks and a sign, up to the first
    // non-digit, 0 without digits), but without its undefined overflow:
    // out-of-range text saturates before the value is kept in 16 bits.
    long value = std::strtol(authority.c_str() + colon + 1, nullptr, 10);
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    portNumber = static_cast<uint16_t>(value);
  }
  portKnown = true;
  return portNumber;
}

std::string ParsedURL::path() const {
  const std::string rest = afterScheme();
  const size_t slash = rest.find('/');
  return slash == std::string::npos ? std::string() : rest.substr(slash);
}

bool ParsedURL::usingHttps() const {
  const bool https = url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
  if (https) logger.debug("https specified");
  return https;
}

}  // namespace info
}  // namespace zam
