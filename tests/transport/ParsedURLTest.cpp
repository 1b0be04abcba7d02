#include <zaminfo/transport/ParsedURL.h>

#include <gtest/gtest.h>

#include <zaminfo/common/APILogging.h>

namespace {

using zam::info::APILogging;
using zam::info::ParsedURL;

const APILogging logger{"ParsedURLTest"};

struct UrlCase {
  const char* url;
  const char* host;
  uint16_t port;
  const char* path;
  bool https;
};

const UrlCase kCases[] = {
    {"http://host.example:123/a/b?x=1", "host.example", 123, "/a/b?x=1", false},
    {"http://host.example/a", "host.example", 80, "/a", false},
    {"https://host.example/a", "host.example", 443, "/a", true},
    {"HTTPS://host.example/a", "host.example", 443, "/a", true},
    {"https://host.example:8443/a", "host.example", 8443, "/a", true},
    // Ports above 32767 stay positive.
    {"http://host.example:65535/a", "host.example", 65535, "/a", false},
    {"http://host.example:40000/a", "host.example", 40000, "/a", false},
    // Kept in 16 bits.
    {"http://host.example:70000/a", "host.example", 4464, "/a", false},
    // Read as a leading integer: empty or non-numeric is 0, trailing junk ignored.
    {"http://host.example:/a", "host.example", 0, "/a", false},
    {"http://host.example:abc/a", "host.example", 0, "/a", false},
    {"http://host.example:81x/a", "host.example", 81, "/a", false},
    // A colon in the path is not a port.
    {"http://host.example/a:99/b", "host.example", 80, "/a:99/b", false},
    {"http://host.example:8080", "host.example", 8080, "", false},
    // A proxy is often given without a scheme.
    {"proxy.example:3128", "proxy.example", 3128, "", false},
    {"proxy.example", "proxy.example", 80, "", false},
    // IPv6 literals keep their brackets; their colons are not the port's.
    {"http://[::1]:8080/telo", "[::1]", 8080, "/telo", false},
    {"https://[2001:db8::7]/telo", "[2001:db8::7]", 443, "/telo", true},
    {"http://[::ffff:10.0.0.1]/a:1", "[::ffff:10.0.0.1]", 80, "/a:1", false},
    {"[::1]:3128", "[::1]", 3128, "", false},
};

TEST(ParsedURLTest, SplitsHostPortPathAndScheme) {
  for (const UrlCase& c : kCases) {
    SCOPED_TRACE(c.url);
    ParsedURL url(c.url, logger);
    EXPECT_EQ(url.all(), c.url);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(url.port(), c.port);
    EXPECT_EQ(url.port(), c.port);  // the remembered value
    EXPECT_EQ(url.path(), c.path);
    EXPECT_EQ(url.usingHttps(), c.https);
  }
}

TEST(ParsedURLTest, SetReplacesTheUrlAndWorksThePortOutAgain) {
  ParsedURL url("https://server.example/telo/cmd?a=1", logger);
  ASSERT_EQ(url.port(), 443);
  url.set("http://proxy.example:3128");
  EXPECT_EQ(url.all(), "http://proxy.example:3128");
  EXPECT_EQ(url.host(), "proxy.example");
  EXPECT_EQ(url.port(), 3128);
  EXPECT_FALSE(url.usingHttps());
  url.set("http://other.example/x");
  EXPECT_EQ(url.port(), 80);
}

}  // namespace
