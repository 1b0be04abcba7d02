/*
 * Builds a line chart as SVG markup by appending to one string. svg first finds the greatest
 * finite x and y, and scaleFor turns each into a Scale: a unit, round ticks in it, and the last
 * tick as the axis's end. Grid lines and labels are placed in pixels from that Scale, while the
 * data keep their own numbers under a transform. Both sides divide by the same Scale::high, which
 * is what keeps the lines in step with the labels.
 */
#include "views/SvgChart.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "commands/ResponseWriter.h"

namespace telod {

namespace {

std::string text(const std::string& s) { return ResponseWriter::escape(s); }

// The plot's box inside the chart: room on the left for the value labels,
// below for the time labels and the axis's name, above for the title.
constexpr double kLeft = 72, kRight = 16, kTop = 30, kBottom = 46;
constexpr double kPlotWidth = SvgChart::kWidth - kLeft - kRight;
constexpr double kPlotHeight = SvgChart::kHeight - kTop - kBottom;

// For positions: the data's scale factors go through number instead, as two decimals would turn
// 154 / 1000000 into 0.
std::string px(double v) { return SvgChart::fixed(v, 2); }

// Digits after the point that tell ticks step apart.
int decimalsFor(double step) {
  // A step of 0.5 has logarithm -0.3, floored to -1, so one decimal; 20 gives -1, raised to 0. The
  // 1e-9 keeps a power of ten whose logarithm falls a hair short from gaining a digit.
  return std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
}

std::string axisLabel(const SvgChart::Axis& axis, const SvgChart::Unit& unit) {
  return unit.name != nullptr && *unit.name != '\0' ? axis.label + " (" + unit.name + ")" : axis.label;
}

struct Scale {
  SvgChart::Unit unit;
  std::vector<double> ticks;  // in unit
  double high;                // in the points' units
  int decimals;
};

// With units of 1 and 60, a greatest value of 300 and 8 steps: the unit is 60, ticks(5, 8) gives 0
// to 5 by 1, and high is 5 * 60 = 300.
Scale scaleFor(const SvgChart::Axis& axis, double greatest, int most) {
  Scale s;
  s.unit = SvgChart::unitFor(axis.units, greatest);
  s.ticks = SvgChart::ticks(greatest / s.unit.factor, most);
  s.high = s.ticks.back() * s.unit.factor;
  s.decimals = decimalsFor(s.ticks.size() > 1 ? s.ticks[1] : 1);
  return s;
}

}  // namespace

std::string SvgChart::number(double value) {
  if (value == 0) return "0";  // no "-0"
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string SvgChart::fixed(double value, int decimals) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  std::string out(buffer, result.ptr);
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  // -0.001 at two decimals is -0.00, which the trimming leaves as -0.
  return out == "-0" ? "0" : out;
}

SvgChart::Unit SvgChart::unitFor(const std::vector<Unit>& units, double high) {
  if (units.empty()) return Unit{1, ""};
  Unit chosen = units.front();
  for (const Unit& u : units) {
    // With factors 1, 60 and 3600, 119 stays in the first and 120 moves to the second. The last
    // match wins, hence the ascending order.
    if (high >= 2 * u.factor) chosen = u;
  }
  return chosen;
}

std::vector<double> SvgChart::ticks(double high, int most) {
  // Written as a negation so that NaN fails it too; the logarithm below needs a positive finite
  // number.
  if (!(high > 0) || !std::isfinite(high)) high = 1;
  most = std::max(1, most);
  const double magnitude = std::pow(10, std::floor(std::log10(high / most)));
  // high / most is below 10 * magnitude, so this step fits when 1, 2 and 5 do not: 30 in 5 steps
  // goes by 10, while 7 in 5 goes by 2, up to 8.
  double step = 10 * magnitude;
  for (double m : {1.0, 2.0, 5.0}) {
    // A hair's tolerance: 3.0000000001 steps of 1 are three steps.
    if (std::ceil(high / (m * magnitude) - 1e-9) <= most) {
      step = m * magnitude;
      break;
    }
  }
  const long steps = std::max(1L, static_cast<long>(std::ceil(high / step - 1e-9)));
  std::vector<double> out;
  for (long k = 0; k <= steps; ++k) out.push_back(static_cast<double>(k) * step);
  return out;
}

std::string SvgChart::svg(const Chart& chart) {
  double greatestX = 0, greatestY = 0;
  for (const Series& s : chart.series) {
    for (const Point& p : s.points) {
      // The polyline loop below skips by the same test; a point with one bad coordinate is left
      // out whole.
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
      greatestX = std::max(greatestX, p.x);
      greatestY = std::max(greatestY, p.y);
    }
  }
  const Scale x = scaleFor(chart.x, greatestX, 8);
  // A little room above the greatest value, so that a flat line at the top
  // stays off the plot's border.
  const Scale y = scaleFor(chart.y, greatestY * 1.05, 5);
  const std::string id = text(chart.id);
  const double bottom = kTop + kPlotHeight;

  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"" + id + "\" width=\"" +
                    std::to_string(kWidth) + "\" height=\"" + std::to_string(kHeight) +
                    "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(kHeight) +
                    "\" role=\"img\" aria-labelledby=\"" + id + "-title\" font-family=\"sans-serif\" "
                    "font-size=\"12\">\n<title id=\"" + id + "-title\">" + text(chart.title) +
                    "</title>\n<text x=\"" + px(kLeft) + "\" y=\"18\" font-size=\"14\" "
                    "font-weight=\"bold\">" + text(chart.title) + "</text>\n";
  // The legend, on the title's line, when there is more than one line.
  if (chart.series.size() > 1) {
    double at = kLeft + kPlotWidth;
    // Laid out from the right edge with the last series first, so that the names still read in
    // series order.
    for (size_t i = chart.series.size(); i-- > 0;) {
      const Series& s = chart.series[i];
      // 12 for the swatch, an estimated 7 for each byte of the name and 18 for gaps: a four-letter
      // name takes 58, putting the last swatch at 624 - 58 = 566.
      at -= 12.0 + 7.0 * static_cast<double>(s.name.size()) + 18;
      out += "<rect x=\"" + px(at) + "\" y=\"9\" width=\"12\" height=\"10\" fill=\"" + text(s.color) +
             "\"/><text x=\"" + px(at + 16) + "\" y=\"18\">" + text(s.name) + "</text>\n";
    }
  }
  out += "<g class=\"axes\" stroke=\"#ccc\" stroke-width=\"1\">\n";
  for (double t : y.ticks) {
    // SVG's y grows downwards, so values are taken off the bottom: 50 on an axis to 150 lands at
    // 184 - 51.33 = 132.67.
    const double at = bottom - t * y.unit.factor / y.high * kPlotHeight;
    out += "<line x1=\"" + px(kLeft) + "\" x2=\"" + px(kLeft + kPlotWidth) + "\" y1=\"" + px(at) +
           "\" y2=\"" + px(at) + "\"/>\n";
  }
  for (double t : x.ticks) {
    const double at = kLeft + t * x.unit.factor / x.high * kPlotWidth;
    out += "<line x1=\"" + px(at) + "\" x2=\"" + px(at) + "\" y1=\"" + px(kTop) + "\" y2=\"" +
           px(bottom + 4) + "\"/>\n";
  }
  out += "</g>\n<g class=\"labels\" fill=\"#333\">\n";
  for (double t : y.ticks) {
    const double at = bottom - t * y.unit.factor / y.high * kPlotHeight;
    out += "<text class=\"y-tick\" x=\"" + px(kLeft - 6) + "\" y=\"" + px(at + 4) +
           "\" text-anchor=\"end\">" + fixed(t, y.decimals) + "</text>\n";
  }
  for (double t : x.ticks) {
    const double at = kLeft + t * x.unit.factor / x.high * kPlotWidth;
    out += "<text class=\"x-tick\" x=\"" + px(at) + "\" y=\"" + px(bottom + 17) +
           "\" text-anchor=\"middle\">" + fixed(t, x.decimals) + "</text>\n";
  }
  out += "<text class=\"x-label\" x=\"" + px(kLeft + kPlotWidth / 2) + "\" y=\"" +
         px(kHeight - 6.0) + "\" text-anchor=\"middle\">" + text(axisLabel(chart.x, x.unit)) +
         "</text>\n<text class=\"y-label\" transform=\"translate(14 " + px(kTop + kPlotHeight / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + text(axisLabel(chart.y, y.unit)) +
         "</text>\n</g>\n";
  // The data, in its own units, mapped onto the plot by the group's
  // transform (y grows upwards).
  out += "<g class=\"data\" transform=\"translate(" + px(kLeft) + " " + px(bottom) + ") scale(" +
         number(kPlotWidth / x.high) + " " + number(-kPlotHeight / y.high) + ")\">\n";
  // A series with no finite points still gets its polyline, with an empty list; a point left out
  // in the middle has its neighbours joined directly.
  for (const Series& s : chart.series) {
    std::string points;
    for (const Point& p : s.points) {
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
      if (!points.empty()) points += ' ';
      points += number(p.x) + "," + number(p.y);
    }
    out += "<polyline data-series=\"" + text(s.name) + "\" fill=\"none\" stroke=\"" + text(s.color) +
           "\" stroke-width=\"2\" stroke-linejoin=\"round\" vector-effect=\"non-scaling-stroke\" "
           "points=\"" + points + "\"/>\n";
  }
  // Drawn last, so the border lies over the grid and the data.
  out += "</g>\n<rect x=\"" + px(kLeft) + "\" y=\"" + px(kTop) + "\" width=\"" + px(kPlotWidth) +
         "\" height=\"" + px(kPlotHeight) + "\" fill=\"none\" stroke=\"#888\"/>\n</svg>\n";
  return out;
}

}  // namespace telod
