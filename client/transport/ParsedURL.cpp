#include <zaminfo/transport/ParsedURL.h>

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <utility>

#include <zaminfo/common/APILogging.h>
#include <zaminfo/common/TextUtil.h>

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

std::string ParsedURL::authority() const {
  const std::string rest = afterScheme();
  return rest.substr(0, rest.find('/'));
}

// A bracketed IPv6 literal holds colons of its own: its host ends after the
// closing bracket. Any other host ends at the first ":".
size_t ParsedURL::hostEnd(const std::string& authority) {
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close != std::string::npos) return close + 1;
  }
  return std::min(authority.size(), authority.find(':'));
}

std::string ParsedURL::host() const {
  const std::string whole = authority();
  const std::string name = whole.substr(0, hostEnd(whole));
  logger.debug("Host is " + name);
  return name;
}

uint16_t ParsedURL::port() {
  if (portKnown) return portNumber;
  const std::string whole = authority();
  const size_t end = hostEnd(whole);
  const size_t colon = end < whole.size() && whole[end] == ':' ? end : std::string::npos;
  if (colon == std::string::npos) {
    portNumber = usingHttps() ? 443 : 80;
  } else {
    // Read as atoi would, out-of-range text saturated before the value is
    // kept in 16 bits.
    portNumber = static_cast<uint16_t>(TextUtil::leadingInt(whole.c_str() + colon + 1));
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

std::string ParsedURL::unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string ParsedURL::literalAddress(const std::string& host) {
  const std::string bare = unbracketed(host);
  unsigned char bytes[16];
  if (inet_pton(AF_INET, bare.c_str(), bytes) == 1) {
    return std::string("4") + std::string(reinterpret_cast<char*>(bytes), 4);
  }
  if (inet_pton(AF_INET6, bare.c_str(), bytes) == 1) {
    return std::string("6") + std::string(reinterpret_cast<char*>(bytes), 16);
  }
  return std::string();
}

}  // namespace info
}  // namespace zam
