#include "storage/SqlValue.h"

#include <cerrno>
#include <cstdlib>

namespace telod {

namespace {

bool readNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  value = std::strtod(begin, &end);
  // strtod also accepts leading blanks, "inf" and "nan"; a tuple's value
  // counts as a number only when it is plain digits.
  if (errno != 0 || end != begin + text.size()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool SqlValue::matches(const SqlValue& other) const {
  if (kind == Kind::Null || other.kind == Kind::Null) return false;
  if (text == other.text) return true;
  double a = 0;
  double b = 0;
  return readNumber(text, a) && readNumber(other.text, b) && a == b;
}

}  // namespace telod
