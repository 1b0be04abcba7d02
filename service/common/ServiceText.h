// The service's small text helpers, in one place for the service, its
// tests and its benchmark: number and time reading, time formatting, UTF-8
// reading, and the short form of an instance id used in log lines. The
// byte-level helpers both sides share (atoi-style numbers, hexadecimal
// digits, percent-escaping) live once, in the client library's
// <zaminfo/common/TextUtil.h>, which the service builds on.
#pragma once

#include <cstddef>
#include <string>

namespace telod {

class ServiceText {
 public:
  ServiceText() = delete;

  // A whole decimal integer (optional sign) that fits a long long; blanks,
  // trailing text and overflow are refused.
  static bool parseInteger(const std::string& text, long long& value);

  // Epoch seconds, or ISO 8601 UTC: "YYYY-MM-DDTHH:MM:SS" with an optional
  // "Z" (a blank may stand for the "T"), or "YYYY-MM-DD" (midnight).
  static bool parseTime(const std::string& text, long long& epochSeconds);

  // "YYYY-MM-DD HH:MM:SSZ" for epoch seconds.
  static std::string utc(long long epochSeconds);
  // The current time as "YYYY-MM-DDTHH:MM:SS.mmmZ", for log lines.
  static std::string nowForLog();

  // The length (1 to 4) of the well-formed UTF-8 sequence at text[at], with
  // the character it encodes in code; 0 for a malformed one: a stray or
  // missing continuation byte, an overlong form, a surrogate, or a value
  // past U+10FFFF. REQUIRES: at < text.size().
  static size_t utf8Sequence(const std::string& text, size_t at, unsigned long& code);

  // A short, stable stand-in for an instance id in log lines: whoever reads
  // the log can follow one instance without learning the id that drives it.
  // Eight hexadecimal digits of a keyed hash (the key is drawn per process).
  static std::string shortHash(int id);
};

}  // namespace telod
