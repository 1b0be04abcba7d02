/*
 * Checks that a TimeInterval keeps a signed number of seconds, and that one built from two Times
 * holds the end minus the start.
 */
#include <zaminfo/producer/TimeInterval.h>

#include <gtest/gtest.h>

#include <zaminfo/producer/Time.h>

using zam::info::Time;
using zam::info::TimeInterval;

TEST(TimeIntervalTest, HoldsSecondsAndCopiesCompareEqual) {
  TimeInterval interval(2.0);
  EXPECT_EQ(2.0, interval.getBySeconds());
  interval.setBySeconds(120.0);
  EXPECT_EQ(120.0, interval.getBySeconds());

  const TimeInterval copy(interval);
  EXPECT_TRUE(copy == interval);
  TimeInterval assigned;
  EXPECT_EQ(0.0, assigned.getBySeconds());
  assigned = interval;
  EXPECT_TRUE(assigned == interval);
  EXPECT_FALSE(TimeInterval(-0.5) == interval);
  EXPECT_EQ(-0.5, TimeInterval(-0.5).getBySeconds());
}

TEST(TimeIntervalTest, IntervalBetweenTimesIsEndMinusStart) {
  const Time first(100);
  const Time second(160);
  EXPECT_EQ(60.0, TimeInterval(first, second).getBySeconds());
  EXPECT_EQ(-60.0, TimeInterval(second, first).getBySeconds());

  // Against utc 100 this gives 60 + 0.5 + 3 * 2147483647 seconds, a sum that a double holds
  // exactly.
  Time later(160);
  later.setSubseconds(0.5);
  later.setEpochOffset(3);
  EXPECT_EQ(60.5 + 3 * 2147483647.0, TimeInterval(first, later).getBySeconds());
}
