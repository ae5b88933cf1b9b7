// SPDX-License-Identifier: GPL-3.0-or-later
#include "magnitude_view.h"

#include <algorithm>
#include <cmath>

#include "channel_names.h"
#include "spectrum.h"

namespace {

// Turns power spectra into smoothed curves in dB on a log-frequency axis. A curve is smoothed as
// power at the chosen frequencies, then converted to levels, and the level axis is fitted once all
// curves of a plot are in place. One function draws a single channel with its predicted
// correction; two others split the work, so that a caller can gather curves of several channels
// before the range is fitted. The reference level uses the same smoothing but reduces the band to
// one number.
constexpr double kLowest_hz = 20.0;
constexpr double kHighest_hz = 20000.0;
constexpr double kHighestShare = 0.45;  // of the rate
constexpr int kPointsPerOctave = 48;
constexpr double kSpan_db = 60.0;        // shown below the loudest level at most
constexpr double kSilence_db = -300.0;
constexpr double kReferenceLow_hz = 200.0;
constexpr double kReferenceHigh_hz = 2000.0;

// The raise is added before the floor is applied, and zero power gets the floor itself. Silence
// therefore stays at exactly -300 dB, the value that fit_levels compares with.
std::vector<double> levels_db(const std::vector<double>& power, double raise_db = 0.0)
{
    std::vector<double> db(power.size());
    for (std::size_t i = 0; i < power.size(); ++i)
        db[i] = power[i] > 0.0 ? std::max(10.0 * std::log10(power[i]) + raise_db, kSilence_db) : kSilence_db;
    return db;
}

// At 48000 Hz the share is 21600 Hz and the 20 kHz limit holds; at 16000 Hz it is 7200 Hz. The
// lower bound of 40 Hz keeps the axis at least an octave wide.
double highest_hz(int rate) { return std::max(std::min(kHighest_hz, kHighestShare * rate), 2.0 * kLowest_hz); }

// The level axis: from the loudest level down to the quietest, at most
// kSpan_db; a plot without sound says so.
void fit_levels(plot* p)
{
    double loudest = kSilence_db, quietest = HUGE_VAL;
    for (const plot_curve& c : p->curves)
        for (double v : c.y) {
            loudest = std::max(loudest, v);
            quietest = std::min(quietest, v);
        }
    if (loudest == kSilence_db) {
        p->note = "silent";
        loudest = 0.0;
    }
    // Without any curve quietest is still infinite, and this brings it down to a usable value.
    quietest = std::min(quietest, loudest);
    // Levels from -52 to -4 dB give an axis from -60 to 0. A quietest level of -90 would also stop
    // at -60, 60 dB below the top.
    const double top = std::ceil((loudest + 3.0) / 10.0) * 10.0;
    const double bottom = std::max(std::floor((quietest - 3.0) / 10.0) * 10.0, top - kSpan_db);
    p->y = {"level (dB)", bottom, top, axis_scale::linear, {}, {}, {}};
    plot_linear_ticks(&p->y, 7);
}

plot frequency_plot(int rate, const std::string& id, const std::string& title)
{
    plot p;
    p.id = id;
    p.title = title;
    p.x = {"frequency (Hz)", kLowest_hz, highest_hz(rate), axis_scale::log, {}, {}, {}};
    plot_frequency_ticks(&p.x);
    return p;
}

}  // namespace

double reference_band_level_db(const std::vector<double>& power, int size, int rate)
{
    std::vector<double> centres;
    for (int n = -7; n <= 3; ++n)  // 1000 x 10^(n/10): 200 Hz .. 2 kHz
        centres.push_back(1000.0 * std::pow(10.0, n / 10.0));
    std::vector<double> db = levels_db(octave_smoothing(power, static_cast<double>(rate) / size, centres, 3.0));
    // There are 11 centres, so index 5 is the true median. A single deep notch or peak in the band
    // hardly moves it, unlike a mean.
    std::nth_element(db.begin(), db.begin() + static_cast<std::ptrdiff_t>(db.size() / 2), db.end());
    return db[db.size() / 2];
}

plot magnitude_plot(const std::vector<double>& response, const std::vector<double>* filter, int size, int rate,
                    double raise_db, const std::string& id)
{
    const double bin_hz = static_cast<double>(rate) / size;
    const std::vector<double> f = log_frequencies(kLowest_hz, highest_hz(rate), kPointsPerOctave);
    plot p = frequency_plot(rate, id + "-magnitude", "Magnitude response");
    p.curves.push_back({"1/24 octave", f, levels_db(octave_smoothing(response, bin_hz, f, 24.0)), palette::kBlue,
                        line_style::solid, 1.2, false});
    p.curves.push_back({"1/3 octave", f, levels_db(octave_smoothing(response, bin_hz, f, 3.0)), palette::kVermillion,
                        line_style::solid, 2.4, false});
    if (filter != nullptr) {
        // The spectrum of the response convolved with the filter.
        std::vector<double> corrected(response.size());
        // Convolution multiplies the spectra, so the powers multiply bin by bin. Bins beyond the
        // end of a shorter filter stay at zero.
        for (std::size_t k = 0; k < corrected.size() && k < filter->size(); ++k)
            corrected[k] = response[k] * (*filter)[k];
        p.curves.push_back({"corrected (predicted), 1/3 octave", f,
                            levels_db(octave_smoothing(corrected, bin_hz, f, 3.0), raise_db), palette::kGreen,
                            line_style::dashed, 2.4, false});
    }
    fit_levels(&p);
    return p;
}

plot_curve magnitude_curve(const std::vector<double>& power, int size, int rate, double fraction, double raise_db,
                           int channel, const std::string& name)
{
    // The grid depends on the rate alone, so curves made at one rate share their frequencies.
    const std::vector<double> f = log_frequencies(kLowest_hz, highest_hz(rate), kPointsPerOctave);
    return {name, f, levels_db(octave_smoothing(power, static_cast<double>(rate) / size, f, fraction), raise_db),
            channel_colour(channel), channel_style(channel), 1.8, false};
}

plot magnitude_overview(std::vector<plot_curve> curves, int rate, const std::string& id, const std::string& title)
{
    plot p = frequency_plot(rate, id, title);
    p.curves = std::move(curves);
    fit_levels(&p);
    return p;
}
