// The end of the time one step of an exchange may take (connecting, the TLS
// handshake, sending the request, receiving the answer), or none.
//
// A plain value, copied freely; safe to use from any thread.
#pragma once

#include <chrono>
#include <climits>

namespace zam {
namespace info {

class Deadline {
 public:
  // Starts now and runs for `seconds`; 0 (or less) is no deadline at all.
  explicit Deadline(double seconds) : bounded(seconds > 0) {
    if (bounded) {
      end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
    }
  }

  bool isBounded() const { return bounded; }

  // What is left, in whole milliseconds rounded up, for poll(): -1 without a
  // deadline, 0 once it has passed.
  int remainingMilliseconds() const {
    if (!bounded) return -1;
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

  bool hasPassed() const { return bounded && Clock::now() >= end; }

 private:
  using Clock = std::chrono::steady_clock;
  bool bounded;
  Clock::time_point end{};
};

}  // namespace info
}  // namespace zam
