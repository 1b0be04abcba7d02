// QueryString: the request target's parameters, percent-decoded.
#include <gtest/gtest.h>

#include "commands/QueryString.h"

namespace telod {
namespace {

// Splits a request target at the question mark into a decoded path and a list of name and value
// pairs, then checks that broken escapes fail. The list keeps order and repeats: insert appears
// twice, the second time empty.
TEST(TelodQueryString, DecodesEveryByteTheClientEscapes) {
  std::string path;
  QueryString::Params params;
  std::string bad;
  ASSERT_TRUE(QueryString::split("/telo/Stream%20Producer/insert?connectionId=7&insert=a%20b%2B%00"
                                 "%C3%A9%25+c&insert=&flag",
                                 path, params, bad));
  EXPECT_EQ(path, "/telo/Stream Producer/insert");
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0], (std::pair<std::string, std::string>("connectionId", "7")));
  EXPECT_EQ(params[1].second, std::string("a b+\0\xC3\xA9%+c", 10));
  EXPECT_EQ(params[2], (std::pair<std::string, std::string>("insert", "")));
  EXPECT_EQ(params[3], (std::pair<std::string, std::string>("flag", "")));
}

TEST(TelodQueryString, RefusesMalformedEscapes) {
  // Short or non-hex escapes are refused in the path and in names as well as in values; bad must
  // then be filled.
  for (const char* target : {"/x?a=%", "/x?a=%4", "/x?a=%G0", "/x%2?a=1", "/x?a%zz=1"}) {
    std::string path;
    QueryString::Params params;
    std::string bad;
    EXPECT_FALSE(QueryString::split(target, path, params, bad)) << target;
    EXPECT_FALSE(bad.empty()) << target;
  }
}

}  // namespace
}  // namespace telod
