// SPDX-License-Identifier: GPL-3.0-or-later
#include "clock_drift.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <new>
#include <numbers>

#include "spectral/real_fft.h"
#include "spectral/resample.h"

namespace {

// Two periods match when their normalised cross-correlation peaks above
// this: noise alone peaks near sqrt(2 ln L / L), a few hundredths.
constexpr double kMatched = 0.2;

// The coarse lag is searched within a quarter of a period either way.
constexpr int kCoarseReach = 4;

// Below this slip over the whole capture (samples) the capture is kept as
// it is.
constexpr double kNegligibleSlip = 0.005;

// Bins weaker than this, against the strongest, carry no phase worth
// fitting.
constexpr double kWeakBin = 1e-4;

// Refinements of the fractional lag; the first removes the integer lag's
// rounding, the second what the first left.
constexpr int kRefinements = 3;

// One period's spectrum at a time, and the cross-correlation of two.
class period_transform {
public:
    explicit period_transform(int period) : fft_(period) {}

    // The spectrum of period samples from x, weighted by gate when it is
    // not empty, into spectrum; returns their energy.
    double transform(const float* x, std::vector<std::complex<double>>& spectrum, const std::vector<double>& gate = {})
    {
        double energy = 0.0;
        for (int i = 0; i < fft_.size(); ++i) {
            const double v = gate.empty() ? x[i] : x[i] * gate[static_cast<std::size_t>(i)];
            fft_.time()[i] = v;
            energy += v * v;
        }
        fft_.forward();
        spectrum.assign(fft_.freq(), fft_.freq() + fft_.bins());
        return energy;
    }

    // The circular cross-correlation of a against b (peaking at the lag by
    // which a's content lies later than b's), L times too large, into xc.
    void correlate(const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& b,
                   std::vector<double>& xc)
    {
        for (int k = 0; k < fft_.bins(); ++k)
            fft_.freq()[k] = a[static_cast<std::size_t>(k)] * std::conj(b[static_cast<std::size_t>(k)]);
        fft_.backward();
        xc.assign(fft_.time(), fft_.time() + fft_.size());
    }

private:
    real_fft fft_;
};

// The lag (-reach .. reach) at which the circular cross-correlation peaks,
// and that peak normalised by the periods' energies (1: the same content).
struct peak_lag {
    int lag = 0;
    double match = 0.0;
    double fraction = 0.0;  // parabolic refinement, -0.5 .. 0.5
};

peak_lag find_peak(const std::vector<double>& xc, int reach, double energy_a, double energy_b)
{
    const int period = static_cast<int>(xc.size());
    auto at = [&](int lag) { return xc[static_cast<std::size_t>(((lag % period) + period) % period)]; };
    peak_lag p;
    double best = -INFINITY;
    for (int lag = -reach; lag <= reach; ++lag)
        if (at(lag) > best) {
            best = at(lag);
            p.lag = lag;
        }
    const double scale = static_cast<double>(period) * std::sqrt(energy_a * energy_b);
    p.match = scale > 0.0 ? best / scale : 0.0;
    const double before = at(p.lag - 1), after = at(p.lag + 1);
    const double curvature = before - 2.0 * best + after;
    if (curvature < 0.0)
        p.fraction = std::clamp(0.5 * (before - after) / curvature, -0.5, 0.5);
    return p;
}

// The lag of a's content behind b's to a fraction of a sample: starting from
// lag, the weighted least-squares slope of the cross-spectrum's phase once
// the lag found so far is taken out (the residual phase then stays far from
// a wrap).
double fractional_lag(const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& b, int period,
                      double lag)
{
    const std::size_t bins = a.size();
    std::vector<std::complex<double>> cross(bins);
    double strongest = 0.0;
    for (std::size_t k = 0; k < bins; ++k) {
        cross[k] = a[k] * std::conj(b[k]);
        strongest = std::max(strongest, std::abs(cross[k]));
    }
    const double step = 2.0 * std::numbers::pi / period;
    // DC and the Nyquist bin carry no phase slope.
    const std::size_t last = period % 2 == 0 ? bins - 1 : bins;
    for (int pass = 0; pass < kRefinements; ++pass) {
        double num = 0.0, den = 0.0;
        for (std::size_t k = 1; k < last; ++k) {
            const double weight = std::abs(cross[k]);
            if (weight <= kWeakBin * strongest)
                continue;
            const double w = step * static_cast<double>(k);
            const double residual = std::arg(cross[k] * std::polar(1.0, w * lag));
            num += weight * w * residual;
            den += weight * w * w;
        }
        if (den <= 0.0)
            break;
        lag -= num / den;
    }
    return lag;
}

// A period's number in the whole measurement and where its content lies.
struct placed {
    double k;
    double q;
};

// Pairs of periods whose slopes the robust line takes: all of them up to
// this many periods per channel, else each period with the one half a
// channel later.
constexpr std::size_t kAllPairs = 200;

// A period lies off the line by more than this (samples) only when the
// capture lost samples around it.
constexpr double kOffTheLine = 0.5;

double median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The stride (capture samples per period) of the line through every
// channel's periods, each channel with an intercept of its own: first the
// median of the pairwise slopes (Theil and Sen), which a period moved by
// lost samples cannot pull, then the least-squares line through the periods
// that lie on it. False when no channel has two periods.
bool fit_stride(const std::vector<std::vector<placed>>& channels, double& stride)
{
    std::vector<double> slopes;
    for (const auto& points : channels) {
        const std::size_t n = points.size();
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = a + 1; b < n; ++b)
                if (n <= kAllPairs || b == a + n / 2)
                    slopes.push_back((points[b].q - points[a].q) / (points[b].k - points[a].k));
    }
    if (slopes.empty())
        return false;
    const double robust = median(slopes);
    double num = 0.0, den = 0.0;
    for (const auto& points : channels) {
        if (points.size() < 2)
            continue;
        std::vector<double> intercepts;
        for (const placed& p : points)
            intercepts.push_back(p.q - robust * p.k);
        const double intercept = median(intercepts);
        double sk = 0.0, sq = 0.0, skk = 0.0, skq = 0.0, count = 0.0;
        for (const placed& p : points) {
            if (std::fabs(p.q - intercept - robust * p.k) > kOffTheLine)
                continue;
            sk += p.k;
            sq += p.q;
            skk += p.k * p.k;
            skq += p.k * p.q;
            count += 1.0;
        }
        if (count < 2.0)
            continue;
        num += skq - sk * sq / count;
        den += skk - sk * sk / count;
    }
    stride = den > 0.0 ? num / den : robust;
    return true;
}

std::size_t index_of(int output, int pass, int passes) { return static_cast<std::size_t>(output) * passes + pass; }

// Below this, against the peak, the first period holds nothing heard yet.
constexpr double kHeard = 0.01;

// The settling period of an output channel lacks, at its start, what the
// period before leaves over in every later one: its stretch that the loop
// delay and the room carry over the period's end. Until the sound of the
// measurement first arrives (onset, in the first period of all) and for a
// sixteenth of a period after, the settling period and the period it is
// compared with are both left out, then faded in over another sixteenth, so
// that the two differ only by the lag.
std::vector<double> settling_gate(int onset, int period)
{
    std::vector<double> gate(static_cast<std::size_t>(period), 1.0);
    const int fade = std::max(1, period / 16);
    const int from = std::min(period, onset + fade);
    for (int i = 0; i < period; ++i) {
        if (i < from)
            gate[static_cast<std::size_t>(i)] = 0.0;
        else if (i < from + fade)
            gate[static_cast<std::size_t>(i)] = 0.5 - 0.5 * std::cos(std::numbers::pi * (i - from) / fade);
    }
    return gate;
}

// Where the sound first arrives in the first period.
int first_heard(const float* x, int period)
{
    float peak = 0.0F;
    for (int i = 0; i < period; ++i)
        peak = std::max(peak, std::fabs(x[i]));
    for (int i = 0; i < period; ++i)
        if (std::fabs(x[i]) > kHeard * peak)
            return i;
    return 0;
}

}  // namespace

clock_drift clock_drift_estimate(const float* capture, std::size_t n, int period, int passes, int outputs)
{
    clock_drift drift;
    if (capture == nullptr || period < 4 || passes < 2 || outputs < 1 ||
        n < static_cast<std::size_t>(outputs) * passes * static_cast<std::size_t>(period))
        return drift;
    period_transform transform(period);
    std::vector<std::complex<double>> a, b;
    std::vector<double> xc;

    // Coarse: how far each period's content lies behind the one before, as
    // the periods are cut from the capture; the median of the pairs that
    // match.
    std::vector<double> slides;
    const int reach = period / kCoarseReach;
    for (int j = 0; j < outputs; ++j)
        for (int r = 0; r + 1 < passes; ++r) {
            const std::size_t k = index_of(j, r, passes);
            const double ea = transform.transform(capture + (k + 1) * static_cast<std::size_t>(period), a);
            const double eb = transform.transform(capture + k * static_cast<std::size_t>(period), b);
            transform.correlate(a, b, xc);
            const peak_lag p = find_peak(xc, reach, ea, eb);
            if (p.match >= kMatched)
                slides.push_back(p.lag + p.fraction);
        }
    if (slides.empty())
        return drift;
    std::nth_element(slides.begin(), slides.begin() + static_cast<std::ptrdiff_t>(slides.size() / 2), slides.end());
    const double slide = slides[slides.size() / 2];
    drift.measured = true;
    drift.ppm = 1e6 * slide / period;

    // Fine: each period cut where the coarse slide puts it, its lag behind
    // the last period of its output channel to a fraction of a sample.
    const double stride = period + slide;
    const std::size_t count = static_cast<std::size_t>(outputs) * passes;
    std::vector<long long> start(count);
    for (std::size_t k = 0; k < count; ++k) {
        start[k] = std::llround(static_cast<double>(k) * stride);
        if (start[k] < 0 || static_cast<std::size_t>(start[k]) + static_cast<std::size_t>(period) > n)
            return drift;  // so fast a drift that the periods run out: the coarse figure stands
    }
    // Position of each matched period's content against its channel's last,
    // in capture samples, with its period number.
    std::vector<std::vector<placed>> channels(static_cast<std::size_t>(outputs));
    const std::vector<double> gate = settling_gate(first_heard(capture, period), period);
    std::vector<std::complex<double>> gated;
    for (int j = 0; j < outputs; ++j) {
        const std::size_t last = index_of(j, passes - 1, passes);
        const double eb = transform.transform(capture + start[last], b);
        const double eg = transform.transform(capture + start[last], gated, gate);
        for (int r = 0; r < passes; ++r) {
            const std::size_t k = index_of(j, r, passes);
            const double ea = transform.transform(capture + start[k], a, r == 0 ? gate : std::vector<double>{});
            transform.correlate(a, r == 0 ? gated : b, xc);
            const peak_lag p = find_peak(xc, reach, ea, r == 0 ? eg : eb);
            if (p.match < kMatched)
                continue;
            const double q =
                static_cast<double>(start[k] - start[last]) + fractional_lag(a, r == 0 ? gated : b, period, p.lag);
            channels[static_cast<std::size_t>(j)].push_back({static_cast<double>(k), q});
        }
    }
    double stride_found = 0.0;
    if (fit_stride(channels, stride_found))
        drift.ppm = 1e6 * (stride_found / period - 1.0);
    return drift;
}

bool clock_drift_compensate(const float* capture, std::size_t n, double ppm, int rate, std::vector<double>& out,
                            std::string& reason)
{
    const double drift = ppm * 1e-6;
    if (std::fabs(drift) * static_cast<double>(n) < kNegligibleSlip) {
        try {
            out.assign(capture, capture + n);
        } catch (const std::bad_alloc&) {
            reason = "not enough memory for the capture";
            return false;
        }
        return true;
    }
    return resample_float_signal(capture, n, rate * (1.0 + drift), rate, out, reason, kResampleWidestPassband);
}
