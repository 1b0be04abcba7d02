/*
 * Converts between text and the numbers, times and characters the service handles. The parsers are
 * strict: they accept the whole string or return false without touching the caller's result. Times
 * are read and written as UTC, independent of the machine's time zone. shortHash() is the one
 * function with state, a key drawn once per process.
 */
#include "common/ServiceText.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdint>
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
  // strtoll skips leading white space, so " 5" would pass without this test on the first
  // character.
  if (!std::isdigit(first) && first != '-' && first != '+') return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(begin, &end, 10);
  // errno catches values outside long long, and the comparison with the full size catches trailing
  // text such as "12x" as well as an embedded null byte.
  if (errno != 0 || end == begin || end != begin + text.size()) return false;
  value = parsed;
  return true;
}

bool ServiceText::parseTime(const std::string& text, long long& epochSeconds) {
  // Plain integers come first, so "2026" means 2026 seconds after the epoch and not a year.
  if (parseInteger(text, epochSeconds)) return true;
  int year, month, day, hour = 0, minute = 0, second = 0;
  int used = 0;
  std::tm parts{};
  // %n reports the characters consumed. Demanding 10 refuses short fields: "2026-1-5" yields three
  // numbers but consumes 8.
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
    // Drops the separator and the eight characters of the time, leaving at most a "Z" to accept.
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
  // gmtime_r fails when the year does not fit its int field.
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
  // Continues at the terminator strftime left, padding the milliseconds to three digits: 7 becomes
  // ".007Z".
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

namespace {

uint64_t rotate(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 of one 8-byte message: a keyed hash made for short inputs,
// cheap enough for every log line (an HMAC costs microseconds).
uint64_t sipHash(const uint64_t key[2], uint64_t message) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
  uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
  uint64_t v3 = 0x7465646279746573ULL ^ key[1];
  auto round = [&] {
    v0 += v1; v1 = rotate(v1, 13); v1 ^= v0; v0 = rotate(v0, 32);
    v2 += v3; v3 = rotate(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotate(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotate(v1, 17); v1 ^= v2; v2 = rotate(v2, 32);
  };
  v3 ^= message;
  round();
  round();
  v0 ^= message;
  const uint64_t last = uint64_t(8) << 56;  // the length, no bytes left
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

// The same id gives the same eight digits throughout one process, and a new random key changes
// them after a restart.
std::string ServiceText::shortHash(int id) {
  static uint64_t key[2];
  static std::once_flag drawn;
  std::call_once(drawn, [] {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key), sizeof key) != 1) {
      // Still a stable stand-in within this run, if a guessable one.
      key[0] = 0x0123456789abcdefULL;
      key[1] = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
  });
  char text[9];
  std::snprintf(text, sizeof text, "%08x",
                static_cast<unsigned>(sipHash(key, static_cast<uint32_t>(id)) >> 32));
  return text;
}

// Returns the length in bytes of the character at that position, or 0 if it is malformed, when
// code may hold a partial value. at must be less than text.size().
size_t ServiceText::utf8Sequence(const std::string& text, size_t at, unsigned long& code) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  size_t length;
  if (c < 0x80) {
    code = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char d = static_cast<unsigned char>(text[at + k]);
    if ((d & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = (code << 6) | (d & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80 for 0, values past Unicode's end, and surrogates.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace telod
