// SPDX-License-Identifier: GPL-3.0-or-later
#include "acoustics/decay_truncation.h"

#include "acoustics/decay_levels.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr double kFirstInterval_s = 0.020;  // envelope interval before the decay is known
constexpr double kShortestInterval_s = 0.001;
constexpr int kIntervalsPer10dB = 5;
constexpr int kRounds = 10;
constexpr double kNoiseMarginStart_db = 10.0;  // first line: from the peak down to noise + 10 dB
constexpr double kLateTop_db = 25.0;           // late line: from noise + 25 dB ...
constexpr double kLateBottom_db = 5.0;         // ... down to noise + 5 dB
constexpr double kPastCrossing_db = 10.0;      // noise is taken this far down the line past the crossing
constexpr double kPlateauBelowPeak_db = 20.0;  // a noise floor lies at least this far below the peak
constexpr double kPlateauSpread_db = 6.0;      // largest swing of the envelope on a noise floor
constexpr double kFadeFaster = 2.5;            // a fade after a floor falls this many times faster than the floor
constexpr double kFloorLasts_db = 12.0;        // a floor stays flat as long as the early decay takes for this
constexpr int kShortestFloor = 3;              // intervals
constexpr double kFadeBelowFloor_db = 10.0;    // a stretch this far below the floor is no noise of the room
constexpr double kNewSoundAboveFloor_db = 10.0;  // nor one this far above it: a new sound (a next period)
constexpr double kLeastLateDrop = 0.5;  // of the late fit's range, that its line must fall across its intervals

// Levels of the whole intervals of `width` samples from onset; returns their count.
int envelope(const double* tail, int onset, int n, int width, std::vector<double>& level)
{
    const int count = (n - onset) / width;
    level.resize(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k)
        level[static_cast<std::size_t>(k)] =
            decay_level_db(decay_mean_energy(tail, onset + k * width, onset + (k + 1) * width));
    return count;
}

int loudest(const std::vector<double>& level)
{
    return static_cast<int>(std::max_element(level.begin(), level.end()) - level.begin());
}

// The loudest interval of the first sound: the search ends once the level
// has fallen 20 dB, so that a later sound as loud (a next period) is not
// taken for the start of the decay.
int first_peak(const std::vector<double>& level)
{
    int peak = 0;
    for (int k = 1; k < static_cast<int>(level.size()); ++k) {
        const double v = level[static_cast<std::size_t>(k)];
        if (v > level[static_cast<std::size_t>(peak)])
            peak = k;
        else if (v < level[static_cast<std::size_t>(peak)] - kPlateauBelowPeak_db)
            break;
    }
    return peak;
}

int first_below(const std::vector<double>& level, int from, double threshold)
{
    int k = from;
    while (k < static_cast<int>(level.size()) && level[static_cast<std::size_t>(k)] >= threshold)
        ++k;
    return k;
}

decay_line fit_intervals(const std::vector<double>& level, int k0, int k1, int width, int rate)
{
    if (k1 - k0 < 2)
        return {};
    const double step = static_cast<double>(width) / rate;
    return decay_fit_line(k1 - k0, [&](int j) {
        const int k = k0 + j;
        return std::pair{(k + 0.5) * step, level[static_cast<std::size_t>(k)]};
    });
}

// Mean level of intervals from .. from+count-1, energies averaged.
double stretch_db(const std::vector<double>& level, int from, int count)
{
    double e = 0.0;
    for (int j = from; j < from + count; ++j)
        e += std::pow(10.0, level[static_cast<std::size_t>(j)] / 10.0);
    return decay_level_db(e / count);
}

}  // namespace

void decay_work_reserve(decay_work* work, int n, int rate)
{
    const int shortest = std::max(1, static_cast<int>(kShortestInterval_s * rate));
    work->level.reserve(static_cast<std::size_t>(n / shortest + 1));
}

decay_truncation decay_lundeby(const double* tail, int onset, int n, int rate, decay_work* work)
{
    std::vector<double>& level = work->level;
    const int len = n - onset;
    const int last_tenth = std::max(1, len / 10);
    double noise_db = decay_level_db(decay_mean_energy(tail, n - last_tenth, n));
    int width = std::clamp(static_cast<int>(std::lround(kFirstInterval_s * rate)), 1, std::max(1, len / 10));
    envelope(tail, onset, n, width, level);
    decay_truncation cut{n, 0.0, 0.0, noise_db, 0.0, noise_db};
    if (level.empty())
        return cut;
    int peak = loudest(level);
    double peak_db = level[static_cast<std::size_t>(peak)];
    cut.range_db = peak_db - noise_db;

    const int first_stop = first_below(level, peak + 1, noise_db + kNoiseMarginStart_db);
    decay_line l = fit_intervals(level, peak, first_stop, width, rate);
    if (!l.ok || !(l.b < 0.0))
        return cut;
    const double duration = static_cast<double>(len) / rate;
    double crossing = std::clamp((noise_db - l.a) / l.b, 0.0, duration);

    const int shortest = std::max(1, static_cast<int>(kShortestInterval_s * rate));
    for (int round = 0; round < kRounds; ++round) {
        const double per_10db = 10.0 / -l.b;  // seconds for 10 dB of decay
        width = std::clamp(static_cast<int>(std::lround(per_10db / kIntervalsPer10dB * rate)), shortest,
                           std::max(shortest, len / 4));
        const double noise_from = crossing + per_10db * kPastCrossing_db / 10.0;
        int noise_start = onset + static_cast<int>(std::min(static_cast<double>(len), noise_from * rate));
        noise_start = std::clamp(noise_start, onset, n - last_tenth);
        const double round_noise_db = decay_level_db(decay_mean_energy(tail, noise_start, n));

        const int count = envelope(tail, onset, n, width, level);
        if (count < 2)
            break;
        const int round_peak = loudest(level);
        const double round_peak_db = level[static_cast<std::size_t>(round_peak)];
        const double top = std::min(round_peak_db, round_noise_db + kLateTop_db);
        const double bottom = round_noise_db + kLateBottom_db;
        int k0 = round_peak;
        while (k0 < count && level[static_cast<std::size_t>(k0)] > top)
            ++k0;
        // An interval below the fit's range where the range begins is a gap
        // in the response (a dropout, an edit), no part of the decay: the
        // fit starts after it, and ends at the first interval below the range.
        while (k0 < count && level[static_cast<std::size_t>(k0)] < bottom)
            ++k0;
        const int k1 = first_below(level, k0, bottom);
        // The noise is taken out of the levels of the late fit: 5 dB above
        // the noise it would still lift the level by 1.2 dB and flatten the
        // line. What is left is the decay alone.
        const double noise_energy = std::pow(10.0, round_noise_db / 10.0);
        for (int k = k0; k < k1; ++k) {
            double& v = level[static_cast<std::size_t>(k)];
            v = decay_level_db(std::pow(10.0, v / 10.0) - noise_energy);
        }
        const decay_line late = fit_intervals(level, k0, k1, width, rate);
        // The late range must hold a decay: a line that falls across its
        // intervals by much less than the range took in a sound that does
        // not belong to the decay (a burst of distortion or of another
        // channel's leakage riding on the tail, an abrupt end), and where
        // such a sound lies in the range the noise alone would decide
        // which intervals enter the fit. The previous line stays.
        const double late_span_s = static_cast<double>(k1 - 1 - k0) * width / rate;
        if (!late.ok || !(-late.b * late_span_s >= kLeastLateDrop * (top - bottom)))
            break;
        l = late;
        noise_db = round_noise_db;
        peak_db = round_peak_db;
        const double next = std::clamp((noise_db - l.a) / l.b, 0.0, duration);
        const bool settled = std::fabs(next - crossing) < static_cast<double>(width) / rate;
        crossing = next;
        if (settled)
            break;
    }

    cut.end = onset + std::clamp(static_cast<int>(std::lround(crossing * rate)), 1, len);
    const double at_end = std::pow(10.0, (l.a + l.b * (cut.end - onset) / rate) / 10.0);
    cut.tail_energy = at_end * rate / (-l.b * std::numbers::ln10 / 10.0);
    if (!std::isfinite(cut.tail_energy))
        cut.tail_energy = 0.0;
    cut.slope_db_s = l.b;
    cut.noise_db = noise_db;
    cut.range_db = peak_db - noise_db;
    return cut;
}

int decay_noise_end(const double* tail, int onset, int n, int rate, decay_work* work)
{
    std::vector<double>& level = work->level;
    const int len = n - onset;
    const int width = std::clamp(static_cast<int>(std::lround(kFirstInterval_s * rate)), 1, std::max(1, len / 10));
    const int count = envelope(tail, onset, n, width, level);
    if (count < 4)
        return n;
    const int peak = first_peak(level);
    const double peak_db = level[static_cast<std::size_t>(peak)];
    // The early decay sets the shortest floor: a noise-like decay may pause
    // for a while, not as long as it takes for 12 dB.
    int k5 = peak;
    while (k5 < count && level[static_cast<std::size_t>(k5)] > peak_db - 5.0)
        ++k5;
    const int k25 = first_below(level, k5, peak_db - kPlateauBelowPeak_db - 5.0);
    const decay_line decay = fit_intervals(level, k5, k25, width, rate);
    if (k25 >= count || !decay.ok || !(decay.b < 0.0))
        return n;
    const double per_floor = kFloorLasts_db / -decay.b * rate / width;  // intervals
    const int window = std::max(kShortestFloor, static_cast<int>(std::ceil(per_floor)));
    const double step_s = static_cast<double>(width) / rate;
    for (int k = first_below(level, peak + 1, peak_db - kPlateauBelowPeak_db); k + window <= count; ++k) {
        const auto [low, high] = std::minmax_element(level.begin() + k, level.begin() + k + window);
        if (*high - *low > kPlateauSpread_db)
            continue;
        const double floor_db = stretch_db(level, k, window);
        int end = k + window;
        while (end < count && std::fabs(level[static_cast<std::size_t>(end)] - floor_db) <= kPlateauSpread_db)
            ++end;
        if (end + window > count)
            return n;  // the floor lasts (nearly) to the end
        const double after_db = stretch_db(level, end, window);
        if (after_db > floor_db + kNewSoundAboveFloor_db)
            return onset + end * width;
        // Where the level leaves the floor it must fall much faster than
        // on the floor: a decay that only slows down is no floor. A flat
        // floor counts as falling by the spread over kFadeFaster windows, so
        // a fade falls at least that spread within one window.
        const decay_line on = fit_intervals(level, k, end, width, rate);
        const decay_line beyond = fit_intervals(level, end, end + window, width, rate);
        const double floor_fall = on.ok ? std::max(-on.b, kPlateauSpread_db / (window * step_s) / kFadeFaster) : 0.0;
        if (on.ok && beyond.ok && -beyond.b >= kFadeFaster * floor_fall && after_db < floor_db - kPlateauSpread_db)
            return onset + end * width;
        k = end - 1;  // no floor here: look on beyond it
    }
    return n;
}
