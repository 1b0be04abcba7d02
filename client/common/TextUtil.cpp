#include <zaminfo/common/TextUtil.h>

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>

namespace zam {
namespace info {

int TextUtil::leadingInt(const char* text) {
  if (text == nullptr) return 0;
  // strtoll saturates at its own limits, which lie beyond int's on every
  // platform the library builds on.
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

size_t TextUtil::leadingDigits(const std::string& text, int64_t& value) {
  value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value > (INT64_MAX - digit) / 10) {
      value = 0;
      return 0;
    }
    value = value * 10 + digit;
  }
  return i;
}

size_t TextUtil::leadingHexSize(const std::string& text, size_t& pos) {
  size_t size = 0;
  for (int digit; pos < text.size() && (digit = hexValue(text[pos])) >= 0; ++pos) {
    const size_t d = static_cast<size_t>(digit);
    size = size > (SIZE_MAX - d) / 16 ? SIZE_MAX : size * 16 + d;
  }
  return size;
}

int TextUtil::hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void TextUtil::appendPercentEscape(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

std::string TextUtil::percentEncoded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      appendPercentEscape(out, c);
    }
  }
  return out;
}

void TextUtil::appendHex(std::string& out, const unsigned char* bytes, size_t count) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < count; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
}

bool TextUtil::percentDecode(const std::string& text, std::string& decoded) {
  decoded.clear();
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

bool TextUtil::isAddressLiteral(const std::string& text) {
  unsigned char address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace info
}  // namespace zam
