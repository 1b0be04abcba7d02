/*
 * Converts text to integers and times and back again. Both parsers return false on bad input and
 * write their result only on success, so a caller's earlier value survives a failure. Times are
 * epoch seconds read and shown in UTC, whatever the machine's time zone. The one thing kept
 * between calls is the hash key, filled once per process.
 */
#include "ServiceText.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace telod {

bool ServiceText::parseInteger(const std::string& text, long long& value) {
  if (text.empty()) return false;
  const unsigned char first = static_cast<unsigned char>(text[0]);
  // strtoll would skip leading blanks, so the first character is tested here.
  if (!std::isdigit(first) && first != '-' && first != '+') return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(begin, &end, 10);
  // The parse must end at the string's full size: "12x", a lone "-" and text with a zero byte
  // inside all fail, and errno catches numbers beyond long long.
  if (errno != 0 || end == begin || end != begin + text.size()) return false;
  value = parsed;
  return true;
}

bool ServiceText::parseTime(const std::string& text, long long& epochSeconds) {
  // An integer wins over a date, so "20240105" means that many seconds.
  if (parseInteger(text, epochSeconds)) return true;
  int year, month, day, hour = 0, minute = 0, second = 0;
  int used = 0;
  std::tm parts{};
  // The count from %n forces padded fields: "2024-1-05" gives three numbers but stops at 9, not
  // 10.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 ||
      used != 10) {
    return false;
  }
  std::string rest = text.substr(10);
  if (!rest.empty()) {
    if (rest[0] != 'T' && rest[0] != ' ') return false;
    int more = 0;
    if (std::sscanf(rest.c_str() + 1, "%2d:%2d:%2d%n", &hour, &minute, &second, &more) != 3 ||
        more != 8) {
      return false;
    }
    // Drops the separator and the eight characters of the time; only a single Z may follow, so
    // fractions and offsets are refused.
    rest = rest.substr(9);
    if (rest == "Z") rest.clear();
    if (!rest.empty()) return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60 || hour < 0 || minute < 0 || second < 0) {
    return false;
  }
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  const time_t seconds = ::timegm(&parts);
  // timegm normalises 31 February into March: refuse what it moved.
  if (parts.tm_mday != day || parts.tm_mon != month - 1) return false;
  epochSeconds = static_cast<long long>(seconds);
  return true;
}

std::string ServiceText::utc(long long epochSeconds) {
  const time_t seconds = static_cast<time_t>(epochSeconds);
  std::tm parts{};
  if (::gmtime_r(&seconds, &parts) == nullptr) return "?";
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &parts);
  return text;
}

std::string ServiceText::nowForLog() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(ms / 1000);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  // strftime has written 19 characters and the milliseconds go on from there: 1500 ms after the
  // epoch ends in "01.500Z".
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

std::string ServiceText::shortHash(int id) {
  static unsigned char key[16];
  static std::once_flag drawn;
  // Concurrent first callers wait here until the key is filled, so none hashes with a partly
  // written one.
  std::call_once(drawn, [] {
    if (RAND_bytes(key, sizeof key) != 1) {
      // Still a stable stand-in within this run, if a guessable one.
      for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i * 37 + 11);
    }
  });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const unsigned char* data = reinterpret_cast<const unsigned char*>(&id);
  if (HMAC(EVP_sha256(), key, sizeof key, data, sizeof id, digest, &length) == nullptr) {
    return "????????";
  }
  char text[9];
  // Four of the digest's 32 bytes make eight digits plus the terminator, so different ids can
  // share a text.
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", digest[0], digest[1], digest[2],
                digest[3]);
  return text;
}

}  // namespace telod
