// SPDX-License-Identifier: GPL-3.0-or-later
// Line plots as inline SVG: a frame, grid lines with labelled ticks, both
// axes labelled with their units, the curves, and a legend below the plot.
//
// Every plot has the same viewBox width, so that all of them scale alike
// with the page; its height grows with the rows of its legend. Nothing here
// fetches anything: fonts are the reader's own, colours are written out.
// Coordinates are written with one decimal, so that a report of many long
// channels stays small; the curves should be thinned beforehand
// (curve_thinning.h).
#ifndef ROOMREPORT_SVG_PLOT_H
#define ROOMREPORT_SVG_PLOT_H

#include <string>
#include <vector>

enum class axis_scale { linear, log };

struct plot_axis {
    std::string label;  // with its unit, such as "frequency (Hz)"
    double low = 0.0;   // the range shown: low < high, both > 0 on a log axis
    double high = 1.0;
    axis_scale scale = axis_scale::linear;
    std::vector<double> ticks;           // labelled grid lines
    std::vector<std::string> tick_text;  // their labels, one per tick
    std::vector<double> minor;           // unlabelled grid lines
};

enum class line_style { solid, dashed, dotted };

struct plot_curve {
    std::string name;         // the legend's text, and the curve's tooltip
    std::vector<double> x;    // rising
    std::vector<double> y;    // a NaN breaks the line
    const char* colour = "#000000";
    line_style style = line_style::solid;
    double width = 1.6;
    bool markers = false;     // a mark at each point, for a few sparse values
};

struct plot {
    std::string id;     // unique in the page
    std::string title;  // what the plot shows, for readers that cannot see it
    plot_axis x;
    plot_axis y;
    std::vector<plot_curve> curves;
    std::string note;   // written inside the frame when not empty
};

// The <svg> element of the plot. Parts of curves beyond the ranges are cut
// off at the frame.
std::string svg_plot(const plot& p);

// Ticks at 1, 2 or 5 times a power of ten, about `count` of them between low
// and high, labelled with as many decimals as the step needs.
void plot_linear_ticks(plot_axis* axis, int count);

// Frequency ticks at 1, 2 and 5 times a power of ten ("20", "500", "1k",
// "20k"), and a minor line at every other whole multiple.
void plot_frequency_ticks(plot_axis* axis);

// Text with &, <, >, " and ' written as references, control characters and
// bytes that are not UTF-8 as U+FFFD: safe inside an element or an attribute
// whatever a file name holds.
std::string html_escape(const std::string& text);

// Colour-blind-safe colours (Okabe and Ito).
namespace palette {
inline constexpr const char* kBlue = "#0072B2";
inline constexpr const char* kVermillion = "#D55E00";
inline constexpr const char* kGreen = "#009E73";
inline constexpr const char* kPurple = "#CC79A7";
inline constexpr const char* kOrange = "#E69F00";
inline constexpr const char* kBlack = "#000000";
}  // namespace palette

// An ordered palette (viridis, dark to light, short of its palest yellow)
// for curves that follow an order, such as octave bands.
const char* ordered_colour(int index, int count);

#endif
