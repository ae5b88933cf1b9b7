// SPDX-License-Identifier: GPL-3.0-or-later
#include "magnitude_view.h"

#include <algorithm>
#include <cmath>

#include "spectrum.h"

namespace {

constexpr double kLowest_hz = 20.0;
constexpr double kHighest_hz = 20000.0;
constexpr double kHighestShare = 0.45;  // of the rate
constexpr int kPointsPerOctave = 48;
constexpr double kSpan_db = 60.0;        // shown below the loudest level at most
constexpr double kSilence_db = -300.0;

std::vector<double> levels_db(const std::vector<double>& power)
{
    std::vector<double> db(power.size());
    for (std::size_t i = 0; i < power.size(); ++i)
        db[i] = power[i] > 0.0 ? std::max(10.0 * std::log10(power[i]), kSilence_db) : kSilence_db;
    return db;
}

}  // namespace

plot magnitude_plot(const std::vector<double>& response, const std::vector<double>* filter, int size, int rate,
                    const std::string& id)
{
    const double bin_hz = static_cast<double>(rate) / size;
    // At least an octave, even at rates too low for any sound.
    const double highest = std::max(std::min(kHighest_hz, kHighestShare * rate), 2.0 * kLowest_hz);
    const std::vector<double> f = log_frequencies(kLowest_hz, highest, kPointsPerOctave);

    plot p;
    p.id = id + "-magnitude";
    p.title = "Magnitude response";
    p.x = {"frequency (Hz)", kLowest_hz, highest, axis_scale::log, {}, {}, {}};
    plot_frequency_ticks(&p.x);
    p.curves.push_back({"1/24 octave", f, levels_db(octave_smoothing(response, bin_hz, f, 24.0)), palette::kBlue,
                        line_style::solid, 1.2, false});
    p.curves.push_back({"1/3 octave", f, levels_db(octave_smoothing(response, bin_hz, f, 3.0)), palette::kVermillion,
                        line_style::solid, 2.4, false});
    if (filter != nullptr) {
        // The spectrum of the response convolved with the filter.
        std::vector<double> corrected(response.size());
        for (std::size_t k = 0; k < corrected.size() && k < filter->size(); ++k)
            corrected[k] = response[k] * (*filter)[k];
        p.curves.push_back({"corrected (predicted), 1/3 octave", f,
                            levels_db(octave_smoothing(corrected, bin_hz, f, 3.0)), palette::kGreen,
                            line_style::dashed, 2.4, false});
    }

    double loudest = kSilence_db, quietest = HUGE_VAL;
    for (const plot_curve& c : p.curves)
        for (double v : c.y) {
            loudest = std::max(loudest, v);
            quietest = std::min(quietest, v);
        }
    if (loudest == kSilence_db) {
        p.note = "silent";
        loudest = 0.0;
    }
    quietest = std::min(quietest, loudest);
    const double top = std::ceil((loudest + 3.0) / 10.0) * 10.0;
    const double bottom = std::max(std::floor((quietest - 3.0) / 10.0) * 10.0, top - kSpan_db);
    p.y = {"level (dB)", bottom, top, axis_scale::linear, {}, {}, {}};
    plot_linear_ticks(&p.y, 7);
    return p;
}
