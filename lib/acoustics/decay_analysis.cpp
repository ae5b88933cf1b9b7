// SPDX-License-Identifier: GPL-3.0-or-later
#include "acoustics/decay_analysis.h"

#include "acoustics/decay_levels.h"
#include "acoustics/direct_sound.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace {

constexpr int kMostFitPoints = 4000;  // the curve is smooth: more points change nothing
constexpr double kOnsetShare = 0.01;  // 20 dB
constexpr double kSoundShare = 0.04;  // 14 dB: a sample this close to the peak is sound, whatever the noise
constexpr double kAboveNoise = 31.6;  // 15 dB: a sample this far above the mean noise is no noise
constexpr double kSumRounding = 1e-6;
constexpr double kNoiseMargin_db = 10.0;    // EDT's range ends at least this far above the noise
constexpr double kClearOfNoise = 8.0;       // the decay beyond a late range, against the noise's fluctuation
constexpr double kMostBend = 1.6;  // of the decay rates of a fit range's two halves
constexpr double kDropAgreement = 0.5;      // the fitted line's drop against the fit range

struct fit_range {
    double top_db, bottom_db;  // below the curve's start
    double least_range_db;     // the loudest sample above the noise
};
constexpr fit_range kEdt{0.0, 10.0, 20.0};
constexpr fit_range kT20{5.0, 25.0, 35.0};
constexpr fit_range kT30{5.0, 35.0, 45.0};

// The Schroeder curve of a truncated response, continued by the decay line.
// The noise is no part of the decay: its mean energy is taken out of every
// sample up to the cut, else it would be counted as decay and lengthen the
// late times (by about 3 % with 35 to 40 dB between peak and noise).
struct schroeder {
    const double* tail;
    const decay_truncation& cut;
    int rate;
    double noise;  // mean noise energy per sample
    double at(int i) const
    {
        if (i < cut.end)
            return tail[i] - tail[cut.end] - noise * (cut.end - i) + cut.tail_energy;
        if (!(cut.slope_db_s < 0.0))
            return 0.0;
        return cut.tail_energy * std::pow(10.0, cut.slope_db_s * (i - cut.end) / rate / 10.0);
    }
    // First i in [from, cut.end) with at(i) < value, or -1. Without the
    // noise the curve could not rise, with it it may where the response
    // dips below the mean noise, so the search walks.
    int first_below(int from, double value) const
    {
        for (int i = from; i < cut.end; ++i)
            if (at(i) < value)
                return i;
        return -1;
    }
};

// Where the usable decay ends: the decay line this far above the noise.
int usable_end(const decay_truncation& cut, int rate, double margin_db)
{
    if (!(cut.slope_db_s < 0.0))
        return -1;
    return cut.end - static_cast<int>(std::lround(margin_db / -cut.slope_db_s * rate));
}

// Reverberation time from the curve between r.top_db and r.bottom_db below
// its value at onset, extrapolated to 60 dB, the line fitted through the
// points from `from` on (the sound's arrival); absent unless the whole range
// lies in the usable decay (up to last_usable) and the curve follows a line
// there. `resolution`: the samples of the band filter's response.
std::optional<double> reverberation_time(const schroeder& s, int onset, int from, int last_usable, const fit_range& r,
                                         int resolution)
{
    const double start = s.at(onset);
    int first = r.top_db == 0.0 ? onset : s.first_below(onset, start * std::pow(10.0, -r.top_db / 10.0));
    if (first >= 0)
        first = std::max(first, from);
    const int last = s.first_below(onset, start * std::pow(10.0, -r.bottom_db / 10.0));
    if (first < 0 || last < 0 || last - first < 3 || last > last_usable)
        return std::nullopt;
    // Where the noise was taken out, what is left is the decay plus the
    // noise's own fluctuation: the energy of noise that a filter of
    // `resolution` samples passes comes in independent lumps of about that
    // length. The decay left beyond a late range must stand clear of it.
    const bool early = r.top_db == 0.0;
    if (!early && s.noise > 0.0 && last < s.cut.end) {
        const double lumps = static_cast<double>(std::max(1, resolution));
        const double fluctuation = s.noise * std::sqrt(static_cast<double>(s.cut.end - last) * lumps);
        if (!(s.at(last) >= kClearOfNoise * fluctuation))
            return std::nullopt;
    }
    const int stride = std::max(1, (last - first + kMostFitPoints - 1) / kMostFitPoints);
    const int count = (last - first + stride - 1) / stride;
    std::array<std::pair<double, double>, kMostFitPoints> points;
    for (int j = 0; j < count; ++j) {
        const int i = first + j * stride;
        points[static_cast<std::size_t>(j)] = {static_cast<double>(i - onset) / s.rate,
                                               10.0 * std::log10(s.at(i) / start)};
    }
    const auto point = [&](int j) { return points[static_cast<std::size_t>(j)]; };
    const decay_line l = decay_fit_line(count, point);
    if (!l.ok || !(l.b < 0.0))
        return std::nullopt;
    // A curve that is no straight line has no decay time. Its two halves
    // (by level) must fall at rates within kMostBend of each other: a bend
    // in the range, as two decays of different rates make, is systematic,
    // where the bumps of a noise-like decay are not. The line must also fall
    // across the points by about as much as the curve does.
    const double middle_db = -(r.top_db + r.bottom_db) / 2.0;
    int half = 0;
    while (half < count - 1 && point(half).second > middle_db)
        ++half;
    const decay_line upper = decay_fit_line(half + 1, point);
    const decay_line lower = decay_fit_line(count - half, [&](int j) { return point(half + j); });
    const double bend = upper.ok && lower.ok && upper.b < 0.0 && lower.b < 0.0 ? upper.b / lower.b : 0.0;
    const double line_drop = -l.b * (point(count - 1).first - point(0).first);
    const double range = r.bottom_db - r.top_db;
    // The early decay may hold the jump of a strong direct sound, which is
    // part of what it measures: EDT is the line through its range, whatever
    // its shape (the jump leaves the line falling by less than the range).
    const bool straight = early || (bend >= 1.0 / kMostBend && bend <= kMostBend);
    const bool agrees = early || (line_drop >= kDropAgreement * range && line_drop <= range / kDropAgreement);
    if (!straight || !agrees)
        return std::nullopt;
    const double t = -60.0 / l.b;
    return std::isfinite(t) ? std::optional<double>(t) : std::nullopt;
}

}  // namespace

decay_start decay_onset(const double* tail, int n)
{
    double peak = 0.0;
    for (int i = 0; i < n; ++i)
        peak = std::max(peak, tail[i] - tail[i + 1]);
    return decay_onset_of_peak(tail, n, peak);
}

decay_start decay_onset_of_peak(const double* tail, int n, double peak_energy)
{
    if (!(peak_energy > 0.0))
        return {-1, -1, 0.0};
    // Sample energies come back from the sums with the rounding of the sums.
    const double loudest = peak_energy * (1.0 - kSumRounding);
    decay_start start{-1, -1, peak_energy};
    for (int i = 0; i < n; ++i) {
        const double e = tail[i] - tail[i + 1];
        if (start.onset < 0 && direct_sound_reached(e, loudest))
            start.onset = i;
        if (e >= loudest) {
            start.peak = i;
            start.clarity_start = start.onset;
            start.arrival = start.onset;
            return start;
        }
    }
    return {-1, -1, 0.0};
}

decay_start decay_onset_after_noise(const double* tail, int n, int from, double peak_energy, double noise_energy)
{
    if (!(peak_energy > 0.0))
        return {-1, -1, 0.0};
    const double loudest = peak_energy * (1.0 - kSumRounding);
    const double threshold =
        std::min(std::max(kOnsetShare * loudest, kAboveNoise * std::max(0.0, noise_energy)), kSoundShare * loudest);
    const auto energy = [&](int i) { return tail[i] - tail[i + 1]; };
    int sound = -1;  // the first sample clearly above the noise and within 20 dB of the peak
    int peak = -1;
    for (int i = from; i < n && peak < 0; ++i) {
        const double e = energy(i);
        if (sound < 0 && e >= threshold)
            sound = i;
        if (e >= loudest)
            peak = i;
    }
    if (peak < 0)
        return {-1, -1, 0.0};
    int onset = sound;
    while (onset > from && energy(onset - 1) >= kOnsetShare * loudest)
        --onset;
    return {onset, peak, peak_energy, onset, onset};
}

decay_parameters decay_measure(const double* tail, const decay_start& start, int rate, const decay_truncation& cut)
{
    return decay_measure(tail, start, rate, cut, 0);
}

decay_parameters decay_measure(const double* tail, const decay_start& start, int rate, const decay_truncation& cut,
                               int resolution)
{
    decay_parameters p;
    const int onset = start.onset;
    const schroeder s{tail, cut, rate, cut.slope_db_s < 0.0 ? std::pow(10.0, cut.noise_db / 10.0) : 0.0};
    const double total = onset >= 0 && onset < cut.end ? s.at(onset) : 0.0;
    if (!(total > 0.0) || !(cut.slope_db_s < 0.0))
        return p;
    const int arrival = std::max(onset, start.arrival);
    // A band whose curve falls by 20 dB while its filter still rings from
    // the sound's arrival holds a single sound (a direct sound, the other
    // bands' leakage) and no decay of its own.
    if (resolution > 0 && s.at(std::max(onset, start.clarity_start) + resolution) < kOnsetShare * total)
        return p;
    const double range_db = decay_level_db(start.peak_energy) - cut.tenth_noise_db;
    const int last_usable = usable_end(cut, rate, kNoiseMargin_db);
    const auto time = [&](const fit_range& r) {
        if (!(range_db >= r.least_range_db))
            return std::optional<double>{};
        if (r.top_db == 0.0)
            return reverberation_time(s, onset, arrival, last_usable, r, resolution);
        return reverberation_time(s, onset, arrival, std::numeric_limits<int>::max(), r, resolution);
    };
    p.edt_s = time(kEdt);
    p.t20_s = time(kT20);
    // T30's range holds T20's: a curve that gives no T20 gives no T30.
    if (p.t20_s)
        p.t30_s = time(kT30);
    // Clarity needs a decay to count against: nothing where no time could
    // be measured.
    if (!p.edt_s && !p.t20_s)
        return p;
    // The windows count from clarity_start, the early energy from the onset
    // or from there: a band filtered backwards holds a sound's energy ahead
    // of its arrival, and one whose own onset comes after the direct sound's
    // arrival counts from that arrival all the same.
    const int clarity_start = start.clarity_start >= 0 ? start.clarity_start : onset;
    const double counted = s.at(std::min(onset, clarity_start));
    const auto clarity = [&](double window_s) -> std::optional<double> {
        const double late = s.at(clarity_start + static_cast<int>(std::lround(window_s * rate)));
        const double early = counted - late;
        if (!(early > 0.0) || !(late > 0.0))
            return std::nullopt;
        return 10.0 * std::log10(early / late);
    };
    p.c50_db = clarity(0.050);
    p.c80_db = clarity(0.080);
    if (p.c50_db)
        p.d50_pct = 100.0 / (1.0 + std::pow(10.0, -*p.c50_db / 10.0));
    return p;
}

decay_parameters decay_analyse(const double* tail, int n, int rate, const decay_start& start, int resolution,
                               decay_work* work)
{
    if (start.onset < 0)
        return {};
    // Exact silence after the last sound is no noise floor: the response
    // ends at its last non-zero sample.
    int lo = start.onset + 1, hi = n;  // the first i with tail[i] == 0
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (tail[mid] == 0.0)
            hi = mid;
        else
            lo = mid + 1;
    }
    const int end = lo;
    if (end - start.onset < 2)
        return {};
    const decay_truncation cut =
        decay_lundeby(tail, start.onset, decay_noise_end(tail, start.onset, end, rate, work), rate, work);
    return decay_measure(tail, start, rate, cut, resolution);
}

decay_parameters decay_analyse(const double* tail, int n, int rate, const decay_start& start, decay_work* work)
{
    return decay_analyse(tail, n, rate, start, 0, work);
}

decay_parameters decay_analyse(const double* tail, int n, int rate, decay_work* work)
{
    return decay_analyse(tail, n, rate, decay_onset(tail, n), 0, work);
}
