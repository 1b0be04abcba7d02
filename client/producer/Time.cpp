#include <zaminfo/producer/Time.h>

#include <cinttypes>
#include <cstdio>

namespace zam {
namespace info {

Time::Time() = default;

Time::Time(int64_t utc) : utcSeconds(utc) {}

// The text is not interpreted; the fields stay zero.
Time::Time(const std::string& iso8601) { setIso8601(iso8601); }

void Time::set(const Time& other) {
  setUtc(other.getUtc());
  setSubseconds(other.getSubseconds());
  setLeapseconds(other.getLeapseconds());
  setPrecision(other.getPrecision());
  setAccuracy(other.getAccuracy());
  setEpochOffset(other.getEpochOffset());
}

bool Time::equals(const Time& other) const {
  return utcSeconds == other.utcSeconds && subseconds == other.subseconds &&
         leapSeconds == other.leapSeconds && epochOffset == other.epochOffset;
}

long double Time::subtract(const Time& other) const {
  long double result =
      static_cast<long double>(subseconds) - static_cast<long double>(other.subseconds);

  // Exact as an integer whenever it fits; only times near the ends of the
  // 64-bit range take the (rounded) floating-point difference instead of
  // overflowing.
  int64_t utcDifference;
  if (__builtin_sub_overflow(utcSeconds, other.utcSeconds, &utcDifference)) {
    result += static_cast<long double>(utcSeconds) - static_cast<long double>(other.utcSeconds);
  } else {
    result += static_cast<long double>(utcDifference);
  }

  result += static_cast<long double>(static_cast<int64_t>(leapSeconds) - other.leapSeconds);

  // One epoch is INT32_MAX seconds. The product is formed in 64 bits so that
  // offsets further apart than one epoch still give the right difference.
  const int64_t epochs = static_cast<int64_t>(epochOffset) - other.epochOffset;
  result += static_cast<long double>(epochs * INT64_C(2147483647));
  return result;
}

std::string Time::toString() const {
  char text[1000];
  std::snprintf(text, sizeof text,
                "utcSeconds\t'%" PRId64 "\n"
                "subseconds\t'%f\n"
                "leapSeconds\t'%" PRId32 "\n"
                "epochOffset\t'%" PRId32 "\n"
                "precision\t'%f'\n"
                "accuracy\t'%f'\n",
                utcSeconds, subseconds, leapSeconds, epochOffset, precision, accuracy);
  return text;
}

}  // namespace info
}  // namespace zam
