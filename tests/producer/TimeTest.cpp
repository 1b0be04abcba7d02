/*
 * Checks how Time stores its fields, subtracts, compares, copies and prints them. Subtraction adds
 * up the differences of utc seconds, subseconds, leap seconds and epochs in long double, and
 * equality looks at those same four fields. Precision and accuracy take part only in copying and
 * in the text form. The tests share no state; makeTime builds the values that differ in several
 * counted fields.
 */
#include <zaminfo/producer/Time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

using zam::info::Time;

namespace {

// Precision and accuracy keep their initial zero, since neither counts in a subtraction or a
// comparison.
Time makeTime(int64_t utc, double sub, int32_t leap, int32_t epoch) {
  Time t(utc);
  t.setSubseconds(sub);
  t.setLeapseconds(leap);
  t.setEpochOffset(epoch);
  return t;
}

}  // namespace

TEST(TimeTest, ConstructorsStartFromZero) {
  // The text is not turned into a time: utc stays 0, as checked below.
  const Time fromText("2026-12-18T10:00:00Z");
  const Time fromUtc(7);
  for (const Time* t : {&fromText, &fromUtc}) {
    EXPECT_EQ(0.0, t->getSubseconds());
    EXPECT_EQ(0, t->getLeapseconds());
    EXPECT_EQ(0, t->getEpochOffset());
    EXPECT_EQ(0.0, t->getPrecision());
    EXPECT_EQ(0.0, t->getAccuracy());
  }
  EXPECT_EQ(0, fromText.getUtc());
  EXPECT_EQ(7, fromUtc.getUtc());
}

TEST(TimeTest, SubtractSumsEveryCountedField) {
  // One epoch offset is worth 2^31 - 1 seconds.
  constexpr long double kEpoch = 2147483647.0L;
  // The cases change one field at a time before the last one mixes them: 6 + 0.25 + 1 + one epoch.
  // At the ends of the int32_t range the difference is 2147483647 + 2147483648 = 4294967295, which
  // a 32-bit subtraction could not hold.
  struct Case {
    const char* what;
    Time end, start;
    long double seconds;
  } cases[] = {
      {"utc seconds", Time(160), Time(100), 60.0L},
      {"utc seconds backwards", Time(100), Time(160), -60.0L},
      {"subseconds", makeTime(0, 0.75, 0, 0), makeTime(0, 0.25, 0, 0), 0.5L},
      {"leap seconds", makeTime(0, 0, 3, 0), makeTime(0, 0, -2, 0), 5.0L},
      {"one epoch", makeTime(0, 0, 0, 1), makeTime(0, 0, 0, 0), kEpoch},
      {"minus one epoch", makeTime(0, 0, 0, 0), makeTime(0, 0, 0, 1), -kEpoch},
      {"two epochs", makeTime(0, 0, 0, 2), makeTime(0, 0, 0, 0), 2 * kEpoch},
      {"epochs at the ends of the range",
       makeTime(0, 0, 0, std::numeric_limits<int32_t>::max()),
       makeTime(0, 0, 0, std::numeric_limits<int32_t>::min()), 4294967295.0L * kEpoch},
      {"leap seconds at the ends of the range",
       makeTime(0, 0, std::numeric_limits<int32_t>::max(), 0),
       makeTime(0, 0, std::numeric_limits<int32_t>::min(), 0), 4294967295.0L},
      {"all together", makeTime(10, 0.5, 1, 1), makeTime(4, 0.25, 0, 0), 6.25L + 1 + kEpoch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.seconds, c.end.subtract(c.start));
    EXPECT_EQ(c.seconds, c.end - c.start);
  }
}

TEST(TimeTest, SubtractAtTheEndsOfTheUtcRangeDoesNotOverflow) {
  const Time latest(std::numeric_limits<int64_t>::max());
  const Time earliest(std::numeric_limits<int64_t>::min());
  const long double span = latest - earliest;
  // The true span is 2^64 - 1, about 1.845e19, which does not fit in int64_t. Bounds are used
  // instead of an exact value, so the test does not depend on the precision of long double.
  EXPECT_GT(span, 1.8e19L);
  EXPECT_LT(span, 1.9e19L);
  EXPECT_EQ(-span, earliest - latest);
}

TEST(TimeTest, EqualsIgnoresPrecisionAndAccuracyOnly) {
  const Time base = makeTime(5, 0.5, 1, 2);
  Time other = base;
  other.setPrecision(0.1);
  other.setAccuracy(0.2);
  EXPECT_TRUE(base.equals(other));

  // Each copy differs from base in a single field, so each of the four must break equality by
  // itself.
  Time sub = base;
  sub.setSubseconds(0.25);
  Time utc = base;
  utc.setUtc(6);
  Time leap = base;
  leap.setLeapseconds(0);
  Time epoch = base;
  epoch.setEpochOffset(0);
  for (const Time* t : {&sub, &utc, &leap, &epoch}) EXPECT_FALSE(base.equals(*t));
}

TEST(TimeTest, SetCopiesAllSixFields) {
  Time source = makeTime(9, 0.125, 4, 3);
  source.setPrecision(0.5);
  source.setAccuracy(0.75);
  Time target;
  target.set(source);
  EXPECT_TRUE(target.equals(source));
  EXPECT_EQ(0.5, target.getPrecision());
  EXPECT_EQ(0.75, target.getAccuracy());
}

TEST(TimeTest, TextFormHasSixLines) {
  Time t(5);
  t.setLeapseconds(-1);
  t.setEpochOffset(2);
  t.setPrecision(0.5);
  EXPECT_EQ(
      "utcSeconds\t'5\n"
      "subseconds\t'0.000000\n"
      "leapSeconds\t'-1\n"
      "epochOffset\t'2\n"
      "precision\t'0.500000'\n"
      "accuracy\t'0.000000'\n",
      t.toString());
}

// Printed in full, these values would take 1026 characters, more than 300 for each of the three
// doubles. The text is cut at 999.
TEST(TimeTest, TextFormOfHugeValuesStaysWithinItsBuffer) {
  Time t(std::numeric_limits<int64_t>::min());
  t.setSubseconds(-1e300);
  t.setPrecision(1e300);
  t.setAccuracy(1e300);
  const std::string text = t.toString();
  EXPECT_EQ(999u, text.size());
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(0u, text.rfind("utcSeconds\t'-9223372036854775808\nsubseconds\t'-1", 0));
}

// The setters accept these values, but the getters go on returning zero, empty text or null.
TEST(TimeTest, UnkeptFormsReturnNothing) {
  Time t;
  t.setTai(7);
  t.setIso8601("2026-12-18");
  const unsigned char bytes[] = {1, 2, 3};
  t.setDetails(bytes);
  t.setDetailsUnpacked(bytes);
  EXPECT_EQ(0, t.getTai());
  EXPECT_EQ("", t.getIso8601());
  EXPECT_EQ(nullptr, t.getDetails());
  EXPECT_EQ(nullptr, t.getDetailsUnpacked());
}
