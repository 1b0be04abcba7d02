/*
 * Runs a table of exclusion lists and hosts through NoProxy::covers and compares each answer with
 * the expected flag. A host name entry covers that host and its subdomains, in either letter case,
 * while a numeric address has to match as a whole.
 */
#include <zaminfo/transport/NoProxy.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using zam::info::NoProxy;

TEST(NoProxyTest, ListsHostsAsOtherHttpClientsRead) {
  struct Case {
    const char* list;
    const char* host;
    bool covered;
  };
  const Case cases[] = {
      {"", "example.org", false},
      {"*", "anything.example", true},
      {"*", "[::1]", true},
      {"example.org", "example.org", true},
      {"example.org", "www.example.org", true},
      {".example.org", "www.example.org", true},
      {".example.org", "example.org", true},
      {"example.org", "badexample.org", false},
      {"www.example.org", "example.org", false},
      {"EXAMPLE.org", "Www.Example.ORG", true},
      {"other.example, example.org", "example.org", true},
      {" other.example ,\texample.org ", "a.example.org", true},
      {",,", "example.org", false},
      {".", "example.org", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.10", false},
      {"0.0.1", "10.0.0.1", false},  // no suffix match on addresses
      {"10.0.0.0/8", "10.0.0.1", false},  // no ranges
      {"example.org:8080", "example.org", false},  // no ports
      {"::1", "[::1]", true},
      {"[::1]", "[::1]", true},
      {"[0:0::1]", "[::1]", true},
      {"::2", "[::1]", false},
      {"127.0.0.1", "localhost", false},
      {"*.example.org", "www.example.org", false},  // only a lone * is a wildcard
  };
  for (const Case& c : cases) {
    // Names the failing row, since the loop carries on after a mismatch.
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(NoProxy::covers(c.list, c.host), c.covered);
  }
}

}  // namespace
