/*
 * Checks how ServletConnection builds a request URL from a base URL and a growing list of
 * parameters, without opening a connection. Most tests add parameters and compare toString with
 * the base, a question mark and name=value pairs joined by ampersands, with only the values
 * escaped. The connection id is followed alongside, because a parameter named connectionId changes
 * both the text and the number. Construction is tested apart, since a bad URL is refused there
 * with an exception.
 */
#include <zaminfo/transport/ServletConnection.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <zaminfo/common/TELOException.h>

namespace {

using zam::info::ServletConnection;
using zam::info::TELOException;

const char* const kURL = "http://server.example:8080/telo/StreamProducer";

TEST(ServletConnectionTest, AcceptsOnlyHttpAndHttpsUrlsLongerThanEightCharacters) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"http://ab", true},       {"https://a", true},      {"HTTP://host/x", true},
      {"Https://host/x", true},  {"http://a", false},      {"https://", false},
      {"http:/", false},         {"", false},              {"ftp://host/x", false},
      {"httpx://host/x", false}, {"http:/host/xyz", false}, {" http://host/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Both constructors have to apply the same URL check and report the same error.
    for (const bool withId : {false, true}) {
      try {
        if (withId) {
          ServletConnection connection(c.url, 3);
        } else {
          ServletConnection connection(c.url);
        }
        // Reached only if the constructor did not throw, so a refused URL that gets through fails
        // here.
        EXPECT_TRUE(c.accepted);
      } catch (const TELOException& e) {
        EXPECT_FALSE(c.accepted);
        EXPECT_EQ(std::string(e.what()), std::string("Cannot connect to servlet: ") + c.url);
        EXPECT_EQ(e.getSource(), "");
        EXPECT_EQ(e.getType(), "");
        EXPECT_FALSE(e.isRecoverable());
      }
    }
  }
}

TEST(ServletConnectionTest, FreshConnectionHasNoParameters) {
  ServletConnection connection(kURL);
  EXPECT_EQ(connection.toString(), kURL);
  EXPECT_EQ(connection.getServletURL(), kURL);
  EXPECT_EQ(connection.getConnectionId(), 0);
}

TEST(ServletConnectionTest, EscapesEveryByteButDotLettersAndDigits) {
  struct Case {
    // A std::string rather than a char pointer, so that the row with an embedded zero byte keeps
    // all three of its bytes.
    std::string value;
    const char* sent;
  };
  const Case cases[] = {
      {"a b", "a%20b"},
      {"-_*~:/", "%2D%5F%2A%7E%3A%2F"},
      {"1.5e3", "1.5e3"},
      {"\xC3\xA9", "%C3%A9"},  // UTF-8 e acute
      {std::string("a\0b", 3), "a%00b"},
      {"\x01\x7F\x80\xFF", "%01%7F%80%FF"},
      {"%&=?+#", "%25%26%3D%3F%2B%23"},
      {"\r\n", "%0D%0A"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    ServletConnection connection(kURL);
    connection.addParameter("x", c.value);
    EXPECT_EQ(connection.toString(), std::string(kURL) + "?x=" + c.sent);
  }

  // All 256 bytes: the 63 unreserved pass as they are, every other becomes
  // "%" and two upper-case hex digits.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  ServletConnection connection(kURL);
  connection.addParameter("x", all);
  // The 3 skips "?x=", leaving just the escaped value.
  const std::string sent = connection.toString().substr(std::string(kURL).size() + 3);
  // Position in the escaped text. It moves by one for an unreserved byte and by three for an
  // escaped one.
  size_t at = 0;
  for (int b = 0; b < 256; ++b) {
    const bool unreserved = b == '.' || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') ||
                            (b >= 'A' && b <= 'Z');
    // Room for the longest form, such as "%2F", and its terminating zero.
    char expected[4];
    if (unreserved) {
      snprintf(expected, sizeof expected, "%c", b);
    } else {
      snprintf(expected, sizeof expected, "%%%02X", b);
    }
    // Stops at the first mismatch, because from there on the position would no longer line up with
    // the byte being checked.
    ASSERT_EQ(sent.compare(at, strlen(expected), expected), 0) << "byte " << b;
    at += strlen(expected);
  }
  // Nothing may follow the last byte: 63 single characters and 193 escapes of three make 642.
  EXPECT_EQ(at, sent.size());
}

TEST(ServletConnectionTest, RendersEachValueTypeBeforeEscaping) {
  struct Case {
    // The overload is picked by the argument's static type, so each row stores a whole call
    // instead of a value. The lambdas capture nothing and therefore convert to this plain function
    // pointer.
    void (*add)(ServletConnection&);
    const char* sent;
  };
  const Case cases[] = {
      {[](ServletConnection& c) { c.addParameter("x", -5); }, "%2D5"},
      {[](ServletConnection& c) { c.addParameter("x", INT_MIN); }, "%2D2147483648"},
      {[](ServletConnection& c) { c.addParameter("x", 1234567890123L); }, "1234567890123"},
      {[](ServletConnection& c) { c.addParameter("x", LONG_MIN); }, "%2D9223372036854775808"},
      {[](ServletConnection& c) { c.addParameter("x", 2.5); }, "2.500000"},
      {[](ServletConnection& c) { c.addParameter("x", -0.25); }, "%2D0.250000"},
      // Fixed-point text is cut to 38 characters.
      {[](ServletConnection& c) { c.addParameter("x", 1e40); },
       "10000000000000000303786028427003666890"},
      {[](ServletConnection& c) { c.addParameter("x", true); }, "true"},
      {[](ServletConnection& c) { c.addParameter("x", false); }, "false"},
      {[](ServletConnection& c) { c.addParameter("x", "a b"); }, "a%20b"},
      {[](ServletConnection& c) { c.addParameter("x", static_cast<const char*>(nullptr)); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    ServletConnection connection(kURL);
    c.add(connection);
    EXPECT_EQ(connection.toString(), std::string(kURL) + "?x=" + c.sent);
  }
}

// Adding a name twice appends a second pair and leaves the first in place, as y shows.
TEST(ServletConnectionTest, AppendsParametersInOrderWithNamesUnescaped) {
  ServletConnection connection(kURL);
  connection.addParameter("x", std::string("a b"));
  EXPECT_EQ(connection.toString(), std::string(kURL) + "?x=a%20b");
  connection.addParameter("y", true);
  EXPECT_EQ(connection.toString(), std::string(kURL) + "?x=a%20b&y=true");
  connection.addParameter("a name", std::string("1"));
  connection.addParameter("y", false);
  EXPECT_EQ(connection.toString(), std::string(kURL) + "?x=a%20b&y=true&a name=1&y=false");
}

TEST(ServletConnectionTest, ConnectionIdParameterSetsTheId) {
  ServletConnection connection(kURL, 7);
  EXPECT_EQ(connection.getConnectionId(), 7);
  EXPECT_EQ(connection.toString(), std::string(kURL) + "?connectionId=7");
  // The id is read from the leading integer, 42, while the URL keeps the full text. The earlier
  // connectionId=7 also stays, so the number follows the latest one added.
  connection.addParameter("connectionId", std::string("42abc"));
  EXPECT_EQ(connection.getConnectionId(), 42);
  EXPECT_EQ(connection.toString(), std::string(kURL) + "?connectionId=7&connectionId=42abc");

  ServletConnection negative(kURL, -5);
  EXPECT_EQ(negative.getConnectionId(), -5);
  EXPECT_EQ(negative.toString(), std::string(kURL) + "?connectionId=%2D5");

  struct Case {
    const char* value;
    int id;
  };
  const Case cases[] = {
      {"  -3", -3}, {"+8", 8}, {"12 34", 12}, {"x1", 0}, {"", 0},
      // Beyond int, the value saturates rather than being undefined.
      {"99999999999999999999", INT_MAX}, {"-99999999999999999999", INT_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Starts from 5 so that a result of 0 for "x1" or empty text proves the id was overwritten,
    // not left alone.
    ServletConnection parsed(kURL, 5);
    parsed.addParameter("connectionId", c.value);
    EXPECT_EQ(parsed.getConnectionId(), c.id);
  }

  // The name is matched with case.
  ServletConnection other(kURL, 5);
  other.addParameter("connectionid", 9);
  other.addParameter("ConnectionId", 9);
  EXPECT_EQ(other.getConnectionId(), 5);
}

// Changes the copy after copy construction and the source after assignment, so shared state would
// show up in either direction.
TEST(ServletConnectionTest, CopiesAreIndependent) {
  ServletConnection original(kURL, 1);
  ServletConnection copy(original);
  copy.addParameter("insert", std::string("x"));
  copy.addParameter("connectionId", 2);
  EXPECT_EQ(original.toString(), std::string(kURL) + "?connectionId=1");
  EXPECT_EQ(original.getConnectionId(), 1);
  EXPECT_EQ(copy.toString(), std::string(kURL) + "?connectionId=1&insert=x&connectionId=2");

  // Begins with a different URL and no id, so the checks below can pass only if assignment
  // replaces the URL, the parameters and the id together.
  ServletConnection assigned("http://other.example/x");
  assigned = original;
  original.addParameter("y", 3);
  EXPECT_EQ(assigned.toString(), std::string(kURL) + "?connectionId=1");
  EXPECT_EQ(assigned.getServletURL(), kURL);
  EXPECT_EQ(assigned.getConnectionId(), 1);
}

}  // namespace
