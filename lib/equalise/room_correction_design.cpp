// SPDX-License-Identifier: GPL-3.0-or-later
#include "equalise/room_correction_design.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <new>

#include "base/fail.h"
#include "equalise/room_correction.h"

namespace {

namespace msg {
constexpr const char* kNoMemory = "%s: cannot allocate the work buffers of the room correction.\n";
}  // namespace msg

constexpr int kFailure = 1;
constexpr double kLn10 = 2.302585092994046;
constexpr double kPi = 3.14159265358979323846;

// Frequency-dependent window: half-Hann windows after the peak, from the
// longest down by octaves.
constexpr double kLongestWindow = 0.5;  // s
constexpr int kWindows = 8;             // 500 ms ... 3.9 ms
constexpr double kBeforePeak = 0.001;   // s of rise kept before the peak
// Detail smoothing: 1/24 octave up to 100 Hz, widening as (f / 100)^0.6 to
// 1/3 octave.
constexpr double kFinestSmoothing = 1.0 / 24.0;
constexpr double kCoarsestSmoothing = 1.0 / 3.0;
constexpr double kSmoothingCorner = 100.0;  // Hz
constexpr double kSmoothingSlope = 0.6;
// The balance follows the whole response in 1/3-octave bands.
constexpr double kBalanceBand = 1.0 / 3.0;
constexpr int kBalancePasses = 8;
// The spans over which the boost limit takes its medians: where rooms are
// judged, and the audible range.
constexpr double kJudgedLow = 40.0, kJudgedHigh = 16000.0;
constexpr double kAudibleLow = 20.0, kAudibleHigh = 20000.0;
// The boost limit is kept this far inside kMaxBoostDb, for the ripple that
// truncating the minimum-phase filter leaves.
constexpr double kBoostMargin = 0.5;
// Length of the taper at the end of the filter, as a fraction of it.
constexpr double kTaperFraction = 1.0 / 8.0;
// A gain this close to its limit is held by it.
constexpr double kHeldTolerance = 1e-9;  // dB

double detail_smoothing(double f)
{
    return std::clamp(kFinestSmoothing * std::pow(std::max(f, 1.0) / kSmoothingCorner, kSmoothingSlope),
                      kFinestSmoothing, kCoarsestSmoothing);
}

// The rise kept before the peak, in samples, for a frame of n points. Both
// it and the window after the peak are counted in the frame's own points,
// whatever the rate asks for: a window never reaches past the frame.
int window_rise(double rate, int n)
{
    return static_cast<int>(std::clamp(std::round(kBeforePeak * rate), 1.0, n / 4.0));
}

// The longest analysis window, in samples, for a frame of n points: with
// the rise, it leaves at least one point of the frame free.
double longest_window(double rate, int n)
{
    return std::min(kLongestWindow * rate, static_cast<double>(n - window_rise(rate, n) - 1));
}

// |z|^2 as a sum of squares (std::norm squares a hypot, which rounds
// differently).
double power_of(std::complex<double> z) { return z.real() * z.real() + z.imag() * z.imag(); }

// Power spectrum of whatever was placed in work.fft.time().
void power_of_frame(room_design_work& w, std::vector<double>& power)
{
    w.fft.forward();
    for (std::size_t k = 0; k < power.size(); ++k)
        power[k] = power_of(w.fft.freq()[k]);
}

// The lowest of several reasonable medians of values (per bin): over log
// frequency and over linear frequency (bins), over the band where rooms are
// judged and over the audible range; and, with linear, over all bins.
double lowest_median(std::vector<double>& pool, const std::vector<double>& values, double rate, double df,
                     bool linear)
{
    const std::size_t bins = values.size();
    double lowest = 1e300;
    auto consider = [&]() {
        if (!pool.empty())
            lowest = std::min(lowest, log_frequency_pool_median(pool));
    };
    struct Span {
        double f1, f2;
    };
    constexpr Span kSpans[] = {{kJudgedLow, kJudgedHigh}, {kAudibleLow, kAudibleHigh}};
    for (const Span s : kSpans) {
        pool.clear();
        for (double f = s.f1; f <= std::min(s.f2, 0.5 * rate); f *= std::exp2(1.0 / 48))
            pool.push_back(values[std::min(bins - 1, static_cast<std::size_t>(std::lround(f / df)))]);
        consider();
    }
    if (linear) {
        for (const Span s : kSpans) {
            const log_frequency_span span = log_frequency_bins(s.f1, s.f2, df, bins);
            pool.assign(values.begin() + static_cast<std::ptrdiff_t>(span.first),
                        values.begin() + static_cast<std::ptrdiff_t>(std::max(span.first, span.last + 1)));
            consider();
        }
        pool.assign(values.begin() + 1, values.end());
        consider();
    }
    return lowest < 1e300 ? lowest : 0.0;
}

// Boosts at most kMaxBoostDb - kBoostMargin: the gain above its median over
// log frequency, and the correction (the gain less the target's shape)
// above the lowest of its medians. For a flat target the two are one; a
// tilted target keeps its tilt (a median over linear frequency is ruled by
// the treble), while what the filter adds to it is held to the limit on
// every reading of "median".
void limit_boost(room_design_work& w)
{
    const std::size_t bins = w.gain_db.size();
    w.gain_limit_db = lowest_median(w.pool, w.gain_db, w.rate, w.df, false) + kMaxBoostDb - kBoostMargin;
    for (std::size_t k = 0; k < bins; ++k)
        w.correction_db[k] = w.gain_db[k] - w.shape_db[k];
    w.correction_limit_db = lowest_median(w.pool, w.correction_db, w.rate, w.df, true) + kMaxBoostDb - kBoostMargin;
    for (std::size_t k = 0; k < bins; ++k)
        w.gain_db[k] = std::min({w.gain_db[k], w.gain_limit_db, w.shape_db[k] + w.correction_limit_db});
}

// Stage 1: the whole response (at most one frame of it, from a little
// before the peak when it is longer), and the power floor that follows.
void whole_response(const double* x, int length, int peak, room_design_work& w)
{
    const int n = w.fft.size();
    const int whole_start = length <= n ? 0 : std::max(0, std::min(peak - n / 8, length - n));
    const int whole_length = std::min(length - whole_start, n);
    std::fill_n(w.fft.time(), n, 0.0);
    std::copy_n(x + whole_start, whole_length, w.fft.time());
    power_of_frame(w, w.whole_power);
    const double whole_peak = *std::max_element(w.whole_power.begin(), w.whole_power.end());
    w.floor = std::max(whole_peak * 1e-15, 1e-300);
}

// Stage 2: each bin blends ln power of the two windows nearest to
// kWindowCycles periods of its frequency; then the detail smoothing.
void windowed_view(const double* x, int length, int peak, room_design_work& w)
{
    const int n = w.fft.size();
    const std::size_t bins = w.gain_db.size();
    const int rise = window_rise(w.rate, n);
    const double longest = longest_window(w.rate, n);
    std::fill(w.view_log.begin(), w.view_log.end(), 0.0);
    for (int j = 0; j < kWindows; ++j) {
        const int span = std::max(2, static_cast<int>(std::lround(longest / std::exp2(j))));
        std::fill_n(w.fft.time(), n, 0.0);
        for (int i = -rise; i < span; ++i) {
            const int at = peak + i;
            if (at < 0 || at >= length)
                continue;
            const double weight = i < 0 ? std::pow(std::sin(0.5 * kPi * (i + rise + 1) / (rise + 1)), 2)
                                        : std::pow(std::cos(0.5 * kPi * i / span), 2);
            w.fft.time()[i + rise] = weight * x[at];
        }
        power_of_frame(w, w.window_power);
        for (std::size_t k = 0; k < bins; ++k) {
            const double weight = 1.0 - std::fabs(w.window_position[k] - j);
            if (weight > 0.0)
                w.view_log[k] += weight * std::log(w.window_power[k] + w.floor);
        }
    }
    for (std::size_t k = 0; k < bins; ++k)
        w.view_power[k] = std::exp(w.view_log[k]);
    log_frequency_running_sum(w.view_power, w.sum);
    for (std::size_t k = 0; k < bins; ++k)
        w.view_db[k] = 10.0 * std::log10(log_frequency_band_mean(w.sum, w.detail_span[k]) + w.floor);
}

// Stage 3: the target's shape, the correction's weight, and the first gain:
// the view brought to the target at the response's reference level.
void first_gain(const room_target_curve& target, double ref1, double ref2, room_design_work& w)
{
    const std::size_t bins = w.gain_db.size();
    for (std::size_t k = 0; k < bins; ++k)
        w.target_db[k] = target.level_db(std::max(static_cast<double>(k), 0.5) * w.df);
    const double target_ref = log_frequency_mean(w.target_db, ref1, ref2, w.df);
    // The median, so that a null or a mode in the reference band does not
    // shift the level everything else is brought to.
    const double response_ref = log_frequency_median(w.pool, w.view_db, ref1, ref2, w.df);
    for (std::size_t k = 0; k < bins; ++k) {
        w.shape_db[k] = w.target_db[k] - target_ref;
        w.inside[k] = target.inside(static_cast<double>(k) * w.df);
        w.gain_db[k] = w.shape_db[k] + w.inside[k] * (response_ref - w.view_db[k]);
    }
}

// The whole response through the gain of w.gain_db, over 1/3 octave, less
// the target's shape, into w.balance_db.
void balance_view(room_design_work& w)
{
    const std::size_t bins = w.gain_db.size();
    for (std::size_t k = 0; k < bins; ++k)
        w.through_power[k] = w.whole_power[k] * std::exp(w.gain_db[k] * (kLn10 / 10.0));
    log_frequency_running_sum(w.through_power, w.sum);
    for (std::size_t k = 0; k < bins; ++k)
        w.balance_db[k] = 10.0 * std::log10(log_frequency_band_mean(w.sum, w.balance_span[k]) + w.floor) - w.shape_db[k];
}

// Stage 4: the balance brought to the target shape, pass by pass. The level
// is that of the reference band before the first pass, its median, so that
// a null the boost limit leaves cannot drag it down.
void balance(double ref1, double ref2, room_design_work& w)
{
    const std::size_t bins = w.gain_db.size();
    double level = 0.0;
    for (int pass = 0; pass < kBalancePasses; ++pass) {
        balance_view(w);
        if (pass == 0)
            level = log_frequency_median(w.pool, w.balance_db, ref1, ref2, w.df);
        // The step is smoothed over the same 1/3 octave once more: the
        // rectangular average alone would overshoot and swing from pass to
        // pass (its transform has negative lobes); twice it never does.
        for (std::size_t k = 0; k < bins; ++k)
            w.step_db[k] = level - w.balance_db[k];
        log_frequency_running_sum(w.step_db, w.sum);
        for (std::size_t k = 0; k < bins; ++k)
            w.gain_db[k] += w.inside[k] * log_frequency_band_mean(w.sum, w.balance_span[k]);
        limit_boost(w);
    }
}

// Stage 5: the correction centred on the reference band, so that there the
// filter leaves the level as it is, as it does outside the range.
void centre(double ref1, double ref2, room_design_work& w)
{
    const std::size_t bins = w.gain_db.size();
    for (std::size_t k = 0; k < bins; ++k)
        w.correction_db[k] = w.gain_db[k] - w.shape_db[k];
    const double middle = log_frequency_median(w.pool, w.correction_db, ref1, ref2, w.df);
    for (std::size_t k = 0; k < bins; ++k)
        w.gain_db[k] -= w.inside[k] * middle;
    limit_boost(w);
}

}  // namespace

room_design_work::room_design_work(int n, double sampling_rate, const char* procname)
    : fft(n), rate(sampling_rate), df(sampling_rate / n)
{
    const std::size_t bins = static_cast<std::size_t>(n / 2 + 1);
    try {
        for (std::vector<double>* v : {&whole_power, &window_power, &view_log, &view_power, &view_db, &target_db,
                                       &shape_db, &inside, &gain_db, &correction_db, &through_power, &balance_db,
                                       &step_db, &window_position})
            v->resize(bins);
        sum.resize(bins + 1);
        pool.reserve(bins);
        detail_span.resize(bins);
        balance_span.resize(bins);
    } catch (const std::bad_alloc&) {
        fail_exit(kFailure, msg::kNoMemory, procname);
    }
    const double longest = longest_window(rate, n);
    for (std::size_t k = 0; k < bins; ++k) {
        const double f = std::max(static_cast<double>(k), 0.5) * df;
        const double wanted = kWindowCycles * rate / f;
        window_position[k] = std::clamp(std::log2(longest / wanted), 0.0, static_cast<double>(kWindows - 1));
        detail_span[k] = log_frequency_band(k, df, detail_smoothing(static_cast<double>(k) * df), bins - 1);
        balance_span[k] = log_frequency_band(k, df, kBalanceBand, bins - 1);
    }
}

void room_design_gain(const double* x, int length, const room_target_curve& target, room_design_work& w)
{
    int peak = 0;
    for (int i = 1; i < length; ++i)
        if (std::fabs(x[i]) > std::fabs(x[peak]))
            peak = i;
    double ref1 = 0.0, ref2 = 0.0;
    target.reference_band(ref1, ref2);

    whole_response(x, length, peak, w);
    windowed_view(x, length, peak, w);
    first_gain(target, ref1, ref2, w);
    limit_boost(w);
    balance(ref1, ref2, w);
    centre(ref1, ref2, w);
}

double room_design_minimum_phase(room_design_work& w, int taps, double* out)
{
    const int n = w.fft.size();
    const std::size_t bins = w.gain_db.size();
    // Real cepstrum of the log magnitude.
    for (std::size_t k = 0; k < bins; ++k)
        w.fft.freq()[k] = {w.gain_db[k] * kLn10 / 20.0, 0.0};
    w.fft.backward();
    // Folding the anticausal half onto the causal one.
    for (int i = 1; i < n / 2; ++i)
        w.fft.time()[i] *= 2.0 / n;
    w.fft.time()[0] /= n;
    w.fft.time()[n / 2] /= n;
    std::fill(w.fft.time() + n / 2 + 1, w.fft.time() + n, 0.0);
    w.fft.forward();
    for (std::size_t k = 0; k < bins; ++k)
        w.fft.freq()[k] = std::exp(w.fft.freq()[k]);
    w.fft.backward();
    const int taper = static_cast<int>(taps * kTaperFraction);
    for (int i = 0; i < taps; ++i) {
        double v = w.fft.time()[i] / n;
        const int left = taps - i;
        if (left <= taper)
            v *= std::pow(std::sin(0.5 * kPi * left / (taper + 1)), 2);
        out[i] = v;
    }
    std::fill_n(w.fft.time(), n, 0.0);
    std::copy_n(out, taps, w.fft.time());
    w.fft.forward();
    double largest = 0.0;
    for (std::size_t k = 0; k < bins; ++k)
        largest = std::max(largest, std::hypot(w.fft.freq()[k].real(), w.fft.freq()[k].imag()));
    return largest;
}

double room_design_level_db(room_design_work& w, const room_target_curve& target)
{
    const std::size_t bins = w.gain_db.size();
    for (std::size_t k = 0; k < bins; ++k)
        w.through_power[k] = w.whole_power[k] * power_of(w.fft.freq()[k]);
    log_frequency_running_sum(w.through_power, w.sum);
    for (std::size_t k = 0; k < bins; ++k)
        w.balance_db[k] = 10.0 * std::log10(log_frequency_band_mean(w.sum, w.balance_span[k]) + w.floor);
    double ref1 = 0.0, ref2 = 0.0;
    target.reference_band(ref1, ref2);
    return log_frequency_median(w.pool, w.balance_db, ref1, ref2, w.df);
}

room_design_shortfall room_design_shortfall_of(room_design_work& w, const room_target_curve& target)
{
    const std::size_t bins = w.gain_db.size();
    double ref1 = 0.0, ref2 = 0.0;
    target.reference_band(ref1, ref2);
    balance_view(w);
    const double level = log_frequency_median(w.pool, w.balance_db, ref1, ref2, w.df);
    auto short_by = [&](std::size_t k) { return level - w.balance_db[k]; };
    room_design_shortfall found;
    std::size_t worst = 0;
    for (std::size_t k = 1; k < bins; ++k) {
        const double limit = std::min(w.gain_limit_db, w.shape_db[k] + w.correction_limit_db);
        const bool held = w.gain_db[k] >= limit - kHeldTolerance;
        if (held && w.inside[k] >= 1.0 && short_by(k) > kRoomShortfallDb && short_by(k) > found.db) {
            found.db = short_by(k);
            worst = k;
        }
    }
    if (worst == 0)
        return {};
    std::size_t first = worst, last = worst;
    // Within the range (its blended ends too): beyond it nothing was meant
    // to follow the target.
    while (first > 1 && w.inside[first - 1] > 0.0 && short_by(first - 1) > kRoomShortfallDb)
        --first;
    while (last + 1 < bins && w.inside[last + 1] > 0.0 && short_by(last + 1) > kRoomShortfallDb)
        ++last;
    found.at_hz = static_cast<double>(worst) * w.df;
    found.from_hz = static_cast<double>(first) * w.df;
    found.to_hz = static_cast<double>(last) * w.df;
    return found;
}
