#include "acoustics/decay_analysis.h"

#include <algorithm>
#include <array>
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
constexpr double kSilence_db = -3000.0;        // level of an interval without energy
constexpr int kMostFitPoints = 4000;  // the curve is smooth: more points change nothing
constexpr double kOnsetShare = 0.01;  // 20 dB
constexpr double kSumRounding = 1e-6;
constexpr double kPlateauBelowPeak_db = 20.0;  // a noise floor lies at least this far below the peak
constexpr double kPlateauSpread_db = 6.0;      // largest swing of the envelope on a noise floor
constexpr double kFloorLasts_db = 12.0;        // a floor stays flat as long as the decay takes for this
constexpr double kFadeBelowFloor_db = 10.0;    // a stretch this far below the floor is no noise of the room
constexpr double kMostUnexplained = 0.05;  // of the levels' variance, for a straight decay
constexpr double kDropAgreement = 0.5;     // the fitted line's drop against the fit range

double level_db(double energy) { return energy > 0.0 ? 10.0 * std::log10(energy) : kSilence_db; }

double mean_energy(const double* tail, int a, int b) { return b > a ? std::max(0.0, tail[a] - tail[b]) / (b - a) : 0.0; }

struct line {
    double a = 0.0, b = 0.0;  // level = a + b t (dB, t in s)
    bool ok = false;
};

// Least squares of y against x over `count` points produced by point(j).
template <typename Point>
line fit_points(int count, Point point)
{
    if (count < 2)
        return {};
    double mx = 0.0, my = 0.0;
    for (int j = 0; j < count; ++j) {
        const auto [x, y] = point(j);
        mx += x;
        my += y;
    }
    mx /= count;
    my /= count;
    double sxx = 0.0, sxy = 0.0;
    for (int j = 0; j < count; ++j) {
        const auto [x, y] = point(j);
        sxx += (x - mx) * (x - mx);
        sxy += (x - mx) * (y - my);
    }
    if (!(sxx > 0.0))
        return {};
    const double b = sxy / sxx;
    const line l{my - b * mx, b, std::isfinite(b)};
    return l;
}

// Levels of the whole intervals of `width` samples from onset; returns their count.
int envelope(const double* tail, int onset, int n, int width, std::vector<double>& level)
{
    const int count = (n - onset) / width;
    level.resize(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k)
        level[static_cast<std::size_t>(k)] = level_db(mean_energy(tail, onset + k * width, onset + (k + 1) * width));
    return count;
}

int loudest(const std::vector<double>& level)
{
    return static_cast<int>(std::max_element(level.begin(), level.end()) - level.begin());
}

int first_below(const std::vector<double>& level, int from, double threshold)
{
    int k = from;
    while (k < static_cast<int>(level.size()) && level[static_cast<std::size_t>(k)] >= threshold)
        ++k;
    return k;
}

line fit_intervals(const std::vector<double>& level, int k0, int k1, int width, int rate)
{
    if (k1 - k0 < 2)
        return {};
    const double step = static_cast<double>(width) / rate;
    return fit_points(k1 - k0, [&](int j) {
        const int k = k0 + j;
        return std::pair{(k + 0.5) * step, level[static_cast<std::size_t>(k)]};
    });
}

// The Schroeder curve of a truncated response, continued by the decay line.
struct schroeder {
    const double* tail;
    const decay_truncation& cut;
    int rate;
    double at(int i) const
    {
        if (i < cut.end)
            return tail[i] - tail[cut.end] + cut.tail_energy;
        if (!(cut.slope_db_s < 0.0))
            return 0.0;
        return cut.tail_energy * std::pow(10.0, cut.slope_db_s * (i - cut.end) / rate / 10.0);
    }
    // First i in [from, cut.end) with at(i) < value, or -1.
    int first_below(int from, double value) const
    {
        int lo = from, hi = cut.end;  // at(i) is non-increasing
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (at(mid) < value)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo < cut.end ? lo : -1;
    }
};

// Reverberation time from the curve between top_db and bottom_db below its
// start, extrapolated to 60 dB.
std::optional<double> reverberation_time(const schroeder& s, int onset, double top_db, double bottom_db)
{
    const double start = s.at(onset);
    const int first = top_db == 0.0 ? onset : s.first_below(onset, start * std::pow(10.0, -top_db / 10.0));
    const int last = s.first_below(onset, start * std::pow(10.0, -bottom_db / 10.0));
    if (first < 0 || last < 0 || last - first < 3)
        return std::nullopt;
    const int stride = std::max(1, (last - first + kMostFitPoints - 1) / kMostFitPoints);
    const int count = (last - first + stride - 1) / stride;
    std::array<std::pair<double, double>, kMostFitPoints> points;
    for (int j = 0; j < count; ++j) {
        const int i = first + j * stride;
        points[static_cast<std::size_t>(j)] = {static_cast<double>(i - onset) / s.rate, 10.0 * std::log10(s.at(i) / start)};
    }
    const auto point = [&](int j) { return points[static_cast<std::size_t>(j)]; };
    const line l = fit_points(count, point);
    if (!l.ok || !(l.b < 0.0))
        return std::nullopt;
    // A curve that is no straight line has no decay time: the line must
    // explain the levels (coefficient of determination), and fall across the
    // points by about as much as the curve does.
    double residual = 0.0, spread = 0.0, mean = 0.0;
    for (int j = 0; j < count; ++j)
        mean += point(j).second;
    mean /= count;
    for (int j = 0; j < count; ++j) {
        const auto [x, y] = point(j);
        residual += (y - (l.a + l.b * x)) * (y - (l.a + l.b * x));
        spread += (y - mean) * (y - mean);
    }
    const double line_drop = -l.b * (point(count - 1).first - point(0).first);
    const double range = bottom_db - top_db;
    // The early decay may hold the jump of a strong direct sound, which is
    // part of what it measures: for EDT only the drop must agree.
    const bool straight = top_db == 0.0 || residual <= kMostUnexplained * spread;
    if (!straight || line_drop < kDropAgreement * range || line_drop > range / kDropAgreement)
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
        if (start.onset < 0 && e >= kOnsetShare * loudest)
            start.onset = i;
        if (e >= loudest) {
            start.peak = i;
            return start;
        }
    }
    return {-1, -1, 0.0};
}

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
    double noise_db = level_db(mean_energy(tail, n - last_tenth, n));
    int width = std::clamp(static_cast<int>(std::lround(kFirstInterval_s * rate)), 1, std::max(1, len / 10));
    envelope(tail, onset, n, width, level);
    decay_truncation cut{n, 0.0, 0.0, noise_db, 0.0};
    if (level.empty())
        return cut;
    int peak = loudest(level);
    double peak_db = level[static_cast<std::size_t>(peak)];
    cut.range_db = peak_db - noise_db;

    line l = fit_intervals(level, peak, first_below(level, peak + 1, noise_db + kNoiseMarginStart_db), width, rate);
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
        const double round_noise_db = level_db(mean_energy(tail, noise_start, n));

        if (envelope(tail, onset, n, width, level) < 2)
            break;
        const int round_peak = loudest(level);
        const double round_peak_db = level[static_cast<std::size_t>(round_peak)];
        const double top = std::min(round_peak_db, round_noise_db + kLateTop_db);
        int k0 = round_peak;
        while (k0 < static_cast<int>(level.size()) && level[static_cast<std::size_t>(k0)] > top)
            ++k0;
        const int k1 = first_below(level, k0 + 1, round_noise_db + kLateBottom_db);
        // The noise is taken out of the levels of the late fit: 5 dB above
        // the noise it would still lift the level by 1.2 dB and flatten the
        // line. What is left is the decay alone.
        const double noise_energy = std::pow(10.0, round_noise_db / 10.0);
        for (int k = k0; k < k1; ++k) {
            double& v = level[static_cast<std::size_t>(k)];
            v = level_db(std::pow(10.0, v / 10.0) - noise_energy);
        }
        const line late = fit_intervals(level, k0, k1, width, rate);
        if (!late.ok || !(late.b < 0.0))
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
    const int peak = loudest(level);
    const double peak_db = level[static_cast<std::size_t>(peak)];
    // The decay rate between 5 and 25 dB below the peak, clear of the
    // direct sound; a floor must stay flat for as long as that decay takes
    // for 12 dB (a noise-like decay may pause for a while, not that long).
    int k5 = peak;
    while (k5 < count && level[static_cast<std::size_t>(k5)] > peak_db - 5.0)
        ++k5;
    const int k25 = first_below(level, k5, peak_db - kPlateauBelowPeak_db - 5.0);
    const line decay = fit_intervals(level, k5, k25, width, rate);
    if (k25 >= count || !decay.ok || !(decay.b < 0.0))
        return n;
    const int k20 = first_below(level, peak + 1, peak_db - kPlateauBelowPeak_db);
    const double per_floor = kFloorLasts_db / -decay.b * rate / width;  // intervals
    const int window = std::max(3, static_cast<int>(std::ceil(per_floor)));
    const auto mean_db = [&](int from) {
        double e = 0.0;
        for (int j = from; j < from + window; ++j)
            e += std::pow(10.0, level[static_cast<std::size_t>(j)] / 10.0);
        return level_db(e / window);
    };
    for (int k = k20; k + window <= count; ++k) {
        const auto [low, high] = std::minmax_element(level.begin() + k, level.begin() + k + window);
        if (*high - *low > kPlateauSpread_db)
            continue;
        const double floor_db = mean_db(k);
        // The floor lasts until a whole window lies well below it.
        for (int end = k + window; end + window <= count; ++end)
            if (mean_db(end) < floor_db - kFadeBelowFloor_db)
                return onset + end * width;
        return n;
    }
    return n;
}

decay_parameters decay_measure(const double* tail, const decay_start& start, int rate, const decay_truncation& cut)
{
    decay_parameters p;
    const int onset = start.onset;
    const schroeder s{tail, cut, rate};
    const double total = onset >= 0 ? s.at(onset) : 0.0;
    if (!(total > 0.0))
        return p;
    const int decay_from = std::clamp(start.peak, onset, cut.end - 1);
    const bool decays = cut.slope_db_s < 0.0;
    const double range_db = level_db(start.peak_energy) - cut.noise_db;
    if (decays && range_db >= 20.0)
        p.edt_s = reverberation_time(s, decay_from, 0.0, 10.0);
    if (decays && range_db >= 35.0)
        p.t20_s = reverberation_time(s, decay_from, 5.0, 25.0);
    if (decays && range_db >= 45.0)
        p.t30_s = reverberation_time(s, decay_from, 5.0, 35.0);

    if (range_db < 20.0)
        return p;
    const auto clarity = [&](double window_s) -> std::pair<double, double> {
        const double late = s.at(onset + static_cast<int>(std::lround(window_s * rate)));
        return {total - late, late};
    };
    const auto [early50, late50] = clarity(0.050);
    const auto [early80, late80] = clarity(0.080);
    if (early50 > 0.0 && late50 > 0.0)
        p.c50_db = 10.0 * std::log10(early50 / late50);
    if (early80 > 0.0 && late80 > 0.0)
        p.c80_db = 10.0 * std::log10(early80 / late80);
    if (early50 > 0.0)
        p.d50_pct = 100.0 * early50 / total;
    return p;
}

decay_parameters decay_analyse(const double* tail, int n, int rate, const decay_start& start, decay_work* work)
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
    return decay_measure(tail, start, rate, cut);
}

decay_parameters decay_analyse(const double* tail, int n, int rate, decay_work* work)
{
    return decay_analyse(tail, n, rate, decay_onset(tail, n), work);
}
