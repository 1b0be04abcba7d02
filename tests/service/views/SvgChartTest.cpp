// The job pages' chart drawer: round ticks in a fitting unit, numbers the
// same everywhere, the points as given, and nothing passed in left
// unescaped.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "views/SvgChart.h"

namespace telod {
namespace {

// The step is the reach divided by most, rounded up to a round value: 7/5 = 1.4 gives 2 and 41/8 =
// 5.125 gives 10. So most limits the intervals, not the ticks, and the last tick is at or above
// high.
TEST(SvgChart, TicksFallOnRoundValuesFromZeroToTheTopAndUnitsFitTheReach) {
  struct Case {
    double high;
    int most;
    std::vector<double> ticks;
  } const cases[] = {
      {1, 5, {0, 0.2, 0.4, 0.6, 0.8, 1}},
      {7, 5, {0, 2, 4, 6, 8}},
      {41, 8, {0, 10, 20, 30, 40, 50}},
      {0.3, 5, {0, 0.1, 0.2, 0.3}},
      {100, 5, {0, 20, 40, 60, 80, 100}},
      {0, 5, {0, 0.2, 0.4, 0.6, 0.8, 1}},  // nothing above 0: one unit
      {std::numeric_limits<double>::quiet_NaN(), 5, {0, 0.2, 0.4, 0.6, 0.8, 1}},
  };
  for (const Case& c : cases) {
    const std::vector<double> ticks = SvgChart::ticks(c.high, c.most);
    // An ASSERT, since the loop below indexes both vectors by one size.
    ASSERT_EQ(ticks.size(), c.ticks.size()) << c.high;
    for (size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i], c.ticks[i], 1e-12) << c.high;
  }

  // A unit is taken once the reach is at least two of it: 119 stays in seconds, 120 turns to
  // minutes, 7200 to hours.
  const std::vector<SvgChart::Unit> time{{1, "s"}, {60, "min"}, {3600, "h"}};
  const struct {
    double high;
    const char* unit;
  } units[] = {{0, "s"}, {119, "s"}, {120, "min"}, {7199, "min"}, {7200, "h"}, {1e9, "h"}};
  for (const auto& u : units) EXPECT_STREQ(SvgChart::unitFor(time, u.high).name, u.unit) << u.high;
}

// number() gives the shortest form, fixed() at most the given decimals without trailing zeros or
// an exponent. A value that rounds to zero loses its minus sign: -0.001 becomes 0.
TEST(SvgChart, NumbersAreShortAndTheSameWhateverTheLocale) {
  const struct {
    double value;
    const char* shortest;
    const char* fixed2;
  } cases[] = {{0.1, "0.1", "0.1"},      {2.5, "2.5", "2.5"},      {3, "3", "3"},
               {-0.0, "0", "0"},         {-0.001, "-0.001", "0"},  {1e20, "1e+20", "100000000000000000000"},
               {1.0 / 3, "0.3333333333333333", "0.33"}};
  // German writes a decimal comma, which would break SVG coordinates. Where that locale is not
  // installed, setlocale returns null and changes nothing.
  const char* const german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  for (const auto& c : cases) {
    EXPECT_EQ(SvgChart::number(c.value), c.shortest);
    EXPECT_EQ(SvgChart::fixed(c.value, 2), c.fixed2);
  }
  // The locale belongs to the whole process, so later tests need it set back.
  if (german != nullptr) std::setlocale(LC_NUMERIC, "C");
}

TEST(SvgChart, PointsAreDrawnAsGivenAndNoTextBecomesMarkup) {
  const std::string hostile = "<script>alert(1)</script>\"'&";
  SvgChart::Chart chart{hostile, hostile, {"Elapsed " + hostile, {{1, "s"}}}, {hostile, {}}, {}};
  // The colour tries to close its attribute and add another. The point without a finite x must not
  // count for the axes either: 5 % above its 4 would pass the top tick of 4 expected below.
  chart.series.push_back({hostile, "red\" onload=\"x", {{0, 1}, {2.5, 3}, {std::nan(""), 4}, {4, 0.1}}});
  chart.series.push_back({"write", "#123", {}});
  const std::string svg = SvgChart::svg(chart);

  EXPECT_EQ(svg.find("<script"), std::string::npos) << svg;
  EXPECT_EQ(svg.find("\" onload"), std::string::npos) << svg;
  EXPECT_NE(svg.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&apos;&amp;"), std::string::npos) << svg;
  // The finite points, in their own units, in order.
  EXPECT_NE(svg.find("points=\"0,1 2.5,3 4,0.1\""), std::string::npos) << svg;
  // A series without points still gets its line, with an empty list.
  EXPECT_NE(svg.find("points=\"\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("vector-effect=\"non-scaling-stroke\""), std::string::npos);
  EXPECT_NE(svg.find("(s)</text>"), std::string::npos) << svg;
  // Both axes up to the first tick above the greatest point (y: 5 % above
  // it): 4 s over 552 px, 4 over 154 px, y upwards.
  EXPECT_NE(svg.find("<g class=\"data\" transform=\"translate(72 184) scale(138 -38.5)\">"),
            std::string::npos)
      << svg;
  EXPECT_EQ(svg.rfind("<svg", 0), 0u);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  // Drawing leaves no state behind: the same chart gives the same text again.
  EXPECT_EQ(SvgChart::svg(chart), svg);
}

}  // namespace
}  // namespace telod
