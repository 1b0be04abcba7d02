// A duration in seconds, held as a double (may be fractional or negative).
#pragma once

#include <zaminfo/common/Export.h>

#include <zaminfo/common/APILogging.h>
#include <zaminfo/common/CAPIErrors.h>

namespace zam {
namespace info {

class Time;

class ZAMINFO_API TimeInterval {
 public:
  static const APILogging cat;

  explicit TimeInterval(double seconds = 0.0);
  // end - start.
  TimeInterval(const Time& start, const Time& end);
  TimeInterval(const TimeInterval& other);
  TimeInterval& operator=(const TimeInterval& other) = default;
  ~TimeInterval();

  double getBySeconds() const { return seconds; }
  void setBySeconds(double value) { seconds = value; }
  bool operator==(const TimeInterval& other) const { return seconds == other.seconds; }

 private:
  CAPIErrors errors;
  double seconds;
};

}  // namespace info
}  // namespace zam
