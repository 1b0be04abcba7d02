// A point in time: UTC seconds with a fraction, leap seconds and an epoch
// offset (counted in differences), and a precision and an accuracy (kept
// only). The ISO 8601, TAI and detail forms are accepted and ignored.
#pragma once

#include <zaminfo/common/Export.h>

#include <cstdint>
#include <string>

namespace zam {
namespace info {

class ZAMINFO_API Time {
 public:
  Time();
  explicit Time(int64_t utc);
  explicit Time(const std::string& iso8601);

  void setUtc(int64_t value) { utcSeconds = value; }
  int64_t getUtc() const { return utcSeconds; }
  void setSubseconds(long double value) { subseconds = static_cast<double>(value); }
  double getSubseconds() const { return subseconds; }
  void setPrecision(long double value) { precision = static_cast<double>(value); }
  double getPrecision() const { return precision; }
  void setAccuracy(long double value) { accuracy = static_cast<double>(value); }
  double getAccuracy() const { return accuracy; }
  void setLeapseconds(int32_t value) { leapSeconds = value; }
  int32_t getLeapseconds() const { return leapSeconds; }
  void setEpochOffset(int32_t value) { epochOffset = value; }
  int32_t getEpochOffset() const { return epochOffset; }

  void set(const Time& other);
  // Equal UTC seconds, subseconds, leap seconds and epoch offsets.
  bool equals(const Time& other) const;
  // this - other, in seconds.
  long double subtract(const Time& other) const;
  long double operator-(const Time& other) const { return subtract(other); }
  std::string toString() const;

  void setTai(int64_t) {}
  int64_t getTai() const { return 0; }
  void setIso8601(const std::string&) {}
  std::string getIso8601() const { return std::string(); }
  void setDetails(const unsigned char*) {}
  void setDetailsUnpacked(const unsigned char*) {}
  const unsigned char* getDetails() const { return nullptr; }
  const unsigned char* getDetailsUnpacked() const { return nullptr; }

 private:
  int64_t utcSeconds = 0;
  double subseconds = 0.0;
  int32_t leapSeconds = 0;
  double precision = 0.0;
  double accuracy = 0.0;
  int32_t epochOffset = 0;
};

}  // namespace info
}  // namespace zam
