#include "equalise/room_correction.h"

#include <fftw3.h>

#include "base/fail.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace msg {
constexpr const char* kTargetUnreadable = "%s: cannot read the target file \"%s\".\n";
constexpr const char* kTargetNotTwoNumbers =
    "%s: target file \"%s\", line %d: expected two numbers, the frequency in Hz and the level in dB.\n";
constexpr const char* kTargetFrequencyNotPositive =
    "%s: target file \"%s\", line %d: the frequency must be above 0 Hz.\n";
constexpr const char* kTargetNotIncreasing =
    "%s: target file \"%s\", line %d: the frequency is not above the one on the line before.\n";
constexpr const char* kTargetTooFewPoints = "%s: target file \"%s\": it holds fewer than two frequencies.\n";
constexpr const char* kTooShort = "%s: the response is shorter than %d samples; it cannot be corrected.\n";
constexpr const char* kSilent = "%s: channel %d of the response is silent; it cannot be corrected.\n";
constexpr const char* kNotFinite = "%s: the response holds samples that are not finite numbers.\n";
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
// Default correction range and the reference band.
constexpr double kFlatLow = 20.0;
constexpr double kFlatHigh = 20000.0;
constexpr double kFlatHighOfRate = 0.45;
constexpr double kReferenceLow = 200.0;
constexpr double kReferenceHigh = 2000.0;
constexpr double kEdgeBlend = 1.0 / 6.0;  // octaves
// The boost limit is kept this far inside kMaxBoostDb, for the ripple that
// truncating the minimum-phase filter leaves.
constexpr double kBoostMargin = 0.5;
// Length of the taper at the end of the filter, as a fraction of it.
constexpr double kTaperFraction = 1.0 / 8.0;

[[noreturn]] void fail_no_memory(const char* procname)
{
    fail_exit(kFailure, msg::kNoMemory, procname);
}

// One real FFT size with its buffers and plans: forward r2c and inverse c2r,
// both unscaled, in place on `time` and `freq`.
class RealTransform {
public:
    RealTransform(int n, const char* procname) : n_(n)
    {
        time = static_cast<double*>(fftw_malloc(sizeof(double) * static_cast<std::size_t>(n)));
        freq = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * static_cast<std::size_t>(n / 2 + 1)));
        if (time != nullptr && freq != nullptr) {
            forward_ = fftw_plan_dft_r2c_1d(n, time, freq, FFTW_ESTIMATE);
            inverse_ = fftw_plan_dft_c2r_1d(n, freq, time, FFTW_ESTIMATE);
        }
        if (forward_ == nullptr || inverse_ == nullptr) {
            // The destructor does not run for a constructor that fails.
            release();
            fail_no_memory(procname);
        }
    }
    ~RealTransform() { release(); }
    RealTransform(const RealTransform&) = delete;
    RealTransform& operator=(const RealTransform&) = delete;

    void forward() { fftw_execute(forward_); }
    // c2r destroys its input; only `time` is valid afterwards.
    void inverse() { fftw_execute(inverse_); }
    int size() const { return n_; }

    double* time = nullptr;
    fftw_complex* freq = nullptr;

private:
    void release()
    {
        if (forward_ != nullptr)
            fftw_destroy_plan(forward_);
        if (inverse_ != nullptr)
            fftw_destroy_plan(inverse_);
        fftw_free(time);
        fftw_free(freq);
        forward_ = inverse_ = nullptr;
        time = nullptr;
        freq = nullptr;
    }

    int n_;
    fftw_plan forward_ = nullptr;
    fftw_plan inverse_ = nullptr;
};

// The target curve as a function of frequency, with the correction range.
class Target {
public:
    Target(const std::vector<room_target_point>& points, double rate) : points_(points)
    {
        if (points_.empty()) {
            low_ = kFlatLow;
            high_ = std::min(kFlatHigh, kFlatHighOfRate * rate);
        } else {
            low_ = points_.front().frequency_hz;
            // Never into the converters' anti-alias roll-off.
            high_ = std::min(points_.back().frequency_hz, kFlatHighOfRate * rate);
        }
    }
    double low() const { return low_; }
    double high() const { return high_; }
    bool empty_range() const { return !(high_ > low_); }

    // Linear in dB over log frequency; the end values beyond the ends.
    double level_db(double f) const
    {
        if (points_.empty())
            return 0.0;
        if (f <= points_.front().frequency_hz)
            return points_.front().level_db;
        if (f >= points_.back().frequency_hz)
            return points_.back().level_db;
        const auto after = std::upper_bound(points_.begin(), points_.end(), f,
                                            [](double v, const room_target_point& p) { return v < p.frequency_hz; });
        const auto before = after - 1;
        const double a = std::log(f / before->frequency_hz) / std::log(after->frequency_hz / before->frequency_hz);
        return before->level_db + a * (after->level_db - before->level_db);
    }

    // 1 well inside the range, 0 outside, a raised cosine over log frequency
    // in between.
    double inside(double f) const
    {
        if (empty_range() || f <= low_ || f >= high_)
            return 0.0;
        const double octaves = std::log2(high_ / low_);
        const double blend = std::min(kEdgeBlend, octaves / 2);
        const double from_edge = std::min(std::log2(f / low_), std::log2(high_ / f));
        if (from_edge >= blend)
            return 1.0;
        return 0.5 - 0.5 * std::cos(kPi * from_edge / blend);
    }

private:
    std::vector<room_target_point> points_;
    double low_ = 0.0;
    double high_ = 0.0;
};

// Running sums of a spectrum, for power averages over any span of bins.
void running_sum(const std::vector<double>& power, std::vector<long double>& sum)
{
    sum[0] = 0.0L;
    for (std::size_t k = 0; k < power.size(); ++k)
        sum[k + 1] = sum[k] + power[k];
}

// The bins of f * 2^(+-octaves/2) for bin k (spacing df, last bin last_bin);
// at least the bin of f itself.
struct BinSpan {
    std::size_t first, last;
};

BinSpan band_span(std::size_t k, double df, double octaves, std::size_t last_bin)
{
    const double f = static_cast<double>(k) * df;
    const double half = std::exp2(octaves / 2);
    auto first = static_cast<std::size_t>(std::ceil(f / half / df));
    auto last = static_cast<std::size_t>(std::floor(f * half / df));
    first = std::max<std::size_t>(first, 1);
    last = std::min(last, last_bin);
    if (first > last)
        first = last = k;
    return {first, last};
}

// The mean of a spectrum over a span, from its running sums.
double band_mean(const std::vector<long double>& sum, BinSpan span)
{
    return static_cast<double>((sum[span.last + 1] - sum[span.first]) /
                               static_cast<long double>(span.last + 1 - span.first));
}

double detail_smoothing(double f)
{
    return std::clamp(kFinestSmoothing * std::pow(std::max(f, 1.0) / kSmoothingCorner, kSmoothingSlope),
                      kFinestSmoothing, kCoarsestSmoothing);
}

double median(std::vector<double>& values)
{
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

// Work buffers for one channel, allocated once for all channels.
struct Work {
    explicit Work(int n, const char* procname) : fft(n, procname)
    {
        const std::size_t bins = static_cast<std::size_t>(n / 2 + 1);
        try {
            whole.resize(bins);
            blended_log.resize(bins);
            window_power.resize(bins);
            smoothed.resize(bins);
            gain_db.resize(bins);
            shape_db.resize(bins);
            inside.resize(bins);
            scratch.resize(bins);
            sum.resize(bins + 1);
            pool.reserve(bins);
            window_position.resize(bins);
            detail_span.resize(bins);
            balance_span.resize(bins);
        } catch (const std::bad_alloc&) {
            fail_no_memory(procname);
        }
    }
    RealTransform fft;
    std::vector<double> whole;         // power spectrum of the whole response
    std::vector<double> blended_log;   // ln power through the frequency-dependent window
    std::vector<double> window_power;  // one window's power spectrum
    std::vector<double> smoothed;      // power, smoothed
    std::vector<double> gain_db;       // the filter's gain
    std::vector<double> shape_db;      // the target's shape, re its reference level
    std::vector<double> inside;        // weight of the correction, 0 outside the range
    std::vector<double> scratch;
    std::vector<long double> sum;
    std::vector<double> pool;          // values for medians
    // Per bin, the same for every channel:
    std::vector<double> window_position;  // which windows, 0 (longest) .. kWindows - 1
    std::vector<BinSpan> detail_span;     // the detail smoothing's bins
    std::vector<BinSpan> balance_span;    // the 1/3 octave of the balance
};

// Power spectrum of whatever was placed in work.fft.time.
void power_of_frame(Work& w, std::vector<double>& power)
{
    w.fft.forward();
    for (std::size_t k = 0; k < power.size(); ++k)
        power[k] = w.fft.freq[k][0] * w.fft.freq[k][0] + w.fft.freq[k][1] * w.fft.freq[k][1];
}

// Bins of the frequencies in [f1, f2] (clipped to the spectrum).
void bin_span(double f1, double f2, double df, std::size_t bins, std::size_t& first, std::size_t& last)
{
    first = static_cast<std::size_t>(std::max(1.0, std::ceil(f1 / df)));
    last = static_cast<std::size_t>(std::min(static_cast<double>(bins - 1), std::floor(f2 / df)));
}

// The mean of values over log-spaced frequencies (1/24 octave) in [f1, f2].
double log_mean(const std::vector<double>& values, double f1, double f2, double df)
{
    double total = 0.0;
    int count = 0;
    const double last = static_cast<double>(values.size() - 1);
    for (double f = f1; f <= f2 * 1.0001; f *= std::exp2(1.0 / 24)) {
        const double k = std::clamp(std::round(f / df), 1.0, last);
        total += values[static_cast<std::size_t>(k)];
        ++count;
    }
    return count > 0 ? total / count : 0.0;
}

// The median of values over log-spaced frequencies (1/24 octave) in
// [f1, f2], using w.pool.
template <class Work_>
double log_median(Work_& w, const std::vector<double>& values, double f1, double f2, double df)
{
    w.pool.clear();
    const double last = static_cast<double>(values.size() - 1);
    for (double f = f1; f <= f2 * 1.0001; f *= std::exp2(1.0 / 24))
        w.pool.push_back(values[static_cast<std::size_t>(std::clamp(std::round(f / df), 1.0, last))]);
    return w.pool.empty() ? 0.0 : median(w.pool);
}

// The reference band: 200 Hz to 2 kHz inside the range, or the range.
void reference_band(const Target& target, double& f1, double& f2)
{
    f1 = std::max(kReferenceLow, target.low());
    f2 = std::min(kReferenceHigh, target.high());
    if (!(f2 > f1)) {
        f1 = target.low();
        f2 = target.high();
    }
}

// The lowest of several reasonable medians of values (per bin): over log
// frequency and over linear frequency (bins), over the band where rooms are
// judged (40 Hz to 16 kHz) and over 20 Hz to 20 kHz; and, with linear,
// over all bins.
double lowest_median(std::vector<double>& pool, const std::vector<double>& values, double rate, double df,
                     bool linear)
{
    const std::size_t bins = values.size();
    double lowest = 1e300;
    auto consider = [&]() {
        if (!pool.empty())
            lowest = std::min(lowest, median(pool));
    };
    struct Span {
        double f1, f2;
    };
    constexpr Span kSpans[] = {{40.0, 16000.0}, {kFlatLow, kFlatHigh}};
    for (const Span s : kSpans) {
        pool.clear();
        for (double f = s.f1; f <= std::min(s.f2, 0.5 * rate); f *= std::exp2(1.0 / 48))
            pool.push_back(values[std::min(bins - 1, static_cast<std::size_t>(std::lround(f / df)))]);
        consider();
    }
    if (linear) {
        for (const Span s : kSpans) {
            std::size_t first = 0, last = 0;
            bin_span(s.f1, s.f2, df, bins, first, last);
            pool.assign(values.begin() + static_cast<std::ptrdiff_t>(first),
                        values.begin() + static_cast<std::ptrdiff_t>(std::max(first, last + 1)));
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
void limit_boost(Work& w, double rate, double df)
{
    const std::size_t bins = w.gain_db.size();
    const double gain_limit = lowest_median(w.pool, w.gain_db, rate, df, false) + kMaxBoostDb - kBoostMargin;
    for (std::size_t k = 0; k < bins; ++k)
        w.scratch[k] = w.gain_db[k] - w.shape_db[k];
    const double correction_limit = lowest_median(w.pool, w.scratch, rate, df, true) + kMaxBoostDb - kBoostMargin;
    for (std::size_t k = 0; k < bins; ++k)
        w.gain_db[k] = std::min({w.gain_db[k], gain_limit, w.shape_db[k] + correction_limit});
}

// The longest analysis window, in samples, for a frame of n points.
double longest_window(double rate, int n)
{
    const int rise = std::max(1, static_cast<int>(std::lround(kBeforePeak * rate)));
    return std::min(kLongestWindow * rate, static_cast<double>(n - rise - 1));
}

// The per-bin constants of the grid, shared by every channel.
void prepare_grid(Work& w, double rate)
{
    const int n = w.fft.size();
    const std::size_t bins = w.gain_db.size();
    const double df = rate / n;
    const double longest = longest_window(rate, n);
    for (std::size_t k = 0; k < bins; ++k) {
        const double f = std::max(static_cast<double>(k), 0.5) * df;
        const double wanted = kWindowCycles * rate / f;
        w.window_position[k] = std::clamp(std::log2(longest / wanted), 0.0, static_cast<double>(kWindows - 1));
        w.detail_span[k] = band_span(k, df, detail_smoothing(static_cast<double>(k) * df), bins - 1);
        w.balance_span[k] = band_span(k, df, kBalanceBand, bins - 1);
    }
}

// Designs one channel's gain (in dB, per bin) into w.gain_db.
void design_gain(const double* x, int length, double rate, const Target& target, Work& w)
{
    const int n = w.fft.size();
    const std::size_t bins = w.gain_db.size();
    const double df = rate / n;

    int peak = 0;
    for (int i = 1; i < length; ++i)
        if (std::fabs(x[i]) > std::fabs(x[peak]))
            peak = i;

    // The whole response (at most one frame of it, from a little before the
    // peak when it is longer).
    const int whole_start = length <= n ? 0 : std::max(0, std::min(peak - n / 8, length - n));
    const int whole_length = std::min(length - whole_start, n);
    std::fill_n(w.fft.time, n, 0.0);
    std::copy_n(x + whole_start, whole_length, w.fft.time);
    power_of_frame(w, w.whole);
    const double whole_peak = *std::max_element(w.whole.begin(), w.whole.end());
    const double floor = std::max(whole_peak * 1e-15, 1e-300);

    // Frequency-dependent window: each bin blends ln power of the two windows
    // nearest to kWindowCycles periods of its frequency.
    const int rise = std::max(1, static_cast<int>(std::lround(kBeforePeak * rate)));
    const double longest = longest_window(rate, n);
    std::fill(w.blended_log.begin(), w.blended_log.end(), 0.0);
    for (int j = 0; j < kWindows; ++j) {
        const int span = std::max(2, static_cast<int>(std::lround(longest / std::exp2(j))));
        std::fill_n(w.fft.time, n, 0.0);
        for (int i = -rise; i < span; ++i) {
            const int at = peak + i;
            if (at < 0 || at >= length)
                continue;
            const double weight = i < 0 ? std::pow(std::sin(0.5 * kPi * (i + rise + 1) / (rise + 1)), 2)
                                        : std::pow(std::cos(0.5 * kPi * i / span), 2);
            w.fft.time[i + rise] = weight * x[at];
        }
        power_of_frame(w, w.window_power);
        for (std::size_t k = 0; k < bins; ++k) {
            const double weight = 1.0 - std::fabs(w.window_position[k] - j);
            if (weight > 0.0)
                w.blended_log[k] += weight * std::log(w.window_power[k] + floor);
        }
    }
    for (std::size_t k = 0; k < bins; ++k)
        w.scratch[k] = std::exp(w.blended_log[k]);
    running_sum(w.scratch, w.sum);
    for (std::size_t k = 0; k < bins; ++k)
        w.smoothed[k] = 10.0 * std::log10(band_mean(w.sum, w.detail_span[k]) + floor);

    // Target shape, correction weight, and the first gain: the smoothed view
    // brought to the target at the response's reference level.
    double ref1 = 0.0, ref2 = 0.0;
    reference_band(target, ref1, ref2);
    double target_ref = 0.0;
    {
        for (std::size_t k = 0; k < bins; ++k)
            w.scratch[k] = target.level_db(std::max(static_cast<double>(k), 0.5) * df);
        target_ref = log_mean(w.scratch, ref1, ref2, df);
    }
    // The median, so that a null or a mode in the reference band does not
    // shift the level everything else is brought to.
    const double response_ref = log_median(w, w.smoothed, ref1, ref2, df);
    for (std::size_t k = 0; k < bins; ++k) {
        w.shape_db[k] = w.scratch[k] - target_ref;
        w.inside[k] = target.inside(static_cast<double>(k) * df);
        w.gain_db[k] = w.shape_db[k] + w.inside[k] * (response_ref - w.smoothed[k]);
    }
    limit_boost(w, rate, df);

    // Balance: the whole response through the filter, power-averaged over
    // 1/3 octave, brought to the target shape.
    // The level is that of the reference band before the first pass, its
    // median, so that a null the boost limit leaves cannot drag it down.
    double level = 0.0;
    for (int pass = 0; pass < kBalancePasses; ++pass) {
        for (std::size_t k = 0; k < bins; ++k)
            w.scratch[k] = w.whole[k] * std::exp(w.gain_db[k] * (kLn10 / 10.0));
        running_sum(w.scratch, w.sum);
        for (std::size_t k = 0; k < bins; ++k)
            w.smoothed[k] = 10.0 * std::log10(band_mean(w.sum, w.balance_span[k]) + floor) - w.shape_db[k];
        if (pass == 0)
            level = log_median(w, w.smoothed, ref1, ref2, df);
        // The step is smoothed over the same 1/3 octave once more: the
        // rectangular average alone would overshoot and swing from pass to
        // pass (its transform has negative lobes); twice it never does.
        for (std::size_t k = 0; k < bins; ++k)
            w.scratch[k] = level - w.smoothed[k];
        running_sum(w.scratch, w.sum);
        for (std::size_t k = 0; k < bins; ++k)
            w.gain_db[k] += w.inside[k] * band_mean(w.sum, w.balance_span[k]);
        limit_boost(w, rate, df);
    }
    // The correction is centred on the reference band: there the filter
    // leaves the level as it is, as it does outside the range.
    for (std::size_t k = 0; k < bins; ++k)
        w.scratch[k] = w.gain_db[k] - w.shape_db[k];
    const double centre = log_median(w, w.scratch, ref1, ref2, df);
    for (std::size_t k = 0; k < bins; ++k)
        w.gain_db[k] -= w.inside[k] * centre;
    limit_boost(w, rate, df);
}

// The minimum-phase filter of w.gain_db, first `taps` samples into out;
// returns its largest gain (linear) on the design grid.
double minimum_phase(Work& w, int taps, double* out)
{
    const int n = w.fft.size();
    const std::size_t bins = w.gain_db.size();
    // Real cepstrum of the log magnitude.
    for (std::size_t k = 0; k < bins; ++k) {
        w.fft.freq[k][0] = w.gain_db[k] * kLn10 / 20.0;
        w.fft.freq[k][1] = 0.0;
    }
    w.fft.inverse();
    // Folding the anticausal half onto the causal one.
    for (int i = 1; i < n / 2; ++i)
        w.fft.time[i] *= 2.0 / n;
    w.fft.time[0] /= n;
    w.fft.time[n / 2] /= n;
    std::fill(w.fft.time + n / 2 + 1, w.fft.time + n, 0.0);
    w.fft.forward();
    for (std::size_t k = 0; k < bins; ++k) {
        const std::complex<double> z = std::exp(std::complex<double>(w.fft.freq[k][0], w.fft.freq[k][1]));
        w.fft.freq[k][0] = z.real();
        w.fft.freq[k][1] = z.imag();
    }
    w.fft.inverse();
    const int taper = static_cast<int>(taps * kTaperFraction);
    for (int i = 0; i < taps; ++i) {
        double v = w.fft.time[i] / n;
        const int left = taps - i;
        if (left <= taper)
            v *= std::pow(std::sin(0.5 * kPi * left / (taper + 1)), 2);
        out[i] = v;
    }
    std::fill_n(w.fft.time, n, 0.0);
    std::copy_n(out, taps, w.fft.time);
    w.fft.forward();
    double largest = 0.0;
    for (std::size_t k = 0; k < bins; ++k)
        largest = std::max(largest, std::hypot(w.fft.freq[k][0], w.fft.freq[k][1]));
    return largest;
}

// The fields of a line, split at blanks and tabs (also a final '\r').
std::vector<std::string> fields_of(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t at = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (at < line.size()) {
        while (at < line.size() && blank(line[at]))
            ++at;
        const std::size_t start = at;
        while (at < line.size() && !blank(line[at]))
            ++at;
        if (at > start)
            fields.push_back(line.substr(start, at - start));
    }
    return fields;
}

bool finite_number(const std::string& text, double& value)
{
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' && errno != ERANGE && std::isfinite(value);
}

}  // namespace

std::vector<room_target_point> room_target_read(const char* path, const char* procname)
{
    std::ifstream in(path);
    if (!in) {
        fail_exit(kFailure, msg::kTargetUnreadable, procname, path);
    }
    std::vector<room_target_point> points;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::vector<std::string> fields = fields_of(line);
        if (fields.empty() || fields[0][0] == '#')
            continue;
        room_target_point p{};
        if (fields.size() != 2 || !finite_number(fields[0], p.frequency_hz) || !finite_number(fields[1], p.level_db)) {
            fail_exit(kFailure, msg::kTargetNotTwoNumbers, procname, path, number);
        }
        if (!(p.frequency_hz > 0.0)) {
            fail_exit(kFailure, msg::kTargetFrequencyNotPositive, procname, path, number);
        }
        if (!points.empty() && !(p.frequency_hz > points.back().frequency_hz)) {
            fail_exit(kFailure, msg::kTargetNotIncreasing, procname, path, number);
        }
        points.push_back(p);
    }
    if (in.bad()) {
        fail_exit(kFailure, msg::kTargetUnreadable, procname, path);
    }
    if (points.size() < 2) {
        fail_exit(kFailure, msg::kTargetTooFewPoints, procname, path);
    }
    return points;
}

int room_correction_taps(int samplerate)
{
    if (samplerate <= 48000)
        return 65536;
    if (samplerate <= 96000)
        return 131072;
    return 262144;
}

SOUND* room_correction(const SOUND* response, const std::vector<room_target_point>& target,
                       double* attenuation_db, const char* procname)
{
    if (response->nsample < kRoomCorrectionMinSamples) {
        fail_exit(kFailure, msg::kTooShort, procname, kRoomCorrectionMinSamples);
    }
    for (int c = 0; c < response->nchannel; ++c)
        for (int i = 0; i < response->nsample; ++i)
            if (!std::isfinite(response->buffs[c][i])) {
                fail_exit(kFailure, msg::kNotFinite, procname);
            }
    for (int c = 0; c < response->nchannel; ++c) {
        const double* x = response->buffs[c];
        if (std::all_of(x, x + response->nsample, [](double v) { return v == 0.0; })) {
            fail_exit(kFailure, msg::kSilent, procname, c);
        }
    }

    const int taps = room_correction_taps(response->samplerate);
    const double rate = response->samplerate;
    const Target curve(target, rate);
    Work work(4 * taps, procname);
    prepare_grid(work, rate);
    sound_ptr filter(sound_create(response->nchannel, taps, response->samplerate));

    double largest = 0.0;
    for (int c = 0; c < response->nchannel; ++c) {
        design_gain(response->buffs[c], response->nsample, rate, curve, work);
        largest = std::max(largest, minimum_phase(work, taps, filter->buffs[c]));
    }
    // A gain that never exceeds 0 dB cannot clip for gain.
    for (int c = 0; c < filter->nchannel; ++c)
        for (int i = 0; i < taps; ++i)
            filter->buffs[c][i] /= largest;
    *attenuation_db = 20.0 * std::log10(largest);
    return filter.release();
}
