// ClientKey: the key under which a client's instances are counted.
#include <gtest/gtest.h>

#include <string>

#include "registry/ClientKey.h"

namespace telod {
namespace {

// A non-empty identity wins over the address, so both Ann rows share one key despite different
// addresses. Without one, an IPv4-mapped address becomes plain IPv4, and IPv6 keeps its first 64
// bits: 2001:db8:1:2:aaaa::1 and 2001:db8:1:2:bbbb:cccc:dddd:9 count together, 2001:db8:1:3::1
// apart.
TEST(TelodClientKey, IsItsIdentityElseItsAddressOrItsNetwork) {
  struct Case {
    Client client;
    std::string key;
  } const cases[] = {
      {{"", "192.0.2.7"}, "address 192.0.2.7"},
      {{"", "::ffff:192.0.2.7"}, "address 192.0.2.7"},
      {{"", "2001:db8:1:2:aaaa::1"}, "address 2001:db8:1:2::/64"},
      {{"", "2001:db8:1:2:bbbb:cccc:dddd:9"}, "address 2001:db8:1:2::/64"},
      {{"", "2001:db8:1:3::1"}, "address 2001:db8:1:3::/64"},
      {{"/O=Grid/CN=Ann", "192.0.2.7"}, "identity /O=Grid/CN=Ann"},
      {{"/O=Grid/CN=Ann", "192.0.2.8"}, "identity /O=Grid/CN=Ann"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.client.key(), c.key) << c.client.address;
}

}  // namespace
}  // namespace telod
