/*
 * Table-driven checks of the text helpers: numbers at the start of a text, hexadecimal digits,
 * percent escapes and address literals. The number readers differ in how they treat overflow:
 * leadingInt and leadingHexSize saturate, while leadingDigits refuses the whole number. The escape
 * tests run their output back through percentDecode, so encoder and decoder must agree on every
 * byte, zero included.
 */
#include <zaminfo/common/TextUtil.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

using zam::info::TextUtil;

// Leading blanks and one sign are accepted, and reading stops at the first character that is no
// digit, so "81x/a" gives 81. Text without a number there gives 0, as does "- 3", where a blank
// follows the sign.
TEST(TextUtil, LeadingIntReadsAsAtoiAndSaturates) {
  const struct {
    const char* text;
    int value;
  } kCases[] = {
      {"42", 42},
      {"  -17x", -17},
      {"+8", 8},
      {"\t\n 5", 5},
      {"", 0},
      {"abc", 0},
      {"- 3", 0},
      {"81x/a", 81},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      // Where atoi wraps (4294967313 would come back as 17).
      {"4294967313", INT_MAX},
      {"99999999999999999999", INT_MAX},
      {"-99999999999999999999", INT_MIN},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(TextUtil::leadingInt(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(TextUtil::leadingInt(std::string(c.text)), c.value) << '"' << c.text << '"';
  }
  // The cast selects the pointer overload, for which null counts as 0.
  EXPECT_EQ(TextUtil::leadingInt(static_cast<const char*>(nullptr)), 0);
}

// Returns how many digits were read, so "007" gives 3 with value 7. Blanks and signs are refused,
// and one above INT64_MAX gives 0 digits rather than a shortened number.
TEST(TextUtil, LeadingDigitsRefuseWhatDoesNotFit) {
  const struct {
    const char* text;
    size_t digits;
    int64_t value;
  } kCases[] = {
      {"0", 1, 0},
      {"1234[5].server", 4, 1234},
      {"007", 3, 7},
      {"9223372036854775807", 19, INT64_MAX},
      {"9223372036854775808", 0, 0},
      {"99999999999999999999", 0, 0},
      {"", 0, 0},
      {"x1", 0, 0},
      {" 1", 0, 0},
      {"-1", 0, 0},
      {"+1", 0, 0},
  };
  for (const auto& c : kCases) {
    // Starts at -1 to show that a refusal also writes the value, as 0.
    int64_t value = -1;
    EXPECT_EQ(TextUtil::leadingDigits(c.text, value), c.digits) << '"' << c.text << '"';
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
  }
}

// The position is both input and output: "x10" read from 1 gives 16 and leaves it at 3. Digits
// beyond the range are still consumed, so 200 times "f" saturates yet ends at 200. Leading zeros
// do not count towards overflow.
TEST(TextUtil, LeadingHexSizeSaturatesAndMovesPastTheDigits) {
  const struct {
    std::string text;
    size_t from;
    size_t size;
    size_t end;
  } kCases[] = {
      {"1a\r\n", 0, 26, 2},
      {"FfFf", 0, 0xffff, 4},
      {"x10", 1, 16, 3},
      {"", 0, 0, 0},
      {"\r\n", 0, 0, 0},
      {"g", 0, 0, 0},
      {"0000000000000000000000001", 0, 1, 25},
      {"ffffffffffffffff", 0, SIZE_MAX, 16},
      {"10000000000000000", 0, SIZE_MAX, 17},
      {std::string(200, 'f') + ";", 0, SIZE_MAX, 200},
  };
  for (const auto& c : kCases) {
    size_t pos = c.from;
    EXPECT_EQ(TextUtil::leadingHexSize(c.text, pos), c.size) << '"' << c.text << '"';
    EXPECT_EQ(pos, c.end) << '"' << c.text << '"';
  }
}

TEST(TextUtil, HexValueOfEveryByte) {
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 128 up turn negative here and must still give -1.
    const char c = static_cast<char>(b);
    int expected = -1;
    if (b >= '0' && b <= '9') expected = b - '0';
    if (b >= 'a' && b <= 'f') expected = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') expected = b - 'A' + 10;
    EXPECT_EQ(TextUtil::hexValue(c), expected) << b;
  }
}

// appendPercentEscape escapes even letters and digits, in upper-case hexadecimal, and appends to
// what is there.
TEST(TextUtil, PercentEscapesDecodeBackForEveryByte) {
  std::string escaped;
  std::string all;
  for (int b = 0; b < 256; ++b) {
    TextUtil::appendPercentEscape(escaped, static_cast<unsigned char>(b));
    all += static_cast<char>(b);
  }
  EXPECT_EQ(escaped.substr(0, 9), "%00%01%02");
  EXPECT_EQ(escaped.substr(escaped.size() - 6), "%FE%FF");
  std::string decoded;
  ASSERT_TRUE(TextUtil::percentDecode(escaped, decoded));
  EXPECT_EQ(decoded, all);
}

// Letters, digits, "-", "." and "_" stay as they are; "~" is escaped to "%7E".
TEST(TextUtil, PercentEncodedKeepsOnlyUnreservedBytesAndDecodesBack) {
  const struct {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"", ""},
      {"Run-1.b_C9", "Run-1.b_C9"},
      {"a b&c=d/e?f", "a%20b%26c%3Dd%2Fe%3Ff"},
      {"~%", "%7E%25"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(TextUtil::percentEncoded(c.text), c.encoded);
    std::string decoded;
    ASSERT_TRUE(TextUtil::percentDecode(c.encoded, decoded));
    EXPECT_EQ(decoded, c.text);
  }
}

// Output is appended after the existing "x", 0x0f keeps its leading zero, and a length of 0 adds
// nothing.
TEST(TextUtil, HexOfBytesIsLowerCaseTwoDigitsEach) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  std::string out = "x";
  TextUtil::appendHex(out, bytes, sizeof bytes);
  EXPECT_EQ(out, "x000fa5ff");
  TextUtil::appendHex(out, bytes, 0);
  EXPECT_EQ(out, "x000fa5ff");
}

// A percent sign must be followed by two hexadecimal digits of either case, or the whole text is
// refused. A plus sign stays a plus sign and does not become a blank.
TEST(TextUtil, PercentDecodeIsStrict) {
  const struct {
    std::string text;
    bool ok;
    std::string decoded;
  } kCases[] = {
      {"plain", true, "plain"},
      {"", true, ""},
      {"a%20b", true, "a b"},
      {"%27%27", true, "''"},
      {"%e2%82%AC", true, "\xe2\x82\xac"},
      {"%00", true, std::string(1, '\0')},
      {"+stays+", true, "+stays+"},
      {"%41", true, "A"},
      {"%", false, ""},
      {"%4", false, ""},
      {"a%4", false, ""},
      {"%zz", false, ""},
      {"%4g", false, ""},
      {"%%41", false, ""},
  };
  for (const auto& c : kCases) {
    std::string decoded;
    EXPECT_EQ(TextUtil::percentDecode(c.text, decoded), c.ok) << '"' << c.text << '"';
    // After a refusal the content of decoded is left unchecked.
    if (c.ok) {
      EXPECT_EQ(decoded, c.decoded) << '"' << c.text << '"';
    }
  }
}

// The whole text must be the address: brackets, a prefix length, a zone such as "%eth0" or a
// leading blank make it fail.
TEST(TextUtil, AddressLiteralsAreNumericIPv4OrIPv6Only) {
  const struct {
    const char* text;
    bool literal;
  } kCases[] = {
      {"127.0.0.1", true},
      {"10.0.0.10", true},
      {"::1", true},
      {"2001:db8::10", true},
      {"::ffff:192.0.2.1", true},
      {"", false},
      {"localhost", false},
      {"balancer.example", false},
      {"[::1]", false},
      {"10.0.0.0/8", false},
      {"10.0.0", false},
      {"256.0.0.1", false},
      {" 10.0.0.1", false},
      {"2001:db8::10%eth0", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(TextUtil::isAddressLiteral(c.text), c.literal) << '"' << c.text << '"';
  }
}

}  // namespace
