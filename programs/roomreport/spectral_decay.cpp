// SPDX-License-Identifier: GPL-3.0-or-later
#include "spectral_decay.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace {

// Cuts a response into overlapping windowed slices at growing delays after its onset and turns
// each into a smoothed power spectrum in dB, with one reference for all slices. The transform
// comes from the caller, sized with spectral_decay_size, and its buffers are reused from slice to
// slice. The plot function then draws one curve per slice on the same frequency grid.
constexpr double kLowest_hz = 20.0;
constexpr double kHighest_hz = 1000.0;
constexpr int kPointsPerOctave = 24;
constexpr double kBandFraction = 24.0;
constexpr double kWindow_s = 0.250;
constexpr double kRise_s = 0.002;
constexpr double kFallShare = 0.25;
constexpr double kRange_db = 60.0;
constexpr double kSilence_db = -300.0;

}  // namespace

int spectral_decay_size(int rate)
{
    int size = 1024;
    // The window fills at most half the transform unless the cap of 2^24 stops the doubling; the
    // rest is zero padding. At 48000 Hz the target is 24000, which gives 32768.
    while (size < 2.0 * kWindow_s * rate && size < (1 << 24))
        size *= 2;
    return size;
}

spectral_decay spectral_decay_of(const double* x, int n, int rate, int onset, complex_transform* transform)
{
    spectral_decay d;
    const double highest = std::min(kHighest_hz, 0.45 * rate);
    // At least 40 Hz at the top, because log_frequencies returns nothing for an empty range.
    d.f = log_frequencies(kLowest_hz, std::max(highest, 2.0 * kLowest_hz), kPointsPerOctave);
    if (onset < 0)
        return d;
    // At 48000 Hz this is 12000 samples, with flanks of 96 and 3000. Flanks of at least one sample
    // keep the divisions below defined.
    const int length = std::min(static_cast<int>(std::lround(kWindow_s * rate)), transform->size());
    const int rise = std::max(1, static_cast<int>(std::lround(kRise_s * rate)));
    const int fall = std::max(1, static_cast<int>(std::lround(kFallShare * length)));
    std::vector<double> window(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        double w = 1.0;
        if (i < rise)
            w = 0.5 - 0.5 * std::cos(std::numbers::pi * (i + 0.5) / rise);
        else if (i >= length - fall)
            w = 0.5 + 0.5 * std::cos(std::numbers::pi * (i - (length - fall) + 0.5) / fall);
        window[static_cast<std::size_t>(i)] = w;
    }
    const double bin_hz = static_cast<double>(rate) / transform->size();
    std::vector<double> slice(static_cast<std::size_t>(length));
    double reference = 0.0;
    std::vector<std::vector<double>> power;
    for (int k = 0; k < kDecaySlices; ++k) {
        // Rounded from k each time, so that errors do not add up: at 11025 Hz a step is 220.5
        // samples, yet slice 2 starts at exactly 441.
        const long start = onset + std::lround(k * kDecaySliceStep_s * rate);
        for (int i = 0; i < length; ++i) {
            const long at = start + i;
            slice[static_cast<std::size_t>(i)] = at < n ? x[at] * window[static_cast<std::size_t>(i)] : 0.0;
        }
        const std::vector<std::complex<double>> X = transform->forward(slice.data(), length);
        std::vector<double> p(X.size());
        for (std::size_t b = 0; b < X.size(); ++b)
            p[b] = std::norm(X[b]);
        power.push_back(octave_smoothing(p, bin_hz, d.f, kBandFraction));
        // Only the first slice sets the reference, so a later slice may rise above 0 dB.
        if (k == 0)
            for (double v : power.back())
                reference = std::max(reference, v);
        d.time_ms.push_back(1000.0 * k * kDecaySliceStep_s);
    }
    for (const std::vector<double>& p : power) {
        std::vector<double> db(p.size());
        // A zero power or a zero reference would make the logarithm or the division fail, so both
        // give the floor.
        for (std::size_t i = 0; i < p.size(); ++i)
            db[i] = p[i] > 0.0 && reference > 0.0 ? std::max(10.0 * std::log10(p[i] / reference), kSilence_db)
                                                  : kSilence_db;
        d.level.push_back(std::move(db));
    }
    return d;
}

plot spectral_decay_plot(const spectral_decay& decay, const std::string& id)
{
    plot p;
    // svg_plot builds its clip path and title ids from this one.
    p.id = id + "-decay-spectrum";
    p.title = "Cumulative spectral decay: the spectrum from 0 to 300 ms after the onset on, 20 ms apart";
    p.x = {"frequency (Hz)", kLowest_hz, decay.f.empty() ? 1000.0 : decay.f.back(), axis_scale::log, {}, {}, {}};
    plot_frequency_ticks(&p.x);
    p.y = {"level (dB re the loudest at 0 ms)", -kRange_db, 5.0, axis_scale::linear, {}, {}, {}};
    plot_linear_ticks(&p.y, 6);
    const int count = static_cast<int>(decay.level.size());
    // Stretches below the plot are left out (a curve still reaches the
    // frame where it leaves it), so that sixteen slices stay small.
    auto shown = [&](const std::vector<double>& level) {
        std::vector<double> y = level;
        const auto below = [&](std::size_t i) { return level[i] < p.y.low; };
        // Tests the untouched levels, not y, so a NaN already written cannot affect its neighbour.
        // Of -50, -70, -80, -70, -50 only -80 is dropped.
        for (std::size_t i = 0; i < y.size(); ++i)
            if (below(i) && (i == 0 || below(i - 1)) && (i + 1 == y.size() || below(i + 1)))
                y[i] = NAN;
        return y;
    };
    // The later slices lie below the earlier ones, so drawing them in time
    // order hides little, and the legend reads from 0 ms on.
    for (int k = 0; k < count; ++k) {
        const std::size_t at = static_cast<std::size_t>(k);
        p.curves.push_back({std::to_string(static_cast<int>(std::lround(decay.time_ms[at]))) + " ms", decay.f,
                            shown(decay.level[at]), ordered_colour(k, count), line_style::solid, k == 0 ? 2.0 : 1.2, false});
    }
    if (count == 0)
        p.note = "silent";
    return p;
}
