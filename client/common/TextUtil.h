// The project's small text helpers, written once: leading numbers read the
// way atoi reads them but without its undefined overflow, decimal and
// hexadecimal digits, percent-escaping and numeric addresses. Used by the
// library itself, by tarnmin and tarnrun, by telod and by the tests.
//
// Internal: hidden in the shared library and not installed, so no consumer
// sees it and it is free to change; the programs link their own copy
// (zaminfo_text). Stateless; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zam {
namespace info {

class TextUtil {
 public:
  TextUtil() = delete;

  // The integer at the start of text, read as atoi reads it: leading blanks,
  // an optional sign, digits up to the first non-digit, 0 without digits.
  // Where atoi is undefined (a value beyond int) the value saturates at
  // INT_MAX or INT_MIN. text may be nullptr (0).
  static int leadingInt(const char* text);
  static int leadingInt(const std::string& text) { return leadingInt(text.c_str()); }

  // The decimal digits at the start of text (no blank, no sign) as value.
  // Returns how many digits were read: 0 when text does not start with a
  // digit or the number does not fit an int64_t; value is 0 then.
  static size_t leadingDigits(const std::string& text, int64_t& value);

  // The hexadecimal digits of text from pos on, as a size that saturates at
  // SIZE_MAX; pos is moved past them. 0 when there are none.
  // REQUIRES: pos <= text.size().
  static size_t leadingHexSize(const std::string& text, size_t& pos);

  // The value of a hexadecimal digit of either case; -1 for any other
  // character.
  static int hexValue(char c);

  // Appends byte as "%XX", with upper-case hexadecimal digits.
  static void appendPercentEscape(std::string& out, unsigned char byte);
  // text with every byte but ASCII letters, digits, ".", "-" and "_"
  // percent-escaped: safe in a URL's path segment and query value alike.
  static std::string percentEncoded(const std::string& text);
  // Appends the bytes as lower-case hexadecimal digits, two a byte.
  static void appendHex(std::string& out, const unsigned char* bytes, size_t count);

  // Strict percent-decoding: "%XX" (either case) becomes the byte XX, every
  // other character stays as it is. False for a "%" not followed by two
  // hexadecimal digits; decoded then holds an unspecified part of the text.
  static bool percentDecode(const std::string& text, std::string& decoded);

  // Whether text is a numeric IPv4 or IPv6 address, as inet_pton reads
  // them ("10.0.0.1", "2001:db8::1"; no brackets, no prefix length).
  static bool isAddressLiteral(const std::string& text);
};

}  // namespace info
}  // namespace zam
