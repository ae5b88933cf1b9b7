// SPDX-License-Identifier: GPL-3.0-or-later
#include "impulse_view.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "curve_thinning.h"

namespace {

// Builds two plots of a response against time: the waveform in a short window around the onset,
// and the level over the whole length relative to the peak. Both go through bucket thinning, with
// extremes of both signs for the waveform and the maximum alone for the level. The peak search
// sets the vertical scale of the first and the 0 dB point of the second. The onset comes from the
// caller; a negative one means none, and then no mark is drawn.
constexpr double kBefore_s = 0.005;
constexpr double kAfter_s = 0.045;
constexpr int kWaveBuckets = 700;
constexpr int kEnvelopeBuckets = 640;
constexpr double kSilence_db = -300.0;

// A vertical line is a curve of two points, so the callers settle the level axis first and pass
// its ends.
plot_curve onset_mark(double at, double low, double high)
{
    return {"onset", {at, at}, {low, high}, palette::kBlack, line_style::dotted, 1.4, false};
}

}  // namespace

double impulse_peak(const double* x, int n)
{
    double peak = 0.0;
    for (int i = 0; i < n; ++i)
        peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

plot impulse_plot(const double* x, int n, int rate, int onset, const std::string& id)
{
    // At 48000 Hz this is 240 samples before and 2160 after. An onset at sample 100 gives a window
    // from 0 to 2260.
    const int before = static_cast<int>(std::lround(kBefore_s * rate));
    const int after = static_cast<int>(std::lround(kAfter_s * rate));
    const int first = onset < 0 ? 0 : std::max(0, onset - before);
    const int end = std::min(n, onset < 0 ? before + after : onset + after);
    const double ms = 1000.0 / rate;

    plot p;
    p.id = id + "-impulse";
    p.title = "Impulse response around the onset";
    p.x = {"time (ms)", first * ms, std::max(end, first + 1) * ms, axis_scale::linear, {}, {}, {}};
    plot_linear_ticks(&p.x, 6);
    // The peak of the window, not of the whole response, sets the scale.
    const double peak = impulse_peak(x + first, end - first);
    const double reach = peak > 0.0 ? peak * 1.1 : 1.0;
    p.y = {"amplitude (full scale = 1)", -reach, reach, axis_scale::linear, {}, {}, {}};
    plot_linear_ticks(&p.y, 6);

    thinned_curve wave = thin_extremes(x + first, end - first, first * ms, ms, kWaveBuckets);
    p.curves.push_back({"response", std::move(wave.x), std::move(wave.y), palette::kBlue, line_style::solid, 1.4, false});
    if (onset >= 0)
        p.curves.push_back(onset_mark(onset * ms, -reach, reach));
    return p;
}

plot energy_time_plot(const double* x, int n, int rate, int onset, const std::string& id)
{
    const double peak = impulse_peak(x, n);
    std::vector<double> level(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double v = std::fabs(x[i]);
        // A sample above 0 implies a peak above 0, so a silent response never divides by zero. A
        // tenth of the peak gives -20 dB.
        level[static_cast<std::size_t>(i)] = v > 0.0 ? std::max(20.0 * std::log10(v / peak), kSilence_db) : kSilence_db;
    }
    thinned_curve env = thin_envelope(level.data(), n, 0.0, 1.0 / rate, kEnvelopeBuckets);
    // The range reaches down to the quiet end of the response, but not to
    // the digital silence before the onset or in a short gap after it,
    // which would only squeeze the decay: the 3rd percentile of the
    // envelope after the onset.
    const double from = onset < 0 ? 0.0 : onset / static_cast<double>(rate);
    std::vector<double> after;
    for (std::size_t i = 0; i < env.y.size(); ++i)
        if (env.x[i] >= from)
            after.push_back(env.y[i]);
    double quietest = 0.0;
    if (!after.empty()) {
        // For 640 points this is index 19. The partial sort reorders the copy and leaves the
        // envelope in time order for the curve.
        const auto at = after.begin() + static_cast<std::ptrdiff_t>(after.size() * 3 / 100);
        std::nth_element(after.begin(), at, after.end());
        quietest = *at;
    }

    plot p;
    p.id = id + "-etc";
    p.title = "Energy-time curve (level over the whole length)";
    p.x = {"time (s)", 0.0, std::max(n, 1) / static_cast<double>(rate), axis_scale::linear, {}, {}, {}};
    plot_linear_ticks(&p.x, 6);
    // A quiet end of -73 dB rounds down to -80 and gets 10 dB more, so the axis starts at -90.
    p.y = {"level (dB re peak)", std::clamp(std::floor(quietest / 10.0) * 10.0 - 10.0, -150.0, -40.0), 5.0,
           axis_scale::linear, {}, {}, {}};
    plot_linear_ticks(&p.y, 7);
    if (peak == 0.0)
        p.note = "silent";
    p.curves.push_back({"level", std::move(env.x), std::move(env.y), palette::kBlue, line_style::solid, 1.2, false});
    if (onset >= 0)
        p.curves.push_back(onset_mark(onset / static_cast<double>(rate), p.y.low, p.y.high));
    return p;
}
