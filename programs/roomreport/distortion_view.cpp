// SPDX-License-Identifier: GPL-3.0-or-later
#include "distortion_view.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "channel_names.h"

namespace {

// Reads a text table of harmonic levels into channels and draws their second and third harmonics
// over frequency. The parser goes line by line: a channel line opens a record and the rows after
// it go to the record opened last, so the order of lines carries meaning. A refused line ends the
// parse at once, with the channels read so far left in the output. The plot takes the same records
// and keeps unmeasured levels as NaN in the curves but out of the axis range.
constexpr int kHighestChannel = 7;

// A level: a finite number, or "-" (NaN). False for anything else.
bool level_of(const std::string& word, double* value)
{
    if (word == "-") {
        *value = NAN;
        return true;
    }
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old value would refuse a
    // good number.
    errno = 0;
    const double v = std::strtod(word.c_str(), &end);
    // The whole word must be used up, so "12dB" is refused. strtod also accepts "inf" and "nan",
    // which the finite test turns away.
    if (end == word.c_str() || *end != '\0' || errno != 0 || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

}  // namespace

bool distortion_parse(const std::string& text, std::vector<distortion_channel>* channels, std::string* reason)
{
    channels->clear();
    std::istringstream in(text);
    std::string line;
    int number = 0;
    std::size_t rows = 0;
    auto refuse = [&](const std::string& why) {
        *reason = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;)
            w.push_back(s);
        if (w.empty())
            continue;
        // Words are split at blanks, so "#channel 0" without the space, or "# channel" without a
        // number, falls through to the comment test below.
        if (w[0] == "#" && w.size() >= 3 && w[1] == "channel") {
            double c = 0;
            // "-" passes level_of as a NaN and needs its own test here. The range is checked
            // before the value is cast to int.
            if (!level_of(w[2], &c) || std::isnan(c) || c != std::floor(c) || c < 0 || c > kHighestChannel)
                return refuse("the channel must be a number from 0 to " + std::to_string(kHighestChannel));
            for (const distortion_channel& d : *channels)
                if (d.channel == static_cast<int>(c))
                    return refuse("channel " + w[2] + " is given twice");
            channels->push_back({static_cast<int>(c), {}});
            continue;
        }
        if (w[0][0] == '#')
            continue;
        if (channels->empty())
            return refuse("a row comes before any \"# channel\" line");
        double hz = 0, levels[5] = {};
        // The negated comparison also refuses "-" as a frequency, since a NaN is not above 0.
        if (w.size() != 6 || !level_of(w[0], &hz) || !(hz > 0.0))
            return refuse("a row is a band frequency and five values (H2 H3 H4 H5 THD)");
        // All five values are checked although just H2 and H3 are kept.
        for (int k = 0; k < 5; ++k)
            if (!level_of(w[static_cast<std::size_t>(k + 1)], &levels[k]))
                return refuse("\"" + w[static_cast<std::size_t>(k + 1)] + "\" is neither a number nor -");
        channels->back().rows.push_back({hz, levels[0], levels[1]});
        ++rows;
    }
    if (rows == 0) {
        *reason = "the table holds no rows";
        return false;
    }
    return true;
}

plot distortion_plot(const std::vector<distortion_channel>& channels, const std::vector<std::string>& names)
{
    plot p;
    p.id = "distortion";
    p.title = "Harmonic distortion: H2 and H3 against the fundamental, by third-octave band (irmeter --e)";
    double low = HUGE_VAL, high = 0.0, quietest = 0.0, loudest = -HUGE_VAL;
    for (const distortion_channel& d : channels) {
        const std::size_t at = static_cast<std::size_t>(d.channel);
        const std::string name = at < names.size() ? names[at] : std::to_string(d.channel);
        plot_curve h2{name + " H2", {}, {}, channel_colour(d.channel), line_style::solid, 1.8, true};
        plot_curve h3{name + " H3", {}, {}, channel_colour(d.channel), line_style::dashed, 1.8, true};
        for (const distortion_point& r : d.rows) {
            low = std::min(low, r.hz);
            high = std::max(high, r.hz);
            h2.x.push_back(r.hz);
            h2.y.push_back(r.h2_db);
            h3.x.push_back(r.hz);
            h3.y.push_back(r.h3_db);
            for (double v : {r.h2_db, r.h3_db})
                if (std::isfinite(v)) {
                    quietest = std::min(quietest, v);
                    loudest = std::max(loudest, v);
                }
        }
        p.curves.push_back(std::move(h2));
        p.curves.push_back(std::move(h3));
    }
    // True without rows, and also when all rows share one frequency, which would leave the axis no
    // width.
    if (!(low < high)) {
        low = 20.0;
        high = 20000.0;
    }
    // A factor of 1.12 is about a sixth of an octave, half a third-octave band.
    p.x = {"excitation frequency (Hz)", low / 1.12, high * 1.12, axis_scale::log, {}, {}, {}};
    plot_frequency_ticks(&p.x);
    if (!(loudest > -HUGE_VAL)) {
        p.note = "no harmonic could be measured";
        loudest = 0.0;
    }
    // Levels from -78 to -32 dB give an axis from -90 to -20. The range is at least 30 dB, and as
    // quietest starts at 0, the bottom is never above -10.
    const double top = std::ceil((loudest + 5.0) / 10.0) * 10.0;
    const double bottom = std::min(std::floor((quietest - 5.0) / 10.0) * 10.0, top - 30.0);
    p.y = {"level (dB re the fundamental)", bottom, top, axis_scale::linear, {}, {}, {}};
    plot_linear_ticks(&p.y, 6);
    return p;
}
