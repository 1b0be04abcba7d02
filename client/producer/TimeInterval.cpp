/*
 * Builds durations from seconds or from two Time values; an end before the start gives a negative
 * one.
 */
#include <zaminfo/producer/TimeInterval.h>

#include <zaminfo/producer/Time.h>

namespace zam {
namespace info {

const APILogging TimeInterval::cat{"TimeInterval"};

TimeInterval::TimeInterval(double seconds) : errors(cat), seconds(seconds) {}

// The difference is formed in long double and rounded to double once.
TimeInterval::TimeInterval(const Time& start, const Time& end)
    : errors(cat), seconds(static_cast<double>(end.subtract(start))) {}

TimeInterval::TimeInterval(const TimeInterval& other)
    : errors(other.errors), seconds(other.seconds) {}

TimeInterval::~TimeInterval() = default;

}  // namespace info
}  // namespace zam
