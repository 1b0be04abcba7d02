#include "registry/ClientKey.h"

#include <arpa/inet.h>

#include <cstring>

namespace telod {

namespace {

// The numeric form the caps count: IPv4 as it is, IPv4-mapped IPv6 as the
// IPv4 address, other IPv6 as its /64 network.
std::string network(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return address;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    return ::inet_ntop(AF_INET, &v4, text, sizeof text) ? text : address;
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  if (::inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) return address;
  return std::string(text) + "/64";
}

}  // namespace

std::string Client::key() const {
  if (!identity.empty()) return "identity " + identity;
  return "address " + network(address);
}

}  // namespace telod
