// ServiceText: the service's small text helpers.
#include <gtest/gtest.h>

#include <string>

#include "common/ServiceText.h"

namespace telod {
namespace {

// Checks that ServiceText::parseTime takes epoch seconds or an ISO 8601 UTC time, with nothing
// left over, and refuses impossible dates and other zones. The utc and shortHash helpers are
// checked at the end.
TEST(TelodText, ReadsTimesAndNumbersStrictly) {
  struct Case {
    const char* text;
    bool ok;
    long long seconds;
  } const cases[] = {
      {"0", true, 0},
      {"1797600000", true, 1797600000},
      {"2026-12-18T10:00:00Z", true, 1797588000},
      {"2026-12-18 10:00:00", true, 1797588000},
      {"2026-12-18", true, 1797552000},
      {"2026-02-31", false, 0},
      {"2026-12-18T25:00:00Z", false, 0},
      {"2026-12-18T10:00:00+01:00", false, 0},
      {"12 ", false, 0},
      {"yesterday", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    long long seconds = -1;
    EXPECT_EQ(ServiceText::parseTime(c.text, seconds), c.ok) << c.text;
    if (c.ok) {
      // Times count as UTC: 10:00 on 2026-12-18 is 1797552000 + 36000 = 1797588000.
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
  }
  EXPECT_EQ(ServiceText::utc(1797588000), "2026-12-18 10:00:00Z");
  EXPECT_EQ(ServiceText::shortHash(12345), ServiceText::shortHash(12345));
  EXPECT_NE(ServiceText::shortHash(12345), ServiceText::shortHash(12346));
  // The hash must not show its input's digits.
  EXPECT_EQ(ServiceText::shortHash(12345).find("12345"), std::string::npos);
}

}  // namespace
}  // namespace telod
