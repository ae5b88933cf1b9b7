// SPDX-License-Identifier: GPL-3.0-or-later
#include "svg_plot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// The layout in viewBox units. The width suits a column of a laptop's
// window and keeps the text legible when a phone shows it at its width.
constexpr double kWidth = 640.0;
constexpr double kLeft = 80.0;  // y tick labels and the y axis label
constexpr double kRight = 22.0;  // room for half of the last x tick label
constexpr double kTop = 12.0;
constexpr double kAreaHeight = 262.0;
constexpr double kBottom = kTop + kAreaHeight;
constexpr double kXTickBaseline = kBottom + 20.0;
constexpr double kXLabelBaseline = kBottom + 47.0;
constexpr double kLegendTop = kBottom + 67.0;
constexpr double kLegendRow = 24.0;
constexpr double kLegendSample = 26.0;  // length of the line drawn for a curve
constexpr double kCharWidth = 10.0;     // a generous average, for text up to 19 units high (phones)
constexpr double kOverdraw = 4.0;       // how far past the frame a curve's points are kept, to be cut there

// One decimal, without a trailing ".0" and without a minus on zero.
void put_number(std::string& out, double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    std::size_t len = std::strlen(text);
    if (len >= 2 && std::strcmp(text + len - 2, ".0") == 0)
        len -= 2;
    std::string_view s(text, len);
    // A value such as -0.04 prints as "-0.0" and has just been cut to "-0".
    if (s == "-0")
        s = "0";
    out.append(s);
}

std::string number(double v)
{
    std::string s;
    put_number(s, v);
    return s;
}

double scaled(const plot_axis& a, double v) { return a.scale == axis_scale::log ? std::log10(v) : v; }

// Position along an axis as a share of its length: 0 at low, 1 at high.
double share(const plot_axis& a, double v)
{
    // A value with no logarithm lands well before the start of the axis, where the clamps in x_px
    // and y_px catch it.
    if (a.scale == axis_scale::log && !(v > 0.0))
        return -1.0;
    // On a log axis from 20 to 1000, 200 lies at 1 / 1.699 = 0.589 of the length. The range must
    // not be empty, which make_mappable sees to before anything is drawn.
    return (scaled(a, v) - scaled(a, a.low)) / (scaled(a, a.high) - scaled(a, a.low));
}

double x_px(const plot_axis& a, double v)
{
    const double left = kLeft, right = kWidth - kRight;
    // Points far outside are pulled to just beyond the frame, which bounds the coordinates while
    // the clip path hides the overshoot. With 200 Hz at a share of 0.589, x is 80 + 0.589 * 538,
    // about 397.
    return std::clamp(left + share(a, v) * (right - left), left - kOverdraw, right + kOverdraw);
}

double y_px(const plot_axis& a, double v)
{
    // SVG's y grows downwards, so the share is taken off the bottom edge. On an axis from -60 to
    // 5, the value 0 lies at 274 - 0.923 * 262, about 32.
    return std::clamp(kBottom - share(a, v) * kAreaHeight, kTop - kOverdraw, kBottom + kOverdraw);
}

const char* dash_of(line_style s)
{
    switch (s) {
    case line_style::dashed:
        return " stroke-dasharray=\"7 4\"";
    case line_style::dotted:
        return " stroke-dasharray=\"2 3\"";
    case line_style::solid:
        break;
    }
    return "";
}

// Writes attributes only: the caller has opened the element and closes it. Curves and their legend
// samples both go through here, so they look alike.
void put_stroke(std::string& out, const plot_curve& c)
{
    out += " fill=\"none\" stroke=\"";
    out += c.colour;
    out += "\" stroke-width=\"";
    put_number(out, c.width);
    out += "\" stroke-linejoin=\"round\"";
    out += dash_of(c.style);
}

// The line style also picks the shape, a circle for solid and a square for the others, so that
// curves can be told apart without colour.
void put_marker(std::string& out, const plot_curve& c, double px, double py)
{
    if (c.style == line_style::solid) {
        out += "<circle cx=\"" + number(px) + "\" cy=\"" + number(py) + "\" r=\"3.6\" fill=\"" + c.colour + "\"/>";
    } else {
        out += "<rect x=\"" + number(px - 3.4) + "\" y=\"" + number(py - 3.4) + "\" width=\"6.8\" height=\"6.8\" fill=\"" +
               c.colour + "\"/>";
    }
}

// The curve as polylines, one for each stretch without a NaN; points that
// land on the same spot as the one before are left out.
void put_curve(std::string& out, const plot& p, const plot_curve& c)
{
    const std::string title = "<title>" + html_escape(c.name) + "</title>";
    std::string points;
    // NaN equals nothing, so the first point of each stretch always passes the repeat test below.
    double last_x = NAN, last_y = NAN;
    int count = 0;
    auto flush = [&] {
        // A lone point makes no line; it shows only when the curve has markers.
        if (count >= 2) {
            out += "<polyline";
            put_stroke(out, c);
            out += " points=\"" + points + "\">" + title + "</polyline>\n";
        }
        points.clear();
        count = 0;
        last_x = last_y = NAN;
    };
    // With x and y of unequal length, the surplus values are ignored.
    const std::size_t n = std::min(c.x.size(), c.y.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(c.y[i]) || !std::isfinite(c.x[i])) {
            flush();
            continue;
        }
        // Rounded to the one decimal that put_number writes, so that points are compared as they
        // will be printed.
        const double px = std::round(x_px(p.x, c.x[i]) * 10.0) / 10.0;
        const double py = std::round(y_px(p.y, c.y[i]) * 10.0) / 10.0;
        if (px == last_x && py == last_y)
            continue;
        if (count > 0)
            points += ' ';
        put_number(points, px);
        points += ',';
        put_number(points, py);
        last_x = px;
        last_y = py;
        ++count;
    }
    flush();
    if (!c.markers)
        return;
    // Runs after the last flush, so the markers lie on top of the line. A value outside the y
    // range gets none, as y_px would otherwise place it at the edge as if it were data there.
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(c.y[i]) && share(p.y, c.y[i]) >= 0.0 && share(p.y, c.y[i]) <= 1.0)
            put_marker(out, c, x_px(p.x, c.x[i]), y_px(p.y, c.y[i]));
}

void put_grid(std::string& out, const plot& p)
{
    const double left = kLeft, right = kWidth - kRight;
    out += "<g class=\"minor\">";
    // Strictly inside, because a line at either end would coincide with the frame. Major ticks are
    // drawn without this test, so they have to lie within the axis already.
    for (double v : p.x.minor)
        if (share(p.x, v) > 0.0 && share(p.x, v) < 1.0)
            out += "<line x1=\"" + number(x_px(p.x, v)) + "\" y1=\"" + number(kTop) + "\" x2=\"" + number(x_px(p.x, v)) +
                   "\" y2=\"" + number(kBottom) + "\"/>";
    for (double v : p.y.minor)
        if (share(p.y, v) > 0.0 && share(p.y, v) < 1.0)
            out += "<line x1=\"" + number(left) + "\" y1=\"" + number(y_px(p.y, v)) + "\" x2=\"" + number(right) +
                   "\" y2=\"" + number(y_px(p.y, v)) + "\"/>";
    out += "</g>\n<g class=\"grid\">";
    for (double v : p.x.ticks)
        out += "<line x1=\"" + number(x_px(p.x, v)) + "\" y1=\"" + number(kTop) + "\" x2=\"" + number(x_px(p.x, v)) +
               "\" y2=\"" + number(kBottom) + "\"/>";
    for (double v : p.y.ticks)
        out += "<line x1=\"" + number(left) + "\" y1=\"" + number(y_px(p.y, v)) + "\" x2=\"" + number(right) +
               "\" y2=\"" + number(y_px(p.y, v)) + "\"/>";
    out += "</g>\n";
}

void put_axes(std::string& out, const plot& p)
{
    const double right = kWidth - kRight;
    out += "<g class=\"xtick\">";
    // Stops at the shorter of the two lists, so a tick without a text keeps its grid line but gets
    // no label.
    for (std::size_t i = 0; i < p.x.ticks.size() && i < p.x.tick_text.size(); ++i)
        out += "<text x=\"" + number(x_px(p.x, p.x.ticks[i])) + "\" y=\"" + number(kXTickBaseline) +
               "\" text-anchor=\"middle\">" + html_escape(p.x.tick_text[i]) + "</text>";
    out += "</g>\n<g class=\"ytick\">";
    for (std::size_t i = 0; i < p.y.ticks.size() && i < p.y.tick_text.size(); ++i)
        out += "<text x=\"" + number(kLeft - 6.0) + "\" y=\"" + number(y_px(p.y, p.y.ticks[i])) +
               "\" text-anchor=\"end\" dominant-baseline=\"middle\">" + html_escape(p.y.tick_text[i]) + "</text>";
    out += "</g>\n";
    out += "<text class=\"axis-label\" x=\"" + number((kLeft + right) / 2) + "\" y=\"" + number(kXLabelBaseline) +
           "\" text-anchor=\"middle\">" + html_escape(p.x.label) + "</text>\n";
    // The origin moves to the middle of the plot's height before the turn, so the text runs
    // upwards and stays centred there.
    out += "<text class=\"axis-label\" transform=\"translate(16 " + number(kTop + kAreaHeight / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">" + html_escape(p.y.label) + "</text>\n";
}

// Entries flow left to right and wrap into rows; returns the rows used.
int put_legend(std::string& out, const plot& p)
{
    const double left = kLeft, right = kWidth - kRight;
    double x = left;
    int row = 0;
    out += "<g class=\"legend\">";
    for (const plot_curve& c : p.curves) {
        // Line sample, gap, estimated text and the space to the next entry: "100 ms" takes 26 + 8
        // + 60 + 18 = 112 units. The size counts bytes, so names beyond ASCII are given more room
        // than they need.
        const double width = kLegendSample + 8.0 + kCharWidth * static_cast<double>(c.name.size()) + 18.0;
        // An entry too wide for a whole row stays at the start of its row; without the first test
        // it would leave an empty row above it.
        if (x > left && x + width > right) {
            x = left;
            ++row;
        }
        const double y = kLegendTop + row * kLegendRow;
        out += "<line x1=\"" + number(x) + "\" y1=\"" + number(y) + "\" x2=\"" + number(x + kLegendSample) + "\" y2=\"" +
               number(y) + "\"";
        put_stroke(out, c);
        out += "/>";
        if (c.markers)
            put_marker(out, c, x + kLegendSample / 2, y);
        out += "<text x=\"" + number(x + kLegendSample + 8.0) + "\" y=\"" + number(y) +
               "\" dominant-baseline=\"middle\">" + html_escape(c.name) + "</text>";
        x += width;
    }
    out += "</g>\n";
    // At least 1, even without curves, so the height always includes one row.
    return row + 1;
}

std::string tick_label(double v, int decimals)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    std::string s = text;
    // Nothing but minus signs, zeros and points means a rounded zero, such as "-0.00".
    if (s.find_first_not_of("-0.") == std::string::npos)
        return "0";
    // A true minus sign reads better than a hyphen.
    if (s[0] == '-')
        s = "\u2212" + s.substr(1);
    return s;
}

// An axis that cannot map (an empty or reversed range, a log range that
// reaches zero) gets a range of one unit or one decade, so that no
// coordinate is ever NaN.
void make_mappable(plot_axis* a)
{
    if (a->scale == axis_scale::log) {
        // The low end is mended first because the new high end is derived from it. The negated
        // comparisons also catch NaN. A log range of 0 to 100 becomes 1 to 100.
        if (!(a->low > 0.0) || !std::isfinite(a->low))
            a->low = 1.0;
        if (!(a->high > a->low) || !std::isfinite(a->high))
            a->high = a->low * 10.0;
    } else {
        if (!std::isfinite(a->low))
            a->low = 0.0;
        // A reversed range is not swapped: 5 to -5 becomes 5 to 6.
        if (!(a->high > a->low) || !std::isfinite(a->high))
            a->high = a->low + 1.0;
    }
}

}  // namespace

std::string svg_plot(const plot& shown)
{
    // A copy, since the axes may need mending. The ticks are taken as given, so they must have
    // been set for the caller's range beforehand.
    plot p = shown;
    make_mappable(&p.x);
    make_mappable(&p.y);
    const double right = kWidth - kRight;
    std::string body;
    // SVG paints in document order: the grid goes lowest, then the frame and labels, then the
    // curves, and the note over them.
    put_grid(body, p);
    body += "<rect class=\"frame\" x=\"" + number(kLeft) + "\" y=\"" + number(kTop) + "\" width=\"" +
            number(right - kLeft) + "\" height=\"" + number(kAreaHeight) + "\"/>\n";
    put_axes(body, p);
    // The url looks the clip path up by id, so each plot on a page needs an id of its own.
    body += "<g clip-path=\"url(#" + p.id + "-area)\">\n";
    for (const plot_curve& c : p.curves)
        put_curve(body, p, c);
    body += "</g>\n";
    if (!p.note.empty())
        body += "<text class=\"note\" x=\"" + number((kLeft + right) / 2) + "\" y=\"" + number(kTop + kAreaHeight / 2) +
                "\" text-anchor=\"middle\">" + html_escape(p.note) + "</text>\n";
    const int rows = put_legend(body, p);
    // The body is built before the opening tag because the viewBox depends on how many rows the
    // legend took. Sixteen slices from 0 to 300 ms wrap into four rows, giving 341 + 72 + 14 =
    // 427.
    const double height = kLegendTop + (rows - 1) * kLegendRow + 14.0;

    std::string svg = "<svg id=\"" + p.id + "\" class=\"plot\" viewBox=\"0 0 " + number(kWidth) + " " + number(height) +
                      "\" role=\"img\" aria-labelledby=\"" + p.id + "-title\">\n<title id=\"" + p.id + "-title\">" +
                      html_escape(p.title) + "</title>\n";
    // Curves are cut at the frame itself: what runs beyond a range is not shown, not drawn along its edge.
    svg += "<defs><clipPath id=\"" + p.id + "-area\"><rect x=\"" + number(kLeft) + "\" y=\"" + number(kTop) +
           "\" width=\"" + number(right - kLeft) + "\" height=\"" + number(kAreaHeight) + "\"/></clipPath></defs>\n";
    svg += body;
    svg += "</svg>\n";
    return svg;
}

void plot_linear_ticks(plot_axis* axis, int count)
{
    axis->ticks.clear();
    axis->tick_text.clear();
    const double range = axis->high - axis->low;
    if (!(range > 0.0) || count < 1)
        return;
    // The count is a target, not a promise: the step is rounded up to 1, 2, 5 or 10 times a power
    // of ten. For -60 to 5 and a count of 6, the rough step 10.8 becomes 20, and the ticks are
    // -60, -40, -20 and 0.
    const double rough = range / count;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    // Holds when the rough step exceeds five times the power, as 7 does: the step is then 10.
    double step = 10.0 * power;
    for (double m : {1.0, 2.0, 5.0})
        if (m * power >= rough) {
            step = m * power;
            break;
        }
    // Just enough decimals for the step: one for 0.5, none for 20. The small addition keeps a
    // logarithm that falls a hair below a whole number from costing an extra decimal.
    const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
    // Each tick is a multiple of the step rather than a running sum, so errors do not build up.
    // The tolerances keep ticks that fall on either end of the axis.
    for (double k = std::ceil(axis->low / step - 1e-9); k * step <= axis->high + step * 1e-9; k += 1.0) {
        const double v = k * step;
        axis->ticks.push_back(v);
        axis->tick_text.push_back(tick_label(v, decimals));
    }
}

void plot_frequency_ticks(plot_axis* axis)
{
    axis->ticks.clear();
    axis->tick_text.clear();
    axis->minor.clear();
    for (double decade = 1.0; decade <= 1e5; decade *= 10.0) {
        for (int m = 1; m <= 9; ++m) {
            const double f = m * decade;
            // The tolerance keeps a tick at the very end of the range, such as 1000 on an axis
            // whose top was computed.
            if (f < axis->low * (1 - 1e-9) || f > axis->high * (1 + 1e-9))
                continue;
            // From 20 to 1000 Hz the labelled ticks are 20, 50, 100, 200, 500 and 1k; the other
            // multiples, such as 30 and 700, become minor lines without text.
            if (m == 1 || m == 2 || m == 5) {
                axis->ticks.push_back(f);
                char text[32];
                if (f >= 1000.0)
                    std::snprintf(text, sizeof text, "%gk", f / 1000.0);
                else
                    std::snprintf(text, sizeof text, "%g", f);
                axis->tick_text.emplace_back(text);
            } else {
                axis->minor.push_back(f);
            }
        }
    }
}

// Copies the text while checking it as UTF-8. Markup characters become entities, quotes included,
// so the result fits both element text and quoted attributes. What is malformed or not allowed
// becomes U+FFFD, one for each byte given up.
std::string html_escape(const std::string& text)
{
    static constexpr const char* kReplacement = "\uFFFD";
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                // Tab and newline are the only control characters kept; a carriage return is
                // replaced too.
                if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
                    out += kReplacement;
                else
                    out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence of a character that HTML allows.
        int len = 0;
        unsigned code = 0;
        // The lead byte gives the length and the top bits of the code. Stray continuation bytes,
        // 0xc0, 0xc1 and anything above 0xf4 cannot start a sequence and leave len at 0.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            code = c & 0x1fu;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            code = c & 0x0fu;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            code = c & 0x07u;
        }
        // The length is checked before any further byte is read, so a sequence cut off at the end
        // of the text is not read past it.
        bool good = len > 0 && i + static_cast<std::size_t>(len) <= n;
        for (int k = 1; good && k < len; ++k) {
            good = (s[i + k] & 0xc0u) == 0x80u;
            // Each continuation byte adds six bits: the bytes e2 88 92 give 0x2, then 0x88, then
            // 0x2212, the minus sign that tick_label writes.
            code = (code << 6) | (s[i + k] & 0x3fu);
        }
        // The smallest code that needs each length, which rejects overlong forms such as e0 80 80.
        // Also refused are surrogates, the controls from 0x80 to 0x9f and noncharacters; the final
        // mask matches the last two codes of every plane.
        const unsigned least[5] = {0, 0, 0x80, 0x800, 0x10000};
        good = good && code >= least[len] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) &&
               !(code >= 0x80 && code <= 0x9f) && !(code >= 0xfdd0 && code <= 0xfdef) && (code & 0xfffeu) != 0xfffeu;
        if (good) {
            out.append(text, i, static_cast<std::size_t>(len));
            i += static_cast<std::size_t>(len);
        } else {
            out += kReplacement;
            // Moves on by one byte only, so a broken sequence does not swallow what follows: e2
            // followed by "A" gives U+FFFD and then "A".
            ++i;
        }
    }
    return out;
}

const char* ordered_colour(int index, int count)
{
    static constexpr std::array<const char*, 8> kViridis = {"#440154", "#482878", "#3e4989", "#31688e",
                                                           "#26828e", "#1f9e89", "#35b779", "#6ece58"};
    // Also keeps the division by count - 1 below from dividing by zero.
    if (count <= 1)
        return kViridis[0];
    const int last = static_cast<int>(kViridis.size()) - 1;
    // Spreads the indices evenly from the first colour to the last. With a count of 16, neighbours
    // share colours in pairs: 0 and 1 take the first, 14 and 15 the last. The clamp covers an
    // index outside the count.
    const int at = static_cast<int>(std::lround(static_cast<double>(index) * last / (count - 1)));
    return kViridis[static_cast<std::size_t>(std::clamp(at, 0, last))];
}
