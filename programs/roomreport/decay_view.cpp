// SPDX-License-Identifier: GPL-3.0-or-later
#include "decay_view.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "acoustics/octave_bands.h"
#include "curve_thinning.h"

namespace {

// Turns one response into its table of room parameters, a plot of decay curves by band and a plot
// of reverberation times. The constructor makes the analysis and the work space once; each call of
// of() first runs the analysis on its samples and then reads the tails from the same object, so
// that order matters. A tail is cut at its onset, at the end of sound and at the truncation point
// before it becomes a thinned curve in dB. The analysis and the work space are shared by
// successive calls, so a viewer handles one response at a time.
constexpr int kCurveBuckets = 160;
constexpr double kLowestLevel_db = -90.0;

// The decay of one row, from its onset to where it meets the noise: the
// Schroeder curve that the parameters are fitted to (decay_measure), with
// Lundeby's correction for the energy beyond the truncation point.
plot_curve schroeder_curve(const double* tail, int n, int rate, decay_work* work)
{
    plot_curve curve;
    const decay_start start = decay_onset(tail, n);
    if (start.onset < 0)
        return curve;
    // Exact silence after the last sound is no part of the decay, as in
    // decay_analyse.
    int end = n;
    // The tail is read at index n as well, so it must hold n + 1 values. An entry equal to the
    // last one has no energy after it.
    while (end > start.onset && tail[end - 1] == tail[n])
        --end;
    if (end - start.onset < 2)
        return curve;
    const decay_truncation cut =
        decay_lundeby(tail, start.onset, decay_noise_end(tail, start.onset, end, rate, work), rate, work);
    const int count = cut.end - start.onset;
    // The same sum as s below at i = 0, so the curve starts at exactly 0 dB; a thousandth of the
    // total gives -30 dB.
    const double total = tail[start.onset] - tail[cut.end] + cut.tail_energy;
    // Written as a negated comparison so that a NaN total is refused too.
    if (count < 2 || !(total > 0.0))
        return curve;
    std::vector<double> level(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const double s = tail[start.onset + i] - tail[cut.end] + cut.tail_energy;
        level[static_cast<std::size_t>(i)] = s > 0.0 ? std::max(10.0 * std::log10(s / total), -300.0) : -300.0;
    }
    thinned_curve thin = thin_extremes(level.data(), count, 0.0, 1.0 / rate, kCurveBuckets);
    curve.x = std::move(thin.x);
    curve.y = std::move(thin.y);
    return curve;
}

double band_position(int b) { return octave_band_table()[static_cast<std::size_t>(b)].centre_hz; }

std::string band_label(const char* name)
{
    const std::string s = name;
    // "1000" becomes "1k" and "16000" becomes "16k", while "125" stays. The length test makes sure
    // that a digit is left before the k.
    if (s.size() >= 4 && s.compare(s.size() - 3, 3, "000") == 0)
        return s.substr(0, s.size() - 3) + "k";
    return s;
}

plot times_plot(const std::vector<room_parameters_row>& rows, int nband, const std::string& id)
{
    plot p;
    p.id = id + "-times";
    p.title = "Reverberation times T30 and EDT by octave band";
    // Half an octave of margin on each side: centres from 125 to 4000 Hz would give an axis from
    // about 88 to 5657 Hz. Without bands both ends fall back on band 0, which keeps the index
    // valid.
    p.x = {"octave band (Hz)", band_position(0) / std::sqrt(2.0), band_position(std::max(nband, 1) - 1) * std::sqrt(2.0),
           axis_scale::log, {}, {}, {}};
    plot_curve t30{"T30", {}, {}, palette::kBlue, line_style::solid, 2.0, true};
    plot_curve edt{"EDT", {}, {}, palette::kVermillion, line_style::dashed, 2.0, true};
    double largest = 0.0;
    for (int b = 0; b < nband; ++b) {
        const decay_parameters& v = rows[static_cast<std::size_t>(b)].values;
        p.x.ticks.push_back(band_position(b));
        p.x.tick_text.push_back(band_label(rows[static_cast<std::size_t>(b)].band));
        t30.x.push_back(band_position(b));
        edt.x.push_back(band_position(b));
        // A time that could not be measured becomes a NaN in the curve, but counts as 0 in the
        // search for the largest.
        t30.y.push_back(v.t30_s.value_or(NAN));
        edt.y.push_back(v.edt_s.value_or(NAN));
        largest = std::max({largest, v.t30_s.value_or(0.0), v.edt_s.value_or(0.0)});
    }
    if (largest == 0.0)
        p.note = "no band could be measured";
    p.y = {"time (s)", 0.0, largest > 0.0 ? largest * 1.25 : 1.0, axis_scale::linear, {}, {}, {}};
    plot_linear_ticks(&p.y, 5);
    p.curves = {t30, edt};
    return p;
}

}  // namespace

decay_viewer::decay_viewer(int n, int rate) : n_(n), rate_(rate), analysis_(room_analysis_create(n, rate))
{
    decay_work_reserve(&work_, n, rate);
}

decay_viewer::~decay_viewer() { room_analysis_delete(analysis_); }

decay_view decay_viewer::of(const double* x, const std::string& id)
{
    decay_view view;
    // The analysis gets room for the largest number of rows, and the vector is then cut to the
    // count it returns. The last row is the broadband one, hence nband = count - 1.
    view.rows.resize(ROOM_PARAMETERS_ROWS);
    const int count = room_analysis_channel(analysis_, x, n_, view.rows.data());
    view.rows.resize(static_cast<std::size_t>(count));
    const int nband = count - 1;

    plot& p = view.curves;
    p.id = id + "-decay";
    p.title = "Schroeder decay curves by octave band";
    double longest = 0.0, lowest = 0.0;
    for (int r = 0; r < count; ++r) {
        // A silent response has no tails, and its curves stay empty.
        const double* tail = room_analysis_tail(analysis_, r);
        if (tail != nullptr && r == nband)
            view.onset = decay_onset(tail, n_).onset;
        plot_curve c = tail != nullptr ? schroeder_curve(tail, n_, rate_, &work_) : plot_curve{};
        const bool all = r == nband;
        c.name = all ? "broadband (all)" : band_label(view.rows[static_cast<std::size_t>(r)].band) + " Hz";
        c.colour = all ? palette::kBlack : ordered_colour(r, nband);
        c.style = all ? line_style::dashed : (r % 2 == 0 ? line_style::solid : line_style::dotted);
        c.width = all ? 2.2 : 1.6;
        // An empty curve has no last x and no minimum to read.
        if (!c.x.empty()) {
            longest = std::max(longest, c.x.back());
            lowest = std::min(lowest, *std::min_element(c.y.begin(), c.y.end()));
        }
        p.curves.push_back(std::move(c));
    }
    if (longest == 0.0)
        p.note = "no decay could be found";
    p.x = {"time from the onset (s)", 0.0, longest > 0.0 ? longest : 1.0, axis_scale::linear, {}, {}, {}};
    plot_linear_ticks(&p.x, 6);
    // The bottom is the lowest level rounded down to a multiple of 10: -47 gives -50, and -130 is
    // held at -90. A shallow -12 gives -20, which is then widened to -30.
    p.y = {"energy (dB)", std::max(kLowestLevel_db, std::floor(lowest / 10.0) * 10.0), 0.0, axis_scale::linear,
           {}, {}, {}};
    if (p.y.low > -30.0)
        p.y.low = -30.0;
    plot_linear_ticks(&p.y, 6);

    view.times = times_plot(view.rows, nband, id);
    return view;
}
