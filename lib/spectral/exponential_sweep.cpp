// SPDX-License-Identifier: GPL-3.0-or-later
#include "spectral/exponential_sweep.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>

#include "base/fail.h"
#include "spectral/real_fft.h"

namespace {

namespace msg {
constexpr const char* kBadShape = "%s: no exponential sweep fits a period of %d samples at %d Hz.\n";
}  // namespace msg

constexpr double kTwoPi = 6.283185307179586;
// Below this share of the largest power the excitation's spectrum is
// treated as empty, so that the inverse never divides by (almost) nothing.
constexpr double kFloor = 1e-12;

}  // namespace

exponential_sweep exponential_sweep_fit(int samplerate, int period)
{
    if (samplerate < 8000 || period < samplerate / 4)
        fail_exit(1, msg::kBadShape, fail_program(), period, samplerate);
    exponential_sweep s;
    s.samplerate = samplerate;
    s.period = period;
    s.end_hz = samplerate / 2.0;
    s.amplitude = kExponentialSweepAmplitude;
    const double longest = kExponentialSweepShare * period / samplerate;
    // The whole number of cycles f1 L first from the highest start allowed;
    // L ln(f2 L / n) = longest then has one root, found by a fixed point
    // that contracts by about 1 / ln(f2 / f1) a step. The root's f1 = n / L
    // lies at or below the highest start, since L grew from its first value.
    double rate = longest / std::log(s.end_hz / kExponentialSweepHighestStart);
    const double cycles = std::max(1.0, std::floor(kExponentialSweepHighestStart * rate));
    for (int i = 0; i < 200; ++i) {
        const double next = longest / std::log(s.end_hz * rate / cycles);
        if (std::fabs(next - rate) <= 1e-15 * rate) {
            rate = next;
            break;
        }
        rate = next;
    }
    s.rate_s = rate;
    s.start_hz = cycles / rate;
    const double length = rate * std::log(s.end_hz / s.start_hz) * samplerate;
    s.nsample = std::min(static_cast<int>(std::floor(length + 1e-6)),
                         static_cast<int>(std::floor(kExponentialSweepShare * period)));
    return s;
}

double exponential_sweep_lead(const exponential_sweep& sweep, int k)
{
    return sweep.rate_s * std::log(static_cast<double>(k)) * sweep.samplerate;
}

SOUND* exponential_sweep_signal(const exponential_sweep& sweep)
{
    SOUND* out = sound_create(1, sweep.nsample, sweep.samplerate);
    // The phase 2 pi f1 L (exp(t / L) - 1) runs to thousands of radians; f1 L
    // is whole, so it is taken modulo 2 pi through the cycle count first.
    const double cycles = std::round(sweep.start_hz * sweep.rate_s);
    for (int i = 0; i < sweep.nsample; ++i) {
        const double turns = cycles * std::expm1(i / (sweep.rate_s * sweep.samplerate));
        out->buffs[0][i] = sweep.amplitude * std::sin(kTwoPi * (turns - std::floor(turns)));
    }
    return out;
}

SOUND* exponential_sweep_inverse(const exponential_sweep& sweep, const SOUND* signal)
{
    if (sweep.period < 2 || signal == nullptr || signal->nchannel < 1 || signal->nsample > sweep.period)
        fail_exit(1, msg::kBadShape, fail_program(), sweep.period, sweep.samplerate);
    const int n = sweep.period;
    real_fft t(n);
    std::fill_n(t.time(), n, 0.0);
    std::copy_n(signal->buffs[0], std::min(signal->nsample, n), t.time());
    t.forward();
    std::complex<double>* x = t.freq();
    double largest = 0.0;
    for (int k = 0; k < t.bins(); ++k)
        largest = std::max(largest, std::norm(x[k]));
    if (!(largest > 0.0))
        fail_exit(1, msg::kBadShape, fail_program(), n, sweep.samplerate);
    const double floor = kFloor * largest;
    // The 1/n of FFTW's unscaled backward transform goes into the spectrum.
    for (int k = 0; k < t.bins(); ++k)
        x[k] = std::conj(x[k]) / ((std::norm(x[k]) + floor) * n);
    t.backward();
    SOUND* inverse = sound_create(1, n, sweep.samplerate);
    std::copy_n(t.time(), n, inverse->buffs[0]);
    return inverse;
}
