// Line charts drawn on the server as inline SVG, for pages that run no
// script: points in, one <svg> element out, with labelled axes whose ticks
// fall on round values (1, 2 or 5 times a power of ten) in the unit that
// suits the axis's reach.
//
// The polylines carry the points in the points' own units, unchanged; a
// transform on their group maps them onto the plot (and
// vector-effect="non-scaling-stroke" keeps the lines' width). So a reader of
// the SVG, a test included, finds the data in it as given. Every number is
// written by std::to_chars (no locale, the same text on every machine), and
// every text is escaped: nothing a caller passes reaches the markup as
// markup.
//
// Stateless: thread-safe.
#pragma once

#include <string>
#include <vector>

namespace telod {

class SvgChart {
 public:
  struct Point {
    double x = 0, y = 0;
  };
  struct Series {
    std::string name;    // the legend's text, and the polyline's data-series
    std::string color;   // an SVG colour: a caller's constant, never stored text
    std::vector<Point> points;
  };
  // A unit an axis may be labelled in: factor of the points' own units
  // make one of it (60 for minutes over points in seconds).
  struct Unit {
    double factor;
    const char* name;
  };
  struct Axis {
    std::string label;        // "Elapsed time"; the unit follows in brackets
    std::vector<Unit> units;  // ascending factors; empty: the points' own, unnamed
  };
  struct Chart {
    std::string id;      // the svg element's id attribute
    std::string title;
    Axis x, y;
    std::vector<Series> series;
  };

  static constexpr int kWidth = 640, kHeight = 230;

  // The chart as one <svg> element. Both axes start at 0 and reach the
  // first tick at or above the greatest point (5 % above it, for y; 1 when
  // there is none above 0). Points that are not finite are left out.
  static std::string svg(const Chart& chart);

  // The unit an axis reaching high is labelled in: the one with the
  // greatest factor that high still spans twice; the first when none does.
  static Unit unitFor(const std::vector<Unit>& units, double high);
  // Round tick values 0, step, 2 step ... up to the first at or above high,
  // at most `most` steps (high <= 0 reads as 1).
  static std::vector<double> ticks(double high, int most);
  // The shortest text that reads back as value ("0.1", "1e+20", "3").
  static std::string number(double value);
  // value with at most decimals digits after the point, trailing zeros
  // dropped ("2.5", "3", "-0" never: "0").
  static std::string fixed(double value, int decimals);
};

}  // namespace telod
